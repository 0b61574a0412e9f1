// The shell's page objects, injected before the page's script runs. Every command is
// recorded; replies come from the scenario (a reply, or a queue of them, per command key),
// and a reply marked `hold` waits until the test releases it. A command the native table
// (`scenario.native`, from nativeTable.mjs) lists as unbuilt is refused the way the launcher
// refuses it, whatever the scenario says, so no flow can pass on a reply the launcher never gives.
export function installFakeBridge(scenario) {
  if (!scenario.native) throw new Error('the fake bridge needs the native table');
  const unbuilt = new Set(scenario.native.unbuilt);
  const calls = [];
  const windowCalls = [];
  const held = {};
  const replies = scenario.replies || {};
  const keyOf = (command, args) =>
    command === 'api_get' ? `api_get:${args.resource}` : command === 'api_action' ? `api_action:${args.action}` : command;
  const next = (key) => {
    const entry = replies[key];
    if (entry && Array.isArray(entry.queue)) return entry.queue.length > 1 ? entry.queue.shift() : entry.queue[0];
    return entry || { ok: null };
  };
  const text = (reply) => JSON.stringify('error' in reply ? { error: reply.error } : { ok: reply.ok === undefined ? null : reply.ok });
  window.__fake = {
    calls,
    windowCalls,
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
      if (unbuilt.has(message.command)) return Promise.resolve(text({ error: scenario.native.refusal }));
      const reply = next(key);
      if (reply.hold) {
        return new Promise((resolve) => {
          (held[key] = held[key] || []).push((given) => resolve(text(given || reply)));
        });
      }
      return Promise.resolve(text(reply));
    },
  };
  const varnWindow = {
    postMessage(operation) {
      windowCalls.push(operation);
      return Promise.resolve(JSON.stringify({ ok: null }));
    },
  };
  window.webkit = { messageHandlers: { varn, varnWindow } };
  for (const [key, value] of Object.entries(scenario.storage || {})) localStorage.setItem(key, JSON.stringify(value));
}
