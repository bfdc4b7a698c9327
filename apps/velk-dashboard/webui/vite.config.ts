import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The page shows the README's section on setting up the servers (relay,
// STUN, DHT, directory) in the README's own words: the module
// "virtual:readme-outside-endpoints" is that section's Markdown, read when
// the page is built from README.md or, should the text move there, from the
// documents in docs/.
// At whatever level the section sits; it ends at the next heading as high.
const heading = /^(#+) Outside endpoints$/;

function readmeFiles(): string[] {
  const root = fileURLToPath(new URL('../../../', import.meta.url));
  const docs = existsSync(`${root}docs`) ? readdirSync(`${root}docs`).filter((f) => f.endsWith('.md')).sort() : [];
  return [`${root}README.md`, ...docs.map((f) => `${root}docs/${f}`)].filter((f) => existsSync(f));
}

function readmeSection(): Plugin {
  const id = 'virtual:readme-outside-endpoints';
  return {
    name: 'velk-readme-section',
    resolveId: (source) => (source === id ? `\0${id}` : null),
    load(loaded) {
      if (loaded !== `\0${id}`) return null;
      for (const file of readmeFiles()) {
        this.addWatchFile(file);
        const lines = readFileSync(file, 'utf8').split('\n');
        const start = lines.findIndex((l) => heading.test(l));
        if (start < 0) continue;
        const level = heading.exec(lines[start])![1].length;
        const end = lines.findIndex((l, i) => i > start && new RegExp(`^#{1,${level}} `).test(l));
        return `export default ${JSON.stringify(lines.slice(start + 1, end < 0 ? undefined : end).join('\n').trim())};`;
      }
      this.error('Neither README.md nor docs/*.md has an "Outside endpoints" section');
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
