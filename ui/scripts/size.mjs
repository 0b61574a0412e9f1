// Prints the brotli size of the three built page files against the embedding budget: those in
// the folder given (the page a program build made: the build folder's launcher/shell/page), or
// else in ui/dist (npm run build).
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';

const BUDGET = 120 * 1024;
const FILES = ['index.html', 'app.js', 'app.css'];

const folder = process.argv[2] ? pathToFileURL(`${resolve(process.argv[2])}/`) : new URL('../dist/', import.meta.url);

let total = 0;
for (const name of FILES) {
  let plain;
  try {
    plain = readFileSync(new URL(name, folder));
  } catch (error) {
    if (error?.code !== 'ENOENT') throw error;
    console.error(`size: ${name} is not in ${decodeURI(folder.pathname)}: build the page first ` +
      '(npm run build, or the program\'s build, and give its page folder)');
    process.exit(2);
  }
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
