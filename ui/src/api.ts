import {
  decodeAccount,
  decodeCodexStatus,
  decodeDiagnostics,
  decodeGroups,
  decodeInstall,
  decodeKeys,
  decodeLogin,
  decodeLogout,
  decodeResume,
  decodeRuntime,
  decodeUpdate,
} from './answers';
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

/**
 * The page's operations, each one native command with its exact argument object. An answer the page reads
 * arrives decoded into its type (src/answers.ts), or the operation fails with the text of an incomplete
 * answer; the other operations resolve with null once the command has succeeded.
 */
export function createApi(bridge: Bridge | null, openWindow: OpenWindow) {
  function call(word: string, args: Record<string, unknown>): Promise<unknown> {
    if (!bridge) return Promise.reject(new Error(PREVIEW_ERROR));
    try {
      return Promise.resolve(bridge.invoke(`tessera_${word}`, args));
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  const read = <T>(decode: (answer: unknown) => T, word: string, args: Record<string, unknown> = {}): Promise<T> =>
    call(word, args).then(decode);

  const done = (word: string, args: Record<string, unknown> = {}): Promise<null> => call(word, args).then(() => null);

  return {
    preview: !bridge,
    status: () => read(decodeCodexStatus, 'status'),
    runtime: () => read(decodeRuntime, 'runtime'),
    resume: (proxy?: string) => read(decodeResume, 'resume', proxy === undefined ? {} : { proxy }),
    login: (email: string, password: string, proxy: string, remember: boolean) =>
      read(decodeLogin, 'login', { email, password, proxy, remember }),
    login2fa: (code: string, proxy: string, remember: boolean) =>
      read(decodeLogin, 'login_2fa', { code, proxy, remember }),
    logout: () => read(decodeLogout, 'logout'),
    account: (proxy: string) => read(decodeAccount, 'account', { proxy }),
    keys: (proxy: string) => read(decodeKeys, 'keys', { proxy }),
    groups: (proxy: string) => read(decodeGroups, 'groups', { proxy }),
    createKey: (groupId: number, proxy: string) => done('create_key', { groupId, proxy }),
    apply: (keyId: number, proxy: string, force = false) =>
      read(decodeCodexStatus, 'apply', force ? { keyId, proxy, force: true } : { keyId, proxy }),
    applyAuto: (keyId: number, proxy: string) => read(decodeCodexStatus, 'apply', { keyId, proxy, auto: true }),
    restore: (force = false) => read(decodeCodexStatus, 'restore', force ? { force: true } : {}),
    diagnose: (proxy: string) => read(decodeDiagnostics, 'diagnose', { proxy }),
    redeem: (code: string, proxy: string) => done('redeem', { code, proxy }),
    launch: () => done('launch'),
    install: (proxy: string) => read(decodeInstall, 'install', { proxy }),
    launchCli: () => done('launch_cli'),
    checkUpdate: (proxy: string) => read(decodeUpdate, 'check_update', { proxy }),
    installUpdate: (proxy: string) => done('install_update', { proxy }),
    commerce: (kind: SiteKind, proxy: string) => done('commerce', { kind, proxy }),
    open: (kind: OpenKind): Promise<null> => {
      if (bridge) return done('open', { kind });
      openWindow(PREVIEW_LINKS[kind], '_blank', 'noopener,noreferrer');
      return Promise.resolve(null);
    },
  };
}

export type Api = ReturnType<typeof createApi>;
