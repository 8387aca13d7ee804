import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { Harness } from './harness';

const h = new Harness();
beforeAll(() => h.start());
afterAll(() => h.stop());
afterEach(() => h.closePages());

const PREVIEW_ERROR = '当前是界面预览，请使用桌面版完成此操作。';

describe('preview in an ordinary browser', () => {
  it('loads one script and one style sheet by relative paths, with no inline script, style or policy violation', async () => {
    const view = await h.open();
    const { page } = view;
    const assets = await page.evaluate(() => ({
      scripts: [...document.querySelectorAll('script')].map((s) => [
        s.getAttribute('src'),
        s.getAttribute('type'),
        s.hasAttribute('crossorigin'),
        s.textContent,
      ]),
      styles: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => [
        l.getAttribute('href'),
        l.hasAttribute('crossorigin'),
      ]),
      inlineStyles: document.querySelectorAll('style,[style]').length,
      lang: document.documentElement.lang,
      title: document.title,
      classes: [...new Set([...document.querySelectorAll('[class]')].flatMap((e) => [...e.classList]))],
    }));
    expect(assets.scripts).toHaveLength(1);
    expect(assets.scripts[0][0]).toMatch(/^\.\/assets\/index-[\w-]+\.js$/);
    expect(assets.scripts[0].slice(1)).toEqual(['module', true, '']);
    expect(assets.styles).toHaveLength(1);
    expect(assets.styles[0][0]).toMatch(/^\.\/assets\/index-[\w-]+\.css$/);
    expect(assets.styles[0][1]).toBe(true);
    expect(assets.inlineStyles).toBe(0);
    expect(assets.lang).toBe('zh-CN');
    expect(assets.title).toBe('青禾云栈助手');
    const allowed = new Set([
      'active',
      'done',
      'error',
      'bad',
      'secondary',
      'orbit-one',
      'orbit-two',
      'orbit-three',
      'star-one',
      'star-two',
      'star-three',
    ]);
    expect(assets.classes.filter((c) => !c.startsWith('ts-') && !allowed.has(c))).toEqual([]);
    // Every screen renders without a stray class or style.
    for (const label of ['余额与充值', '云栈商店', '社区与教学', '连接诊断']) {
      await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: label }).click();
      expect(await page.locator('[style]').count()).toBe(0);
    }
    expect(await view.violations()).toEqual([]);
    expect(await view.timers()).toBe(0);
    expect(view.errors).toEqual([]);
  });

  it('shows the banner, starts idle and calls nothing native', async () => {
    const view = await h.open();
    const { page } = view;
    await expect(page.locator('.ts-preview').textContent()).resolves.toBe(
      '界面预览 · 登录、本机配置与内置云栈服务请使用桌面版',
    );
    expect(await page.locator('.ts-busy').count()).toBe(0);
    expect(await page.locator('.ts-platform').textContent()).toBe('Windows / Mac');
    expect(await view.button('一键安装命令行版').isDisabled()).toBe(true);
    expect(await view.button('检查更新').isEnabled()).toBe(true);

    await page.locator('.ts-user').click();
    expect(await page.locator('form button[type=submit]').isDisabled()).toBe(true);
    await page.keyboard.press('Escape');

    await view.button('安装官方应用').click();
    await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: '云栈商店' }).click();
    await view.button('浏览器打开').click();
    expect(await view.opened()).toEqual([
      ['https://developers.openai.com/codex/app/', '_blank', 'noopener,noreferrer'],
      ['https://shop.kovo.example/', '_blank', 'noopener,noreferrer'],
    ]);
    expect(await view.notice().count()).toBe(0);

    await page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: '连接诊断' }).click();
    await view.button('检测连接').click();
    await expect(view.notice().textContent()).resolves.toBe(PREVIEW_ERROR);
    expect(await page.locator('.ts-notice').getAttribute('role')).toBe('alert');

    await view.button('检查更新').click();
    await expect(page.locator('.ts-update-modal .ts-warning').textContent()).resolves.toBe(
      `检查更新未完成：${PREVIEW_ERROR}`,
    );
    await view.shot('preview-update-1180x780');
  });

  it.each([
    [1180, 780],
    [860, 620],
    [760, 900],
  ])('screenshot at %ix%i', async (width, height) => {
    const view = await h.open({ width, height });
    await view.shot(`preview-home-${width}x${height}`);
    await view.shot(`preview-home-${width}-full`, true);
  });
});
