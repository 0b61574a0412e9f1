// A stand-in for the window shell's objects on the page, for tests only.
import { vi } from 'vitest';
import { nativeRefusal, replyFault } from '../../../e2e/nativeCheck.mjs';
import { readNativeRecords } from '../../../e2e/nativeRecords.mjs';

export interface RecordedCall {
  command: string;
  argsText: string;
  args: unknown;
}

export type Responder = (command: string, args: unknown) => unknown;

export interface FakeShell {
  calls: RecordedCall[];
  windowCalls: unknown[];
  /** Replies the launcher could never have sent; a flow test expects none. */
  faults: string[];
  /** Replies to window operations; default `{"ok":null}`. */
  windowReply: unknown;
  /** Sends an event the way the shell does: the name and the payload's JSON text. */
  emit(name: string, payload: unknown): void;
}

export const ok = (value: unknown): string => JSON.stringify({ ok: value });
export const refused = (value: unknown): string => JSON.stringify({ error: value });

function answer(raw: unknown): unknown {
  if (typeof raw === 'string') throw new Error(raw);
  return raw;
}

/**
 * Puts `window.webkit.messageHandlers.{varn,varnWindow}` on the page. `respond` gives the
 * raw answer: a text is sent as the shell sends it, as the message of the promise's rejection;
 * any other value resolves the promise, and a thrown error rejects it. Undo with
 * `vi.unstubAllGlobals()`.
 */
export function installFakeShell(respond: Responder = () => ok(null)): FakeShell {
  const shell: FakeShell = {
    calls: [],
    windowCalls: [],
    faults: [],
    windowReply: ok(null),
    emit(name, payload) {
      globalThis.__varnEvent?.(name, JSON.stringify(payload));
    },
  };
  const varn = {
    postMessage: async (message: { command: string; args: string }) => {
      shell.calls.push({ command: message.command, argsText: message.args, args: JSON.parse(message.args) });
      return answer(respond(message.command, JSON.parse(message.args)));
    },
  };
  const varnWindow = {
    postMessage: async (message: unknown) => {
      shell.windowCalls.push(message);
      return answer(shell.windowReply);
    },
  };
  const webkit = { messageHandlers: { varn, varnWindow } };
  // Under a DOM environment `window` is the global object itself.
  if ((globalThis as { window?: unknown }).window === globalThis) vi.stubGlobal('webkit', webkit);
  else vi.stubGlobal('window', { webkit });
  return shell;
}

/** The launcher's command contract (testkit/contract/commands.json), as the fakes check calls against it. */
export const NATIVE = readNativeRecords();

/**
 * A shell that checks each call as the launcher does: what the launcher refuses is refused with
 * its code (or the dispatcher's bare text) before `respond` is asked, and a reply of a shape the
 * launcher never sends is kept in `faults`. Page flows use this one; the command layer's own tests
 * use `installFakeShell` to see every reply shape.
 */
export function installNativeShell(respond: Responder = () => ok(null)): FakeShell {
  let shell: FakeShell | undefined;
  const check = (command: string, args: unknown, text: unknown) => {
    if (typeof text !== 'string') return;
    const reply = JSON.parse(text) as { ok?: unknown; error?: unknown };
    const fault = 'ok' in reply ? replyFault(NATIVE, command, args, reply.ok) : null;
    if (fault) shell!.faults.push(fault);
  };
  shell = installFakeShell((command, args) => {
    const refusal = nativeRefusal(NATIVE, command, args);
    if (refusal !== null) return refused(refusal);
    const reply = respond(command, args);
    if (reply instanceof Promise) return reply.then((text: unknown) => (check(command, args, text), text));
    check(command, args, reply);
    return reply;
  });
  return shell;
}
