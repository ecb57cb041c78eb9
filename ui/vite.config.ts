import { defineConfig } from 'vite';

// The desktop web view is Chromium 102: build for it, not for the newest browser.
export default defineConfig({
  publicDir: '../public',
  esbuild: { jsx: 'automatic' },
  build: {
    target: 'chrome102',
    cssTarget: 'chrome102',
    // One stylesheet with the first script: a lazy screen's own stylesheet that failed once would
    // never be asked for again (the preload helper remembers it), and the screen would come back
    // unstyled.
    cssCodeSplit: false,
    outDir: process.env.CORVEL_UI_OUT ?? 'dist',
    emptyOutDir: true,
    copyPublicDir: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      // Libraries mark themselves "use client" for server frameworks; meaningless here.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
      output: {
        manualChunks(id) {
          if (/node_modules\/(react|react-dom|react-router|react-router-dom|scheduler|@remix-run)\//.test(id)) return 'toolkit';
        },
      },
    },
  },
  server: { port: 5173, strictPort: true },
});
