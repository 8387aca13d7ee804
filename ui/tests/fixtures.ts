// The answers both fake command bridges give: the unit tests' one and the one the page tests inject.

/**
 * How a scripted call ends: with an answer, with a command's failure (its message text), with a refusal of
 * the shell (an Error carrying its message), or not until the test settles it.
 */
export type Outcome = { ok: unknown } | { fail: unknown } | { error: string } | { hold: true };

/** Outcomes by command word (without the "tessera_" prefix); the last one answers every later call too. */
export type Script = Record<string, Outcome[]>;

export const user = { id: 1, username: 'alice', email: 'alice@example.com', balance: 12.5, status: 'active' };

export const key = (id: number, group: string | null, extra: Record<string, unknown> = {}) => ({
  id,
  name: `key-${id}`,
  status: 'active',
  group,
  platform: 'openai',
  ...extra,
});

/** A Codex status answer. */
export const codex = (extra: Record<string, unknown> = {}) => ({
  configured: false,
  canRestore: false,
  conflict: false,
  path: '/home/u/.codex/config.toml',
  model: null,
  foreignProvider: false,
  autoEligible: false,
  ...extra,
});

/** Start-up answers of a machine on which nobody is signed in. */
export function signedOut(extra: Script = {}): Script {
  return {
    status: [{ ok: codex() }],
    runtime: [{ ok: { platform: 'linux', desktopInstalled: false, cliInstalled: false } }],
    resume: [{ ok: { remembered: false } }],
    ...extra,
  };
}

/** Start-up answers of a remembered sign-in with one usable key. */
export function signedIn(extra: Script = {}): Script {
  return signedOut({
    resume: [{ ok: { user, remembered: true, warning: null, proxy: '' } }],
    keys: [{ ok: { items: [key(7, '云栈公开')], total: 1 } }],
    ...extra,
  });
}
