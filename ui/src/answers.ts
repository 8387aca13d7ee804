// The native commands' answers as the page's own types. Each answer is decoded once, where it arrives
// (src/api.ts); the flows and the views then hold only these records.
//
// The rules, the same for every answer:
// - an answer of the wrong shape (not an object where one is expected, or without what its flow needs to go
//   on) fails with a text that says which answer was incomplete, and its flow shows that like any failure;
// - a field of another type than its own counts as absent: the relay's values (names, balance, key groups)
//   reach the page as the relay sent them, and the page shows its fallback for them;
// - a list that is not a list counts as empty, and entries that are not records (or have no whole-number
//   id where the page needs one) are left out.

export interface Account {
  id?: number;
  username?: string;
  email?: string;
  /** A finite number, else absent: a missing or non-numeric balance reads "—". */
  balance?: number;
  status?: string;
}

export interface KeyRecord {
  id: number;
  name?: string;
  status?: string;
  /** Absent or null: a key without a group. */
  group?: string | null;
  platform?: string | null;
}

export interface Group {
  id: number;
  name?: string;
}

export interface CodexStatus {
  configured?: boolean;
  canRestore?: boolean;
  conflict?: boolean;
  /** Codex's configuration file; absent when unknown or empty. */
  path?: string;
  autoEligible?: boolean;
}

export interface RuntimeStatus {
  platform?: string;
  desktopInstalled?: boolean;
  cliInstalled?: boolean;
}

export interface DiagnoseItem {
  service?: string;
  ok?: boolean;
  latencyMs?: number;
  detail?: string;
}

export type UpdateInfo = { currentVersion: string; notes?: string } & (
  { available: true; version: string } | { available: false; version?: undefined }
);

export type LoginAnswer = { requires2fa: true } | { requires2fa: false; user: Account; warning?: string };

export interface ResumeAnswer {
  remembered: boolean;
  user?: Account;
  offline?: boolean;
  warning?: string;
  /** Only a text: a null proxy is not copied into the proxy field. */
  proxy?: string;
}

export interface LogoutAnswer {
  warning?: string;
}

export interface InstallAnswer {
  version: string;
}

/** The texts of an answer that cannot be used. */
export const INCOMPLETE = {
  codex: 'Codex状态返回信息不完整',
  runtime: '本机环境返回信息不完整',
  account: '账号资料返回信息不完整',
  login: '登录返回缺少账号资料，请重试',
  resume: '自动登录返回信息不完整，请重试或重新登录。',
  logout: '退出登录返回信息不完整',
  install: '命令行版安装返回信息不完整',
  update: '更新信息不完整，请稍后重新检查。',
} as const;

type Fields = Record<string, unknown>;

function record(value: unknown): Fields | undefined {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Fields) : undefined;
}

function required(value: unknown, failure: string): Fields {
  const fields = record(value);
  if (!fields) throw new Error(failure);
  return fields;
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

function filled(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

function flag(value: unknown): boolean | undefined {
  return typeof value === 'boolean' ? value : undefined;
}

function finite(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

function wholeNumber(value: unknown): number | undefined {
  return Number.isSafeInteger(value) ? (value as number) : undefined;
}

function listOf<T>(value: unknown, entry: (fields: Fields) => T | undefined): T[] {
  if (!Array.isArray(value)) return [];
  const out: T[] = [];
  for (const item of value) {
    const fields = record(item);
    const decoded = fields && entry(fields);
    if (decoded !== undefined) out.push(decoded);
  }
  return out;
}

function account(fields: Fields): Account {
  return {
    id: wholeNumber(fields.id),
    username: text(fields.username),
    email: text(fields.email),
    balance: finite(fields.balance),
    status: text(fields.status),
  };
}

export function decodeAccount(answer: unknown): Account {
  return account(required(answer, INCOMPLETE.account));
}

export function decodeCodexStatus(answer: unknown): CodexStatus {
  const fields = required(answer, INCOMPLETE.codex);
  return {
    configured: flag(fields.configured),
    canRestore: flag(fields.canRestore),
    conflict: flag(fields.conflict),
    path: filled(fields.path),
    autoEligible: flag(fields.autoEligible),
  };
}

export function decodeRuntime(answer: unknown): RuntimeStatus {
  const fields = required(answer, INCOMPLETE.runtime);
  return {
    platform: text(fields.platform),
    desktopInstalled: flag(fields.desktopInstalled),
    cliInstalled: flag(fields.cliInstalled),
  };
}

/** The `items` of a keys answer. */
export function decodeKeys(answer: unknown): KeyRecord[] {
  return listOf(record(answer)?.items, (fields) => {
    const id = wholeNumber(fields.id);
    if (id === undefined) return undefined;
    return {
      id,
      name: text(fields.name),
      status: text(fields.status),
      group: text(fields.group),
      platform: text(fields.platform),
    };
  });
}

export function decodeGroups(answer: unknown): Group[] {
  return listOf(answer, (fields) => {
    const id = wholeNumber(fields.id);
    return id === undefined ? undefined : { id, name: text(fields.name) };
  });
}

export function decodeDiagnostics(answer: unknown): DiagnoseItem[] {
  return listOf(answer, (fields) => ({
    service: text(fields.service),
    ok: flag(fields.ok),
    latencyMs: finite(fields.latencyMs),
    detail: text(fields.detail),
  }));
}

export function decodeLogin(answer: unknown): LoginAnswer {
  const fields = required(answer, INCOMPLETE.login);
  if (fields.requires2fa === true) return { requires2fa: true };
  const user = record(fields.user);
  if (!user) throw new Error(INCOMPLETE.login);
  return { requires2fa: false, user: account(user), warning: text(fields.warning) };
}

export function decodeResume(answer: unknown): ResumeAnswer {
  const fields = required(answer, INCOMPLETE.resume);
  const remembered = flag(fields.remembered);
  if (remembered === undefined) throw new Error(INCOMPLETE.resume);
  const user = record(fields.user);
  return {
    remembered,
    user: user && account(user),
    offline: flag(fields.offline),
    warning: text(fields.warning),
    proxy: text(fields.proxy),
  };
}

export function decodeLogout(answer: unknown): LogoutAnswer {
  return { warning: text(required(answer, INCOMPLETE.logout).warning) };
}

export function decodeInstall(answer: unknown): InstallAnswer {
  const version = text(required(answer, INCOMPLETE.install).version);
  if (version === undefined) throw new Error(INCOMPLETE.install);
  return { version };
}

export function decodeUpdate(answer: unknown): UpdateInfo {
  const fields = required(answer, INCOMPLETE.update);
  const currentVersion = filled(fields.currentVersion);
  if (currentVersion === undefined) throw new Error(INCOMPLETE.update);
  const notes = text(fields.notes);
  if (fields.available !== true) return { currentVersion, available: false, notes };
  const version = filled(fields.version);
  if (version === undefined) throw new Error(INCOMPLETE.update);
  return { currentVersion, available: true, version, notes };
}
