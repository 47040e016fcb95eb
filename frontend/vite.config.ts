/// <reference types="vitest/config" />
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// The page is built once per platform: MURMEL_PLATFORM=windows for the Windows build, Linux
// otherwise. Texts that name a platform setting or folder read it through __MURMEL_PLATFORM__.
const platform = process.env.MURMEL_PLATFORM === 'windows' ? 'windows' : 'linux';

// The build is embedded into the executable (every file of the output folder): index.html,
// favicon.png, one stylesheet and the start-up script under assets/, with fixed names, beside
// the chunks of the views loaded on first use (app/lateViews.tsx).
export default defineConfig({
  plugins: [react()],
  base: '/',
  define: {
    __MURMEL_PLATFORM__: JSON.stringify(platform),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 100000,
    // The two engines that ever load the page: WebKitGTK 2.50 (Safari 18 level) and current
    // WebView2 (Chromium).
    target: ['safari18', 'chrome130'],
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: (info) =>
          info.names.some((n) => n.endsWith('.css')) ? 'assets/index.css' : 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    setupFiles: ['src/test/setup.ts'],
    css: false,
    testTimeout: 20000,
  },
});
