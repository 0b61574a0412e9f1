import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import { varnDevPagePlugin, varnPagePlugin } from './tools/pagePlugin.ts';

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

export default defineConfig(({ command }) => ({
  // The page is served from the origin's root; every reference in it is absolute.
  base: '/',
  publicDir: false,
  plugins: [varnDevPagePlugin(), varnPagePlugin(here('./index.html'))],
  // The embedded page is always the production build of React, whatever NODE_ENV the
  // calling build (CMake, a test run) has.
  define: command === 'build' ? { 'process.env.NODE_ENV': JSON.stringify('production') } : {},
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
      // lucide-react marks its modules "use client"; that has no meaning in a single-page bundle.
      onLog(level, log, handler) {
        if (log.code === 'MODULE_LEVEL_DIRECTIVE') return;
        handler(level, log);
      },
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
    // Whole-window render tests run for seconds on a loaded two-core machine; Vitest's 5 s
    // default there fails a test for the machine's speed, not for what it checks.
    testTimeout: 20_000,
  },
}));
