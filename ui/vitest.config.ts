import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/support/setup.ts'],
    restoreMocks: true,
    // CTest runs the page's tests beside the C++ ones: a cold jsdom start on a
    // busy machine takes seconds, so leave room and keep a few workers only.
    testTimeout: 30_000,
    maxWorkers: 4,
  },
});
