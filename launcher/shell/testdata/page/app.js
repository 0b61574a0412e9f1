// A stand-in page for the shell's own tests: shows that the module loaded and keeps the
// events it receives.
globalThis.__varnReceived = [];
globalThis.__varnEvent = (name, payload) => globalThis.__varnReceived.push({ name, payload: JSON.parse(payload) });
const root = document.getElementById('root');
root.textContent = 'Varnolet fixture page: script loaded';
root.dataset.loaded = 'yes';
