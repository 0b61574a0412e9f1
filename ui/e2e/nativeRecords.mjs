// The launcher's command contract, kept as data in testkit/contract/commands.json: the command
// table with each command's argument records, the action payload records, the refusal codes with
// their texts, the order of the checks each command makes before it does anything, which replies
// carry nothing, and the cases. The launcher's own test runs every case against its dispatcher
// and the page's tests run them against the fakes (nativeCheck.mjs), so the two cannot drift
// apart without one of them failing. See docs/command-contract.md.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

// A path built without the global URL, which under a DOM test environment is the DOM's own.
export const CONTRACT_PATH = join(dirname(fileURLToPath(import.meta.url)), '../../testkit/contract/commands.json');

/** The whole contract file: the records and the cases. */
export function readContract(path = CONTRACT_PATH) {
  return JSON.parse(readFileSync(path, 'utf8'));
}

/** What the fakes check calls against, as plain data (it travels into the browser page as JSON). */
export function readNativeRecords(path = CONTRACT_PATH) {
  const { about: _about, cases: _cases, ...records } = readContract(path);
  return records;
}

/** A case's arguments with every `{"$repeat": text, "times": n, "prefix"?, "suffix"?}` spelled out. */
export function expandArguments(value) {
  if (Array.isArray(value)) return value.map(expandArguments);
  if (value === null || typeof value !== 'object') return value;
  if (typeof value.$repeat === 'string') return `${value.prefix ?? ''}${value.$repeat.repeat(value.times)}${value.suffix ?? ''}`;
  return Object.fromEntries(Object.entries(value).map(([key, member]) => [key, expandArguments(member)]));
}
