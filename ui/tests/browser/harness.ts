import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { EVENT_WAIT_MS } from '../bounds';
import type { Outcome, Script } from '../fixtures';
import { serveDist } from './serve.mjs';

export const SHOTS = fileURLToPath(new URL('../../test-results/', import.meta.url));

const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** Runs in the page before its script: the shell's marker with a command bridge that records and scripts. */
function installFakeBridge() {
  // The answers to start with travel in the address's fragment; without one the page runs as a preview.
  const hash = decodeURIComponent(location.hash.slice(1));
  if (!hash) return;
  const initial: Record<string, Outcome[]> = JSON.parse(hash);
  history.replaceState(null, '', location.pathname + location.search);
  type Entry = { resolve(v: unknown): void; reject(r: unknown): void };
  const calls: { id: number; command: string; json: string }[] = [];
  const scripts: Record<string, Outcome[]> = { ...initial };
  const held = new Map<number, Entry>();
  const settle = (entry: Entry, outcome: Outcome) => {
    if ('ok' in outcome) entry.resolve(outcome.ok);
    else if ('fail' in outcome) entry.reject(outcome.fail);
    else if ('error' in outcome) entry.reject(new Error(outcome.error));
  };
  (window as any).__fake = {
    calls,
    script(command: string, outcomes: Outcome[]) {
      scripts[command] = outcomes;
    },
    settle(id: number, outcome: Outcome) {
      const entry = held.get(id);
      if (!entry) throw new Error(`call ${id} is not held`);
      held.delete(id);
      settle(entry, outcome);
    },
  };
  (window as any).__PATHWELL__ = {
    invoke(command: string, args: Record<string, unknown>) {
      const id = calls.length;
      calls.push({ id, command, json: JSON.stringify(args) });
      return new Promise((resolve, reject) => {
        const entry = { resolve, reject };
        const list = scripts[command.replace(/^tessera_/, '')];
        const outcome =
          !list || list.length === 0 ? { hold: true as const } : list.length > 1 ? list.shift()! : list[0];
        if ('hold' in outcome) held.set(id, entry);
        else settle(entry, outcome);
      });
    },
  };
}

/** Runs in the page before its script: records window.open and the policy violations. */
function installRecorders() {
  const w = window as any;
  w.__opened = [];
  w.open = (...args: unknown[]) => {
    w.__opened.push(args);
    return null;
  };
  w.__timers = 0;
  // The tests' own way to let the page run what it has queued, not counted among the page's timers.
  const plainTimeout = window.setTimeout.bind(window);
  w.__drained = () => new Promise((resolve) => plainTimeout(resolve, 0));
  for (const name of ['setTimeout', 'setInterval', 'requestAnimationFrame']) {
    const original = w[name].bind(window);
    w[name] = (...args: unknown[]) => {
      w.__timers++;
      return original(...args);
    };
  }
  w.__violations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    w.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
}

export class Harness {
  browser!: Browser;
  private server!: { url: string; close(): Promise<void> };
  private context!: BrowserContext;
  private page!: Page;
  private loads = 0;
  private errors: string[] = [];

  /** One browser, one context and one page per test file; every test loads the page anew. */
  async start(): Promise<void> {
    mkdirSync(SHOTS, { recursive: true });
    this.server = await serveDist();
    this.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: FLAGS,
      timeout: EVENT_WAIT_MS,
    });
    this.context = await this.browser.newContext({ locale: 'zh-CN' });
    this.context.setDefaultTimeout(EVENT_WAIT_MS);
    this.page = await this.context.newPage();
    this.page.on('pageerror', (error) => this.errors.push(String(error)));
    this.page.on('console', (message) => {
      if (message.type() === 'error') this.errors.push(message.text());
    });
    await this.page.addInitScript(installRecorders);
    await this.page.addInitScript(installFakeBridge);
  }

  async stop(): Promise<void> {
    await this.browser?.close();
    await this.server?.close();
  }

  async closePages(): Promise<void> {
    this.page.removeAllListeners('dialog');
    await this.page.goto('about:blank');
  }

  /** Loads the built page; with `bridge` the shell's marker is there, without it the page is a preview. */
  async open(
    options: { bridge?: Script; width?: number; height?: number; reducedMotion?: boolean } = {},
  ): Promise<View> {
    const page = this.page;
    this.errors = [];
    await page.setViewportSize({ width: options.width ?? 1180, height: options.height ?? 780 });
    await page.emulateMedia({ reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference' });
    const fragment = options.bridge ? `#${encodeURIComponent(JSON.stringify(options.bridge))}` : '';
    await page.goto(`${this.server.url}?load=${++this.loads}${fragment}`);
    await page.locator('.ts-app').waitFor();
    return new View(page, this.errors);
  }
}

export class View {
  constructor(
    readonly page: Page,
    readonly errors: string[],
  ) {}

  async calls(): Promise<{ id: number; command: string; json: string }[]> {
    return this.page.evaluate(() => (window as any).__fake.calls.slice());
  }

  async commands(): Promise<string[]> {
    return (await this.calls()).map((call) => call.command.replace(/^tessera_/, ''));
  }

  async script(command: string, ...outcomes: Outcome[]): Promise<void> {
    await this.page.evaluate(([c, o]) => (window as any).__fake.script(c, o), [command, outcomes] as const);
  }

  /** Waits for the nth call of a command and gives it. */
  async call(command: string, nth = 1): Promise<{ id: number; json: string }> {
    const handle = await this.page.waitForFunction(
      ([c, n]) => (window as any).__fake.calls.filter((x: any) => x.command === `tessera_${c}`)[n - 1],
      [command, nth] as const,
    );
    return (await handle.jsonValue()) as { id: number; json: string };
  }

  async settle(id: number, outcome: Outcome): Promise<void> {
    await this.page.evaluate(([i, o]) => (window as any).__fake.settle(i, o), [id, outcome] as const);
  }

  async opened(): Promise<unknown[][]> {
    return this.page.evaluate(() => (window as any).__opened.slice());
  }

  /** Timers and animation frames the page asked for. */
  async timers(): Promise<number> {
    return this.page.evaluate(() => (window as any).__timers);
  }

  async violations(): Promise<string[]> {
    return this.page.evaluate(() => (window as any).__violations.slice());
  }

  /** Waits until the page has run everything queued before this call: answers settled earlier have landed. */
  async drained(): Promise<void> {
    await this.page.evaluate(() => (window as any).__drained());
  }

  /** Waits until no operation runs. */
  async idle(): Promise<void> {
    await this.page.locator('.ts-busy').waitFor({ state: 'detached' });
  }

  button(name: string, exact = true) {
    return this.page.getByRole('button', { name, exact });
  }

  notice() {
    return this.page.locator('.ts-notice');
  }

  async shot(name: string, fullPage = false): Promise<void> {
    await this.page.screenshot({ path: `${SHOTS}${name}.png`, fullPage, animations: 'disabled' });
  }
}
