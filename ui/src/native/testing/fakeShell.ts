// A stand-in for the window shell's objects on the page, for tests only.
import { it, vi } from 'vitest';
import { readNativeTable } from '../../../e2e/nativeTable.mjs';

export interface RecordedCall {
  command: string;
  argsText: string;
  args: unknown;
}

export type Responder = (command: string, args: unknown) => unknown;

export interface FakeShell {
  calls: RecordedCall[];
  windowCalls: unknown[];
  /** Replies to window operations; default `{"ok":null}`. */
  windowReply: unknown;
  /** Sends an event the way the shell does: the name and the payload's JSON text. */
  emit(name: string, payload: unknown): void;
}

export const ok = (value: unknown): string => JSON.stringify({ ok: value });
export const refused = (value: unknown): string => JSON.stringify({ error: value });

/**
 * Puts `window.webkit.messageHandlers.{varn,varnWindow}` on the page. `respond` gives the
 * raw reply the handler's promise resolves with (normally JSON text); a thrown error
 * rejects the promise. Undo with `vi.unstubAllGlobals()`.
 */
export function installFakeShell(respond: Responder = () => ok(null)): FakeShell {
  const shell: FakeShell = {
    calls: [],
    windowCalls: [],
    windowReply: ok(null),
    emit(name, payload) {
      globalThis.__varnEvent?.(name, JSON.stringify(payload));
    },
  };
  const varn = {
    postMessage: async (message: { command: string; args: string }) => {
      shell.calls.push({ command: message.command, argsText: message.args, args: JSON.parse(message.args) });
      return respond(message.command, JSON.parse(message.args));
    },
  };
  const varnWindow = {
    postMessage: async (message: unknown) => {
      shell.windowCalls.push(message);
      return shell.windowReply;
    },
  };
  const webkit = { messageHandlers: { varn, varnWindow } };
  // Under a DOM environment `window` is the global object itself.
  if ((globalThis as { window?: unknown }).window === globalThis) vi.stubGlobal('webkit', webkit);
  else vi.stubGlobal('window', { webkit });
  return shell;
}

/** The launcher's own command table, read from the dispatcher's source. */
export const NATIVE = readNativeTable();

/**
 * A shell that answers like this build of the launcher: commands the dispatcher has not built
 * yet are refused with its NOT_AVAILABLE record before `respond` is asked. Page flows use this
 * one; the command layer's own tests use `installFakeShell` to see every reply shape.
 */
export function installNativeShell(respond: Responder = () => ok(null)): FakeShell {
  const unbuilt = new Set(NATIVE.unbuilt);
  return installFakeShell((command, args) => (unbuilt.has(command) ? refused(NATIVE.refusal) : respond(command, args)));
}

/**
 * `it` for a flow that needs the given commands; while one of them is unbuilt the flow is
 * expected to fail (and a pass is reported, since it means the flow or the fake is wrong).
 */
export function flowIt(needs: readonly string[]): typeof it {
  const missing = needs.filter((command) => NATIVE.unbuilt.includes(command));
  return (missing.length === 0 ? it : it.fails) as typeof it;
}
