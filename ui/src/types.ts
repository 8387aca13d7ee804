export type ScreenId = 'home' | 'wallet' | 'shop' | 'community' | 'network';
export type SiteKind = 'shop' | 'orders' | 'account' | 'forum' | 'learn' | 'home';
export type OpenKind = 'register' | 'keys' | 'account' | 'shop' | 'download';

export interface Notice {
  text: string;
  error: boolean;
}

export interface ResumeNotice {
  message: string;
  retryable: boolean;
  remembered: boolean;
}
