// The one module that touches the shell's objects on the page: the `varn` command
// handler, the `varnWindow` handler and the `__varnEvent` sink the shell calls.
// Everything else goes through the command layer.

/** A reply from the shell, already read from its JSON text. */
export type BridgeReply = { ok: unknown } | { error: unknown };

/** The window operations the shell grants the page's own window. */
export type WindowOperation = 'start_dragging' | 'minimize' | 'toggle_maximize' | 'close';

export type EventName = 'launcher://state' | 'launcher://realtime';

interface ScriptMessageHandler {
  postMessage(message: unknown): unknown;
}

interface EventSink {
  (name: unknown, payloadText: unknown): void;
}

declare global {
  // The shell calls this with the event's name and its JSON text.
  var __varnEvent: EventSink | undefined;
}

function messageHandler(name: 'varn' | 'varnWindow'): ScriptMessageHandler | undefined {
  const page = globalThis as { window?: { webkit?: { messageHandlers?: Record<string, unknown> } } };
  const handler = page.window?.webkit?.messageHandlers?.[name] as ScriptMessageHandler | undefined;
  return typeof handler?.postMessage === 'function' ? handler : undefined;
}

/** Whether the shell's command handler is on the page right now (never cached). */
export function hasCommandBridge(): boolean {
  return messageHandler('varn') !== undefined;
}

export function hasWindowBridge(): boolean {
  return messageHandler('varnWindow') !== undefined;
}

// The shell answers with JSON text so member order and large integers survive the crossing.
// Anything that is not such a text is a refusal without a record.
function readReply(reply: unknown): BridgeReply | undefined {
  if (typeof reply !== 'string') return undefined;
  let value: unknown;
  try {
    value = JSON.parse(reply);
  } catch {
    return undefined;
  }
  if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
    if (Object.hasOwn(value, 'error')) return { error: (value as { error: unknown }).error };
    if (Object.hasOwn(value, 'ok')) return { ok: (value as { ok: unknown }).ok };
  }
  return undefined;
}

/**
 * What one answer of a handler means. The shell sends every answer as the message of the
 * promise's rejection (the one way WebKit carries an answer that comes long after the call), so a
 * rejection whose message is an answer is that answer; any other rejection is a refusal with its
 * text (WebKit's own, for example when the message could not be handled). A value the promise
 * resolves with is read as an answer too.
 */
export function readAnswer(settled: { value: unknown } | { failure: unknown }): BridgeReply {
  if ('value' in settled) return readReply(settled.value) ?? { error: null };
  const { failure } = settled;
  const text = failure instanceof Error ? failure.message : String(failure);
  return readReply(text) ?? { error: text };
}

async function post(handler: ScriptMessageHandler, message: unknown): Promise<BridgeReply> {
  let value: unknown;
  try {
    value = await handler.postMessage(message);
  } catch (failure) {
    return readAnswer({ failure });
  }
  return readAnswer({ value });
}

/**
 * Sends one command with its arguments as JSON text. Fails (rejects) only when the
 * bridge is missing or the arguments cannot be written as JSON.
 */
export async function postCommand(command: string, args: object): Promise<BridgeReply> {
  const handler = messageHandler('varn');
  if (!handler) throw new Error('no command bridge');
  return post(handler, { command, args: JSON.stringify(args) });
}

export async function postWindowOperation(operation: WindowOperation): Promise<BridgeReply> {
  const handler = messageHandler('varnWindow');
  if (!handler) throw new Error('no window bridge');
  return post(handler, operation);
}

type Listener = (payload: unknown) => void;

// Each registration is its own entry, so the same handler registered twice is removed
// one registration at a time.
const listeners = new Map<string, Set<{ listener: Listener }>>();

function deliver(name: unknown, payloadText: unknown): void {
  if (typeof name !== 'string' || typeof payloadText !== 'string') return;
  const registered = listeners.get(name);
  if (!registered || registered.size === 0) return;
  let payload: unknown;
  try {
    payload = JSON.parse(payloadText);
  } catch {
    return;
  }
  for (const entry of [...registered]) {
    // A listener removed by an earlier one during this delivery gets nothing.
    if (!registered.has(entry)) continue;
    try {
      entry.listener(payload);
    } catch (failure) {
      // One failing listener must not starve the others; the failure is reported, not thrown
      // back into the shell's call.
      if (typeof globalThis.reportError === 'function') globalThis.reportError(failure);
      else console.error(failure);
    }
  }
}

/** Registers a listener for a native event; the result removes exactly this registration. */
export function listen(name: EventName, listener: Listener): () => void {
  if (globalThis.__varnEvent !== deliver) globalThis.__varnEvent = deliver;
  let registered = listeners.get(name);
  if (!registered) {
    registered = new Set();
    listeners.set(name, registered);
  }
  const entry = { listener };
  registered.add(entry);
  return () => {
    registered.delete(entry);
  };
}
