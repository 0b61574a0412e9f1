// The native command table as the page's tests see it, read from the dispatcher's own source,
// so a fake bridge answers exactly what this build of the launcher answers: a command whose row
// still has no body (or names one of the "not available" bodies) is refused, whatever reply a
// test would like it to give.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

// A path built without the global URL, which under a DOM test environment is the DOM's own.
export const DISPATCHER_PATH = join(dirname(fileURLToPath(import.meta.url)), '../../launcher/desktop/dispatcher.cpp');

const NOT_AVAILABLE_BODY = /^(?:a?sync_)?not_available\s*\(\s*\)$/;

// Blanks comments and the insides of string and character literals (keeping their quotes and
// every offset), so brackets and commas inside them do not count.
function mask(source) {
  let out = '';
  let i = 0;
  while (i < source.length) {
    const c = source[i];
    const next = source[i + 1];
    if (c === '/' && next === '/') {
      const end = source.indexOf('\n', i);
      const stop = end < 0 ? source.length : end;
      out += ' '.repeat(stop - i);
      i = stop;
    } else if (c === '/' && next === '*') {
      const end = source.indexOf('*/', i + 2);
      const stop = end < 0 ? source.length : end + 2;
      out += source.slice(i, stop).replace(/[^\n]/g, ' ');
      i = stop;
    } else if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < source.length && source[j] !== c) j += source[j] === '\\' ? 2 : 1;
      out += c + ' '.repeat(Math.max(0, j - i - 1)) + c;
      i = j + 1;
    } else {
      out += c;
      i += 1;
    }
  }
  return out;
}

// The top-level arguments of the call whose opening bracket is at `open`, as source text.
function argumentsAt(source, masked, open) {
  const args = [];
  let depth = 0;
  let start = open + 1;
  for (let i = open; i < masked.length; i += 1) {
    const c = masked[i];
    if (c === '(' || c === '{' || c === '[') depth += 1;
    else if (c === ')' || c === '}' || c === ']') {
      depth -= 1;
      if (depth === 0) {
        const last = source.slice(start, i).trim();
        if (last !== '' || args.length > 0) args.push(last);
        return args;
      }
    } else if (c === ',' && depth === 1) {
      args.push(source.slice(start, i).trim());
      start = i + 1;
    }
  }
  throw new Error('unbalanced brackets in the command table');
}

function calls(source, masked, callee) {
  const found = [];
  const pattern = new RegExp(`\\b${callee}\\s*\\(`, 'g');
  for (const match of masked.matchAll(pattern)) {
    found.push(argumentsAt(source, masked, match.index + match[0].length - 1));
  }
  return found;
}

const STRING = /^"((?:[^"\\]|\\.)*)"$/;

/**
 * Every row of the dispatcher's table: {name, sync, built}. A row is a call of `sync_command` or
 * `async_command` whose first argument is a string literal; it is unbuilt when its body is one of
 * the "not available" bodies, or is left out and the helper's default body is one.
 */
export function parseCommandTable(source) {
  const masked = mask(source);
  const rows = [];
  for (const [callee, sync] of [['sync_command', true], ['async_command', false]]) {
    const found = calls(source, masked, callee);
    // The helper's own declaration (first argument not a literal) may give a default body.
    let defaultBuilt = true;
    for (const args of found) {
      const fallback = !STRING.test(args[0] ?? '') && /=\s*(.+)$/s.exec(args[2] ?? '');
      if (fallback) defaultBuilt = !NOT_AVAILABLE_BODY.test(fallback[1].trim());
    }
    for (const args of found) {
      const name = STRING.exec(args[0] ?? '');
      if (!name) continue;
      const body = args[2];
      rows.push({ name: name[1], sync, built: body === undefined ? defaultBuilt : !NOT_AVAILABLE_BODY.test(body) });
    }
  }
  return rows;
}

/** The refusal an unbuilt command answers with, as the dispatcher writes it. */
export function parseNotAvailableRefusal(source) {
  const found = /launcher_error_new\(\s*"NOT_AVAILABLE"\s*,\s*"((?:[^"\\]|\\.)*)"\s*\)/.exec(source);
  if (!found) throw new Error('the dispatcher has no NOT_AVAILABLE refusal');
  return { code: 'NOT_AVAILABLE', message: JSON.parse(`"${found[1]}"`), recoverable: false };
}

/**
 * Today's table from the source tree: the rows, the unbuilt names and their refusal. While a
 * command is being built elsewhere, VARN_ASSUME_BUILT (names separated by commas, or "all") lets a
 * local run treat it as built; the default is always the source's own answer.
 */
export function readNativeTable(path = DISPATCHER_PATH, assumeBuilt = process.env.VARN_ASSUME_BUILT ?? '') {
  const source = readFileSync(path, 'utf8');
  const assumed = new Set(assumeBuilt.split(',').map((name) => name.trim()).filter(Boolean));
  const rows = parseCommandTable(source);
  const unbuilt = rows.filter((row) => !row.built && !assumed.has('all') && !assumed.has(row.name)).map((row) => row.name);
  return { rows, unbuilt, refusal: parseNotAvailableRefusal(source) };
}
