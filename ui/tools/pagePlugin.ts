// Build steps that keep the output to the three files the shell embeds:
// index.html copied byte for byte, one app.js ending in the licence notices of
// the bundled packages, and one app.css. Anything else in the bundle fails the build.
import { existsSync, readFileSync } from 'node:fs';
import { join, sep } from 'node:path';
import type { Plugin } from 'vite';

export const PAGE_FILES = ['index.html', 'app.js', 'app.css'] as const;

const LICENCE_FILE_NAMES = ['LICENSE', 'LICENSE.md', 'LICENSE.txt', 'LICENCE', 'LICENCE.md', 'license'];

interface PackageNotice {
  name: string;
  version: string;
  licence: string;
  text: string;
}

// The package that owns a module: the nearest package.json below the last node_modules folder.
function owningPackageRoot(moduleId: string): string | undefined {
  const path = moduleId.replace(/^\0/, '').split('?')[0] ?? '';
  const marker = `${sep}node_modules${sep}`;
  const at = path.lastIndexOf(marker);
  if (at < 0) return undefined;
  const rest = path.slice(at + marker.length).split(sep);
  const depth = rest[0]?.startsWith('@') ? 2 : 1;
  return join(path.slice(0, at + marker.length), ...rest.slice(0, depth));
}

function readNotice(root: string): PackageNotice {
  const manifest = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8')) as {
    name?: string;
    version?: string;
    license?: string;
  };
  const file = LICENCE_FILE_NAMES.map((name) => join(root, name)).find((path) => existsSync(path));
  return {
    name: manifest.name ?? root,
    version: manifest.version ?? '',
    licence: manifest.license ?? 'see package',
    text: file ? readFileSync(file, 'utf8').trim() : '',
  };
}

export function licenceComment(notices: PackageNotice[]): string {
  const blocks = notices
    .slice()
    .sort((a, b) => a.name.localeCompare(b.name))
    .map((n) => `${n.name} ${n.version} (${n.licence})\n\n${n.text}`.trim());
  // A "*/" inside a licence text would end the comment early.
  const body = blocks.join('\n\n---\n\n').replaceAll('*/', '* /');
  return `\n/*! Licences of the bundled packages:\n\n${body}\n*/\n`;
}

export function varnPagePlugin(pagePath: string): Plugin {
  return {
    name: 'varn-page',
    apply: 'build',
    generateBundle(_options, bundle) {
      const roots = new Set<string>();
      for (const item of Object.values(bundle)) {
        if (item.type !== 'chunk') continue;
        for (const id of item.moduleIds) {
          const root = owningPackageRoot(id);
          if (root) roots.add(root);
        }
      }
      const app = bundle['app.js'];
      if (app?.type === 'chunk') {
        app.code += licenceComment([...roots].map(readNotice));
      }
      this.emitFile({ type: 'asset', fileName: 'index.html', source: readFileSync(pagePath, 'utf8') });
    },
    writeBundle(_options, bundle) {
      const names = Object.keys(bundle).sort();
      const expected = [...PAGE_FILES].sort();
      if (names.join('\n') !== expected.join('\n')) {
        this.error(`the page build must emit exactly ${expected.join(', ')}; it emitted ${names.join(', ')}`);
      }
    },
  };
}

// The dev server serves the same page, pointed at the sources (styles come in through the script).
export function varnDevPagePlugin(): Plugin {
  return {
    name: 'varn-dev-page',
    apply: 'serve',
    transformIndexHtml: {
      // Before Vite reads the page's references, which name the built files.
      order: 'pre',
      handler: (html) =>
        html.replace('<link rel="stylesheet" href="/app.css">\n', '').replace('src="/app.js"', 'src="/src/main.tsx"'),
    },
  };
}
