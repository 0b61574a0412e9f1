// Checks the shared URL case table against Node's own WHATWG URL, so the table that
// url_test.cpp runs through parse_url stays the behaviour of a real browser engine.
// Usage: node url_oracle.mjs url_cases.json
import fs from 'node:fs';

const table = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const fields = ['href', 'origin', 'username', 'password', 'hostname', 'port', 'pathname', 'search', 'hash'];
const faults = [];
let checked = 0;

for (const row of table.urls) {
  let actual;
  try {
    const url = row.base === undefined ? new URL(row.input) : new URL(row.input, row.base);
    actual = Object.fromEntries(fields.map((f) => [f, url[f]]));
  } catch {
    actual = { failure: true };
  }
  const expected = row.failure ? { failure: true } : Object.fromEntries(fields.map((f) => [f, row[f]]));
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    faults.push(`${row.name}: expected ${JSON.stringify(expected)}, Node gives ${JSON.stringify(actual)}`);
  }
  ++checked;
}
for (const row of table.forms.parse) {
  const actual = [...new URLSearchParams(row.input)];
  if (JSON.stringify(actual) !== JSON.stringify(row.pairs)) {
    faults.push(`${row.name}: expected ${JSON.stringify(row.pairs)}, Node gives ${JSON.stringify(actual)}`);
  }
  ++checked;
}
for (const row of table.forms.serialize) {
  const actual = new URLSearchParams(row.pairs).toString();
  if (actual !== row.output) faults.push(`${row.name}: expected ${row.output}, Node gives ${actual}`);
  ++checked;
}

if (checked === 0) faults.push('the table holds no case');
for (const fault of faults) console.error(fault);
console.log(`${checked} cases, ${faults.length} differ from Node`);
process.exit(faults.length === 0 ? 0 : 1);
