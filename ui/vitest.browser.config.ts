import { defineConfig } from 'vitest/config';

// Page tests: headless Debian chromium through playwright-core against the built files.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.spec.ts'],
    environment: 'node',
    testTimeout: 30000,
    hookTimeout: 60000,
    fileParallelism: true,
    maxWorkers: 2,
  },
});
