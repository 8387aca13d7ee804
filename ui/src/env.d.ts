/// <reference types="vite/client" />
declare const __PW_PRODUCT_NAME__: string;
declare const __PW_VERSION__: string;
declare const __PW_PREVIEW_LINKS__: Record<'register' | 'keys' | 'account' | 'shop' | 'download', string>;

interface Window {
  __PATHWELL__?: { invoke(command: string, args: Record<string, unknown>): Promise<unknown> };
}
