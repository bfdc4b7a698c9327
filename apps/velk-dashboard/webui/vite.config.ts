import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The page shows the repository README's section on setting up the servers
// (relay, STUN, DHT, directory) in the README's own words: the module
// "virtual:readme-outside-endpoints" is that section's Markdown, read when
// the page is built.
function readmeSection(): Plugin {
  const readme = fileURLToPath(new URL('../../../README.md', import.meta.url));
  const id = 'virtual:readme-outside-endpoints';
  return {
    name: 'velk-readme-section',
    resolveId: (source) => (source === id ? `\0${id}` : null),
    load(loaded) {
      if (loaded !== `\0${id}`) return null;
      this.addWatchFile(readme);
      const lines = readFileSync(readme, 'utf8').split('\n');
      const start = lines.indexOf('## Outside endpoints');
      if (start < 0) this.error('README.md has no "## Outside endpoints" section');
      const end = lines.findIndex((l, i) => i > start && l.startsWith('## '));
      return `export default ${JSON.stringify(lines.slice(start + 1, end < 0 ? undefined : end).join('\n').trim())};`;
    },
  };
}

// The shell serves dist/ from its embedded asset table; file names carry a
// content hash so a new build never meets a stale cached asset.
export default defineConfig({
  plugins: [react(), readmeSection()],
  base: '/',
  build: {
    // The CMake build names the output folder in its own tree.
    outDir: 'dist',
    emptyOutDir: true,
    target: 'chrome113',
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  css: { modules: { localsConvention: 'camelCaseOnly' } },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['src/test/setup.ts'],
    // CI may run these on two loaded cores; a fresh page import takes seconds there.
    testTimeout: 30_000,
    include: ['src/**/*.test.{ts,tsx}'],
    css: { modules: { classNameStrategy: 'non-scoped' } },
  },
});
