import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The shell serves dist/ from its embedded asset table; file names carry a
// content hash so a new build never meets a stale cached asset.
export default defineConfig({
  plugins: [react()],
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
