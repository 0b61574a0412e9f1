// Serves the built page the way the shell does: the three files by extension, the page for
// any other path, and the page's content security policy with the script's hash.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const BASE_POLICY = [
  ["default-src", "'self'"],
  ["script-src", "'self'"],
  ["style-src", "'self' 'unsafe-inline'"],
  ["img-src", "'self' data:"],
  ["font-src", "'self'"],
  ["connect-src", "'none'"],
  ["object-src", "'none'"],
  ["base-uri", "'self'"],
  ["frame-src", "'none'"],
];

export function pagePolicy(script) {
  const hash = `'sha256-${createHash('sha256').update(script).digest('base64')}'`;
  return BASE_POLICY.map(([name, sources]) => `${name} ${name === 'script-src' ? `${sources} ${hash}` : sources}`).join('; ');
}

/** Starts the server on a free port of 127.0.0.1; resolves with its origin and a stop function. */
export async function servePage(distUrl) {
  const files = new Map(['index.html', 'app.js', 'app.css'].map((name) => [`/${name}`, readFileSync(new URL(name, distUrl))]));
  const policy = pagePolicy(files.get('/app.js'));
  const requests = [];
  const server = createServer((request, response) => {
    const path = new URL(request.url ?? '/', 'http://localhost').pathname;
    requests.push(path);
    const key = files.has(path) ? path : '/index.html';
    const type = TYPES[key.slice(key.lastIndexOf('.'))];
    const headers = { 'Content-Type': `${type}; charset=utf-8`, 'Cache-Control': 'no-store' };
    if (type === 'text/html') headers['Content-Security-Policy'] = policy;
    response.writeHead(200, headers);
    response.end(files.get(key));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, requests, stop: () => new Promise((resolve) => server.close(resolve)) };
}
