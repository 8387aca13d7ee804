import type { ScreenId, SiteKind } from './types';

export const PRODUCT_NAME = __PW_PRODUCT_NAME__;
export const VERSION = __PW_VERSION__;
export const PREVIEW_LINKS = __PW_PREVIEW_LINKS__;

export const PREFERRED_GROUP = '云栈公开';

export const SCREENS: { id: ScreenId; label: string }[] = [
  { id: 'home', label: '开始使用' },
  { id: 'wallet', label: '余额与充值' },
  { id: 'shop', label: '云栈商店' },
  { id: 'community', label: '社区与教学' },
  { id: 'network', label: '连接诊断' },
];

export const SITE_LABELS: Record<SiteKind, string> = {
  shop: '商城',
  orders: '我的订单',
  account: '账号后台',
  forum: '云栈论坛',
  learn: '教学中心',
  home: '云栈首页',
};

export const SITES_NEEDING_USER: ReadonlySet<SiteKind> = new Set<SiteKind>(['shop', 'orders', 'account', 'forum']);

export function screenLabel(id: ScreenId): string {
  return SCREENS.find((s) => s.id === id)?.label ?? '';
}
