/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';
import { TEST_BOUND_MS } from './tests/bounds';

// The product name and version come from the application record shared with the program's build.
const appRecord = JSON.parse(readFileSync(fileURLToPath(new URL('../app/app.json', import.meta.url)), 'utf8'));

// Hosts are configure-time settings of the program's build; CMake writes them to a generated record whose
// path it hands over in PATHWELL_APP_CONFIG. Without it the reserved example domain is used, as in CMake.
function buildRecord(): { relayHost: string; shopHost: string; downloadUrl: string } {
  const file = process.env.PATHWELL_APP_CONFIG;
  if (file) {
    const generated = JSON.parse(readFileSync(file, 'utf8'));
    return { relayHost: generated.relayHost, shopHost: generated.shopHost, downloadUrl: generated.downloadUrl };
  }
  return { relayHost: 'api.kovo.example', shopHost: 'shop.kovo.example', downloadUrl: appRecord.links.download };
}

const { relayHost, shopHost, downloadUrl } = buildRecord();

// Pages the preview opens in a new tab; inside the program the native side owns these addresses.
const previewLinks = {
  register: `https://${relayHost}/register`,
  keys: `https://${relayHost}/keys`,
  account: `https://${relayHost}/dashboard`,
  shop: `https://${shopHost}/`,
  download: downloadUrl,
};

function productTitle(): Plugin {
  return {
    name: 'pathwell-product-title',
    transformIndexHtml: (html) => html.replace('%PW_PRODUCT_NAME%', appRecord.productName),
  };
}

export default defineConfig({
  base: './',
  plugins: [productTitle()],
  define: {
    __PW_PRODUCT_NAME__: JSON.stringify(appRecord.productName),
    __PW_VERSION__: JSON.stringify(appRecord.version),
    __PW_PREVIEW_LINKS__: JSON.stringify(previewLinks),
  },
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      output: {
        // One page, one script, one style sheet: index-<hash>.js and index-<hash>.css.
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
    testTimeout: TEST_BOUND_MS,
  },
});
