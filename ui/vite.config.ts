import { defineConfig } from 'vite';

export default defineConfig({
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  preview: { host: '127.0.0.1' },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    // Every asset is its own file: the host serves each path with its type
    // and the policy allows no inline data for scripts.
    assetsInlineLimit: 0,
    modulePreload: false,
    target: ['es2022', 'chrome120', 'safari16'],
  },
});
