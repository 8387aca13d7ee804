export const CSP: string;
export function serveDist(): Promise<{ url: string; close(): Promise<void> }>;
