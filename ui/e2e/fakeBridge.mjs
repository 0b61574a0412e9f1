// The shell's page objects, injected before the page's script runs. Every command is
// recorded; replies come from the scenario (a reply, or a queue of them, per command key),
// and a reply marked `hold` waits until the test releases it.
export function installFakeBridge(scenario) {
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
