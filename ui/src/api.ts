import { PREVIEW_LINKS } from './config';
import type { OpenKind, SiteKind } from './types';

export const PREVIEW_ERROR = '当前是界面预览，请使用桌面版完成此操作。';
const FALLBACK_ERROR = '操作未完成，请稍后重试';

export interface Bridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
}

export type OpenWindow = (url: string, target: string, features: string) => unknown;

/** The display text of any failure: a message it carries, the text itself, or a fixed fallback. */
export function errorText(failure: unknown): string {
  if (failure !== null && typeof failure === 'object') {
    const message = (failure as { message?: unknown }).message;
    if (typeof message === 'string' && message !== '') return message;
  }
  if (typeof failure === 'string' && failure !== '') return failure;
  return FALLBACK_ERROR;
}

/** The page's operations, each one native command with its exact argument object. */
export function createApi(bridge: Bridge | null, openWindow: OpenWindow) {
  function call<T = unknown>(word: string, args: Record<string, unknown> = {}): Promise<T> {
    if (!bridge) return Promise.reject(new Error(PREVIEW_ERROR));
    try {
      return Promise.resolve(bridge.invoke(`tessera_${word}`, args)) as Promise<T>;
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  return {
    preview: !bridge,
    status: () => call('status'),
    runtime: () => call('runtime'),
    resume: (proxy?: string) => call('resume', proxy === undefined ? {} : { proxy }),
    login: (email: string, password: string, proxy: string, remember: boolean) =>
      call('login', { email, password, proxy, remember }),
    login2fa: (code: string, proxy: string, remember: boolean) => call('login_2fa', { code, proxy, remember }),
    logout: () => call('logout'),
    account: (proxy: string) => call('account', { proxy }),
    keys: (proxy: string) => call('keys', { proxy }),
    groups: (proxy: string) => call('groups', { proxy }),
    createKey: (groupId: number, proxy: string) => call('create_key', { groupId, proxy }),
    apply: (keyId: number, proxy: string, force = false) =>
      call('apply', force ? { keyId, proxy, force: true } : { keyId, proxy }),
    applyAuto: (keyId: number, proxy: string) => call('apply', { keyId, proxy, auto: true }),
    restore: (force = false) => call('restore', force ? { force: true } : {}),
    diagnose: (proxy: string) => call('diagnose', { proxy }),
    redeem: (code: string, proxy: string) => call('redeem', { code, proxy }),
    launch: () => call('launch'),
    install: (proxy: string) => call('install', { proxy }),
    launchCli: () => call('launch_cli'),
    checkUpdate: (proxy: string) => call('check_update', { proxy }),
    installUpdate: (proxy: string) => call('install_update', { proxy }),
    commerce: (kind: SiteKind, proxy: string) => call('commerce', { kind, proxy }),
    open: (kind: OpenKind): Promise<unknown> => {
      if (bridge) return call('open', { kind });
      openWindow(PREVIEW_LINKS[kind], '_blank', 'noopener,noreferrer');
      return Promise.resolve(null);
    },
  };
}

export type Api = ReturnType<typeof createApi>;
