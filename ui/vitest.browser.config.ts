import { defineConfig } from 'vitest/config';
import { TEST_BOUND_MS } from './tests/bounds';

// Page tests: headless Debian chromium through playwright-core against the built files.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.spec.ts'],
    environment: 'node',
    testTimeout: TEST_BOUND_MS,
    hookTimeout: TEST_BOUND_MS,
    fileParallelism: true,
    maxWorkers: 2,
  },
});
