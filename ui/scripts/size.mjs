// Prints the brotli size of the three built page files against the embedding budget.
import { readFileSync } from 'node:fs';
import { brotliCompressSync, constants } from 'node:zlib';

const BUDGET = 120 * 1024;
const FILES = ['index.html', 'app.js', 'app.css'];

let total = 0;
for (const name of FILES) {
  const plain = readFileSync(new URL(`../dist/${name}`, import.meta.url));
  const packed = brotliCompressSync(plain, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
      [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT,
      [constants.BROTLI_PARAM_SIZE_HINT]: plain.length,
    },
  }).length;
  total += packed;
  console.log(`${name.padEnd(11)} ${String(plain.length).padStart(8)} B plain  ${String(packed).padStart(7)} B brotli`);
}
const verdict = total <= BUDGET ? 'within' : 'OVER';
console.log(`${'total'.padEnd(11)} ${''.padStart(16)}  ${String(total).padStart(7)} B brotli (${verdict} the ${BUDGET} B budget)`);
process.exitCode = total <= BUDGET ? 0 : 1;
