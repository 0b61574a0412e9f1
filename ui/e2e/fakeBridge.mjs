// The shell's page objects, injected before the page's script runs. Every command is recorded
// and checked as the launcher checks it (`scenario.native`, the contract's records that
// nativeRecords.mjs reads, and the rules of nativeCheck.mjs): a call the
// launcher refuses is refused the same way whatever the scenario says, and a scenario reply the
// launcher could never send is recorded as a fault. Replies come from the scenario (a reply, or a
// queue of them, per command key); a reply marked `hold` waits until the test releases it.
import { nativeRefusal, replyFault } from './nativeCheck.mjs';

export function installFakeBridge(scenario) {
  if (!scenario.native) throw new Error('the fake bridge needs the native records');
  const calls = [];
  const windowCalls = [];
  const faults = [];
  const held = {};
  const replies = scenario.replies || {};
  const keyOf = (command, args) =>
    command === 'api_get' ? `api_get:${args.resource}` : command === 'api_action' ? `api_action:${args.action}` : command;
  const next = (key) => {
    const entry = replies[key];
    if (entry && Array.isArray(entry.queue)) return entry.queue.length > 1 ? entry.queue.shift() : entry.queue[0];
    return entry || { ok: null };
  };
  const text = (command, args, reply) => {
    if ('error' in reply) return JSON.stringify({ error: reply.error });
    const value = reply.ok === undefined ? null : reply.ok;
    const fault = replyFault(scenario.native, command, args, value);
    if (fault) faults.push(fault);
    return JSON.stringify({ ok: value });
  };
  // The shell sends every answer as the message of the promise's rejection.
  const answer = (reply) => Promise.reject(new Error(reply));
  window.__fake = {
    calls,
    windowCalls,
    faults,
    keys: () => calls.map((call) => call.key),
    heldCount: (key) => (held[key] || []).length,
    // Answers the oldest held call of that key, with the given reply or its own.
    release: (key, reply) => {
      const waiting = held[key] && held[key].shift();
      if (!waiting) return false;
      waiting(reply);
      return true;
    },
    setReply: (key, reply) => {
      replies[key] = reply;
    },
    emit: (name, payload) => globalThis.__varnEvent && globalThis.__varnEvent(name, JSON.stringify(payload)),
  };
  const varn = {
    postMessage(message) {
      const args = JSON.parse(message.args);
      const key = keyOf(message.command, args);
      calls.push({ command: message.command, key, args });
      const refusal = nativeRefusal(scenario.native, message.command, args);
      if (refusal !== null) return answer(JSON.stringify({ error: refusal }));
      const reply = next(key);
      if (reply.hold) {
        return new Promise((resolve, reject) => {
          (held[key] = held[key] || []).push((given) => reject(new Error(text(message.command, args, given || reply))));
        });
      }
      return answer(text(message.command, args, reply));
    },
  };
  const varnWindow = {
    postMessage(operation) {
      windowCalls.push(operation);
      return answer(JSON.stringify({ ok: null }));
    },
  };
  window.webkit = { messageHandlers: { varn, varnWindow } };
  for (const [key, value] of Object.entries(scenario.storage || {})) localStorage.setItem(key, JSON.stringify(value));
}

/** The fake as a script for a browser page: the checks travel as source, the scenario as JSON. */
export function fakeBridgeScript(scenario) {
  return `${nativeRefusal}\n${replyFault}\n(${installFakeBridge})(${JSON.stringify(scenario)});`;
}
