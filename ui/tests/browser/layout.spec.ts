import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { codex, key, signedIn, user } from '../fixtures';
import { Harness, type View } from './harness';

const h = new Harness();
beforeAll(() => h.start());
afterAll(() => h.stop());
afterEach(() => h.closePages());

/** A signed-in machine with something in every part of the home screen. */
const rich = () =>
  signedIn({
    resume: [{ ok: { user: { ...user, username: '青禾创作者' }, remembered: true, warning: null, proxy: '' } }],
    status: [{ ok: codex({ configured: true, canRestore: true, path: 'C:\\Users\\青禾\\.codex\\config.toml' }) }],
    runtime: [{ ok: { platform: 'linux', desktopInstalled: true, cliInstalled: false } }],
    keys: [{ ok: { items: [key(7, '云栈公开'), key(8, 'Pro')] } }],
    diagnose: [
      {
        ok: [
          { service: '中转服务', ok: true, latencyMs: 86, detail: 'HTTP 200' },
          { service: '云栈商城', ok: false, latencyMs: 5000, detail: '连接超时，请检查网络或代理' },
        ],
      },
    ],
    logout: [{ ok: { warning: null } }],
    check_update: [
      {
        ok: {
          currentVersion: '0.1.8',
          available: true,
          version: '0.2.0',
          notes:
            '修复：登录续期更稳定。\n新增：连接诊断显示延迟。\n\n' + 'averyveryverylongwordwithoutanyspace'.repeat(6),
        },
      },
    ],
  });

type Probe = [selector: string, property: string];

async function styles(view: View, probes: Probe[]): Promise<string[]> {
  return view.page.evaluate(
    (list) =>
      list.map(([selector, property]) => {
        const element = document.querySelector(selector);
        if (!element) return `missing ${selector}`;
        const value = getComputedStyle(element).getPropertyValue(property);
        // Grid tracks resolve to pixels: count them instead.
        return property === 'grid-template-columns' ? `${value.trim().split(/\s+/).length} tracks` : value;
      }),
    probes,
  );
}

describe('width rules, checked on both sides of each bound', () => {
  const cases: { name: string; probes: Probe[]; sides: [number, string[]][] }[] = [
    {
      name: 'figure values stand above their notes up to 1190px',
      probes: [
        ['.ts-stats strong', 'display'],
        ['.ts-stats strong', 'font-size'],
        ['.ts-stats strong > span', 'margin-top'],
      ],
      sides: [
        [1190, ['block', '18px', '5px']],
        [1191, ['flex', '19px', '0px']],
      ],
    },
    {
      name: 'the larger welcome section from 1450px',
      probes: [
        ['.ts-main', 'padding-top'],
        ['.ts-hero', 'min-height'],
        ['.ts-hero h1', 'font-size'],
        ['.ts-planet', 'width'],
        ['.orbit-one', 'top'],
        ['.orbit-two', 'top'],
        ['.orbit-three', 'top'],
      ],
      sides: [
        [1449, ['29px', '330px', '38px', '184px', '100px', '73px', '47px']],
        [1450, ['40px', '365px', '43px', '210px', '125px', '98px', '72px']],
      ],
    },
    {
      name: 'the narrower frame up to 1050px',
      probes: [
        ['.ts-sidebar', 'width'],
        ['.ts-content', 'margin-left'],
        ['.ts-topbar', 'padding-left'],
        ['.ts-hero h1', 'font-size'],
        ['.ts-hero-note', 'display'],
        ['.orbit-one', 'width'],
        ['.orbit-two', 'width'],
        ['.ts-stat-icon', 'width'],
        ['.ts-step-icon', 'width'],
        ['.ts-footer', 'font-size'],
        ['.ts-connect .ts-button', 'padding-left'],
      ],
      sides: [
        [1050, ['190px', '190px', '25px', '33px', 'none', '300px', '350px', '31px', '30px', '8px', '13px']],
        [1051, ['218px', '218px', '36px', '38px', 'inline-flex', '335px', '400px', '38px', '35px', '9px', '18px']],
      ],
    },
    {
      name: 'the icon rail up to 760px',
      probes: [
        ['.ts-sidebar', 'width'],
        ['.ts-nav-item > span', 'display'],
        ['.ts-sidebar-bottom', 'display'],
        ['.ts-platform', 'display'],
        ['.ts-topbar', 'height'],
        ['.ts-orbit-art', 'opacity'],
        ['.orbit-two', 'width'],
        ['.ts-stats', 'grid-template-columns'],
        ['.ts-stats > div + div', 'border-left-width'],
        ['.ts-steps', 'row-gap'],
        ['.ts-fine-print > span', 'display'],
        ['.ts-panel', 'padding-top'],
      ],
      sides: [
        [760, ['66px', 'none', 'none', 'none', '62px', '0.45', '350px', '1 tracks', '0px', '8px', 'none', '20px']],
        [761, ['190px', 'block', 'block', 'block', '76px', '1', '350px', '3 tracks', '1px', '12px', 'block', '24px']],
      ],
    },
  ];

  it.each(cases)('$name', async ({ probes, sides }) => {
    for (const [width, expected] of sides) {
      const view = await h.open({ bridge: rich(), width, height: 800 });
      await view.idle();
      expect({ width, values: await styles(view, probes) }).toEqual({ width, values: expected });
    }
  });
});

describe('look', () => {
  it('follows the design tokens and the fixed values of the sheet', async () => {
    const view = await h.open({ bridge: rich() });
    await view.idle();
    const got = await view.page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const css = (selector: string, property: string) =>
        getComputedStyle(document.querySelector(selector)!).getPropertyValue(property);
      return {
        tokens: ['--ts-orange', '--ts-muted', '--ts-border', '--ts-panel', '--ts-line'].map((name) =>
          root.getPropertyValue(name).trim(),
        ),
        background: css('body', 'background-color'),
        fontFamily: root.fontFamily,
        cliBorder: css('.ts-cli-row', 'border-top-color'),
        sidebarPosition: css('.ts-sidebar', 'position'),
        panel: css('.ts-connect', 'background-color'),
        disabled: css('.ts-cli-row .ts-button:disabled', 'opacity'),
        userWidth: document.querySelector('.ts-user')!.getBoundingClientRect().width <= 250,
        navActive: css('.ts-nav-item.active', 'color'),
      };
    });
    expect(got).toEqual({
      tokens: ['#ff9656', '#8c8d9c', '#ffffff0d', '#1b1c23', ''],
      background: 'rgba(0, 0, 0, 0)',
      fontFamily: 'Inter, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif',
      cliBorder: 'rgb(44, 44, 51)',
      sidebarPosition: 'fixed',
      panel: 'rgb(27, 28, 35)',
      disabled: '0.4',
      userWidth: true,
      navActive: 'rgb(255, 172, 120)',
    });
  });

  it('clips a long name and a long path with an ellipsis', async () => {
    const long = '很长的用户名'.repeat(12);
    const view = await h.open({
      bridge: { ...rich(), resume: [{ ok: { user: { ...user, username: long }, remembered: true, proxy: '' } }] },
    });
    await view.idle();
    const got = await view.page.evaluate(() => {
      const name = document.querySelector('.ts-user > span:nth-child(2)') as HTMLElement;
      const path = document.querySelector('.ts-connect .ts-fine-print > span') as HTMLElement;
      return {
        button: document.querySelector('.ts-user')!.getBoundingClientRect().width,
        nameClipped: name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === 'ellipsis',
        pathOverflow: getComputedStyle(path).textOverflow,
      };
    });
    expect(got.button).toBeLessThanOrEqual(250);
    expect(got.nameClipped).toBe(true);
    expect(got.pathOverflow).toBe('ellipsis');
  });

  it('stops the spinner and the smooth scroll with reduced motion; a focused field has the orange border', async () => {
    for (const reducedMotion of [false, true]) {
      const view = await h.open({ bridge: { ...rich(), resume: [{ hold: true }] }, reducedMotion });
      const spin = await view.page.locator('.ts-busy .ts-spin').evaluate((e) => getComputedStyle(e).animationName);
      expect([reducedMotion, spin]).toEqual([reducedMotion, reducedMotion ? 'none' : 'ts-spin']);
    }
    const still = await h.open({ bridge: rich(), reducedMotion: true });
    await still.idle();
    await still.button('继续配置').click();
    // At once, centred as far as the page can scroll.
    const scroll = await still.page.locator('#ts-connect').evaluate((e) => {
      const r = e.getBoundingClientRect();
      const centred = scrollY + r.top + r.height / 2 - innerHeight / 2;
      const max = document.documentElement.scrollHeight - innerHeight;
      return { at: scrollY, expected: Math.min(Math.max(centred, 0), max) };
    });
    expect(scroll.at).toBeGreaterThan(0);
    expect(Math.abs(scroll.at - scroll.expected)).toBeLessThan(2);

    const view = await h.open({ bridge: rich() });
    await view.idle();
    await view.page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: '连接诊断' }).click();
    await view.page.getByLabel('代理地址').focus();
    expect(await view.page.getByLabel('代理地址').evaluate((e) => getComputedStyle(e).borderTopColor)).toBe(
      'rgb(255, 150, 86)',
    );
  });

  it("a dialog box that takes the focus shows no ring of its own, and its controls show the page's", async () => {
    const view = await h.open({ bridge: rich() });
    const { page } = view;
    await view.idle();
    // Opened from the keyboard, the box's focus counts as keyboard focus.
    await page.locator('.ts-help-link').first().focus();
    await page.keyboard.press('Enter');
    await view.idle();
    const focused = () =>
      page.evaluate(() => {
        const e = document.activeElement!;
        const s = getComputedStyle(e);
        return [
          e.getAttribute('aria-label') ?? e.className,
          e.matches(':focus-visible'),
          `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`,
        ];
      });
    expect((await focused()).slice(0, 2)).toEqual(['ts-modal ts-update-modal', true]);
    expect((await focused())[2]).toMatch(/^none /);
    await view.shot('update-keyboard-1180x780');
    await page.keyboard.press('Tab');
    expect(await focused()).toEqual(['关闭更新', true, 'solid 2px rgb(255, 150, 86)']);
  });
});

describe('screenshots', () => {
  it.each([
    [1180, 780],
    [860, 620],
    [760, 900],
  ])('every screen and both dialogs at %ix%i', async (width, height) => {
    const view = await h.open({ bridge: rich(), width, height });
    const { page } = view;
    await view.idle();
    await view.shot(`home-${width}x${height}`);
    await view.shot(`home-${width}-full`, true);
    for (const [label, name] of [
      ['余额与充值', 'wallet'],
      ['云栈商店', 'shop'],
      ['社区与教学', 'community'],
      ['连接诊断', 'network'],
    ]) {
      await page
        .locator('nav .ts-nav-item')
        .nth(['wallet', 'shop', 'community', 'network'].indexOf(name) + 1)
        .click();
      if (name === 'network') {
        await view.button('检测连接').click();
        await view.idle();
        await page.getByText('我已经有 Codex，配置会被清空吗？').click();
      }
      await view.shot(`${name}-${width}-full`, true);
      expect(await page.locator('.ts-breadcrumb span').textContent()).toBe(label);
    }
    // The sidebar's foot is hidden at 760px and below, and lies under a 620px window's edge: start the
    // check as its link would.
    await page.evaluate(() => (document.querySelector('.ts-help-link') as HTMLButtonElement).click());
    await view.idle();
    await view.shot(`update-${width}x${height}`);
    await page.keyboard.press('Escape');
    await view.button('退出登录').click();
    await view.idle();
    await page.locator('.ts-user').click();
    await view.shot(`login-${width}x${height}`);
    expect(view.errors).toEqual([]);
  });
});
