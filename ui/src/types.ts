export type ScreenId = 'home' | 'wallet' | 'shop' | 'community' | 'network';
export type SiteKind = 'shop' | 'orders' | 'account' | 'forum' | 'learn' | 'home';
export type OpenKind = 'register' | 'keys' | 'account' | 'shop' | 'download';

export interface Account {
  id?: unknown;
  username?: unknown;
  email?: unknown;
  balance?: unknown;
  status?: unknown;
}

export interface KeyRecord {
  id: number;
  name?: unknown;
  status?: unknown;
  group?: unknown;
  platform?: unknown;
}

export interface Group {
  id: number;
  name?: unknown;
}

export interface CodexStatus {
  configured?: boolean;
  canRestore?: boolean;
  conflict?: boolean;
  path?: unknown;
  model?: unknown;
  foreignProvider?: boolean;
  autoEligible?: boolean;
}

export interface RuntimeStatus {
  platform?: unknown;
  desktopInstalled?: boolean;
  cliInstalled?: boolean;
}

export interface DiagnoseItem {
  service?: unknown;
  ok?: boolean;
  latencyMs?: unknown;
  detail?: unknown;
}

export interface UpdateInfo {
  currentVersion: string;
  available?: boolean;
  version?: string | null;
  notes?: unknown;
}

export interface Notice {
  text: string;
  error: boolean;
}

export interface ResumeNotice {
  message: string;
  retryable: boolean;
  remembered: boolean;
}
