import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { varnDevPagePlugin, varnPagePlugin } from './tools/pagePlugin';

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

export default defineConfig({
  // The page is served from the origin's root; every reference in it is absolute.
  base: '/',
  publicDir: false,
  plugins: [varnDevPagePlugin(), varnPagePlugin(here('./index.html'))],
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'react' },
  },
  server: {
    port: 1420,
    strictPort: true,
    host: '127.0.0.1',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    license: false,
    target: 'es2022',
    rolldownOptions: {
      input: here('./src/main.tsx'),
      output: {
        format: 'es',
        entryFileNames: 'app.js',
        chunkFileNames: 'app-[name].js',
        assetFileNames: 'app[extname]',
        codeSplitting: false,
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'tools/**/*.test.ts'],
    environment: 'node',
    watch: false,
  },
});
