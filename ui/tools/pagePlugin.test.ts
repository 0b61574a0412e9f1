import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { licenceComment } from './pagePlugin';

const uiRoot = fileURLToPath(new URL('..', import.meta.url));
let outDir: string;

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), 'varn-page-'));
  await build({
    root: uiRoot,
    configFile: join(uiRoot, 'vite.config.ts'),
    logLevel: 'silent',
    build: { outDir, emptyOutDir: true },
  });
}, 120_000);

afterAll(() => {
  rmSync(outDir, { recursive: true, force: true });
});

describe('page build', () => {
  it('emits exactly the three embedded files under fixed names', () => {
    expect(readdirSync(outDir).sort()).toEqual(['app.css', 'app.js', 'index.html']);
  });

  it('emits the page markup byte for byte, with no inline script or style', () => {
    const page = readFileSync(join(outDir, 'index.html'), 'utf8');
    expect(page).toBe(readFileSync(join(uiRoot, 'index.html'), 'utf8'));
    expect(page.match(/<script\b[^>]*>/g)).toEqual(['<script type="module" src="/app.js">']);
    expect(page).not.toMatch(/<style|style=/);
  });

  it('makes app.js one self-contained module ending in the bundled packages\' licences', () => {
    const script = readFileSync(join(outDir, 'app.js'), 'utf8');
    // Boolean checks: a failing match would print the whole bundle.
    expect(/\bimport\s*\(|^import\s|sourceMappingURL/m.test(script)).toBe(false);
    // The production build of React links its minified errors; the development one warns about hydration.
    expect(script.includes('react.dev/errors/')).toBe(true);
    expect(script.includes('This will cause a hydration error')).toBe(false);
    const notices = script.slice(script.lastIndexOf('/*! Licences of the bundled packages:'));
    expect(notices.trimEnd().endsWith('*/')).toBe(true);
    for (const name of ['lucide-react', 'react', 'react-dom', 'scheduler']) {
      expect(notices).toMatch(new RegExp(`^${name} \\d+\\.\\d+\\.\\d+ \\((MIT|ISC)\\)$`, 'm'));
    }
  });
});

describe('licenceComment', () => {
  it('cannot be ended early by a licence text', () => {
    const comment = licenceComment([{ name: 'evil', version: '1.0.0', licence: 'MIT', text: 'ends here */ alert(1)' }]);
    expect(comment.indexOf('*/')).toBe(comment.length - 3);
  });
});
