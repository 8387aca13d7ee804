import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { codex, key, signedIn, signedOut, user } from '../fixtures';
import { Harness, type View } from './harness';

const h = new Harness();
beforeAll(() => h.start());
afterAll(() => h.stop());
afterEach(() => h.closePages());

const LOST = '登录已失效，请重新登录';

async function nav(view: View, label: string) {
  await view.page.getByRole('navigation', { name: '主导航' }).getByRole('button', { name: label }).click();
}

async function openLoginFromTopBar(view: View) {
  await view.page.locator('.ts-user').click();
  await view.page.getByRole('dialog').waitFor();
}

describe('start-up', () => {
  it('calls status, runtime and resume in order, stays busy until the resume answers, then shows the account', async () => {
    const view = await h.open({ bridge: { ...signedIn(), resume: [{ hold: true }] } });
    const { page } = view;
    const resume = await view.call('resume');
    expect(await view.calls()).toEqual([
      { id: 0, command: 'tessera_status', json: '{}' },
      { id: 1, command: 'tessera_runtime', json: '{}' },
      { id: 2, command: 'tessera_resume', json: '{}' },
    ]);
    expect(await page.locator('.ts-busy').textContent()).toBe('正在恢复登录…');
    expect(await page.locator('.ts-busy svg').getAttribute('class')).toBe('ts-spin');
    expect(await page.locator('.ts-user').isDisabled()).toBe(true);
    expect(await view.button('检查更新').isDisabled()).toBe(true);
    expect(await page.locator('.ts-platform').textContent()).toBe('Linux');
    // Navigation still works while busy, and calls nothing.
    await nav(view, '余额与充值');
    await nav(view, '开始使用');

    await view.settle(resume.id, {
      ok: { user: { ...user, username: 'ålice' }, remembered: true, warning: null, proxy: 'http://127.0.0.1:7890' },
    });
    await view.idle();
    expect(await page.locator('.ts-user').getAttribute('aria-label')).toBe('退出登录');
    expect(await page.locator('.ts-avatar').textContent()).toBe('Å');
    expect(await page.locator('.ts-user > span').nth(1).textContent()).toBe('ålice');
    expect(await page.locator('.ts-stats strong').first().textContent()).toBe('12.50 后台额度');
    expect((await view.call('keys')).json).toBe('{"proxy":"http://127.0.0.1:7890"}');
    expect(await view.commands()).toEqual(['status', 'runtime', 'resume', 'keys', 'status']);
    await nav(view, '连接诊断');
    expect(await page.getByLabel('代理地址').inputValue()).toBe('http://127.0.0.1:7890');
    expect(await view.timers()).toBe(0);
  });

  it('shows a failed start-up status as an error and "Windows / Mac" after a failed runtime', async () => {
    const view = await h.open({
      bridge: signedOut({
        status: [{ fail: '无法读取Codex配置' }],
        runtime: [{ error: 'unknown command tessera_runtime' }],
      }),
    });
    await view.idle();
    expect(await view.notice().textContent()).toBe('无法读取Codex配置');
    expect(await view.page.locator('.ts-platform').textContent()).toBe('Windows / Mac');
  });

  it('offers a retry, a new sign-in and the clearing of the remembered sign-in after an offline resume', async () => {
    const view = await h.open({
      bridge: signedOut({ resume: [{ ok: { user, remembered: true, offline: true, warning: '', proxy: '' } }] }),
    });
    const { page } = view;
    const notice = page.locator('.ts-resume-notice');
    await expect(notice.locator('p').textContent()).resolves.toBe(
      '暂时无法连接云栈，已保留登录记录。可检查网络后重试自动登录，或重新登录。',
    );
    expect(await notice.getAttribute('role')).toBe('alert');
    expect(await notice.getByRole('button').allTextContents()).toEqual(['重试自动登录', '重新登录', '清除已保存登录']);
    expect(await page.locator('.ts-user').textContent()).toBe('登录账号');

    await view.script('resume', { fail: 42 });
    await view.button('重试自动登录').click();
    await view.idle();
    expect((await view.call('resume', 2)).json).toBe('{"proxy":""}');
    expect(await notice.locator('p').textContent()).toBe('自动登录未完成：操作未完成，请稍后重试');
    expect(await notice.getByRole('button').allTextContents()).toEqual(['重试自动登录', '重新登录', '清除已保存登录']);

    await view.script('logout', { ok: { warning: null } });
    await view.button('清除已保存登录').click();
    await view.idle();
    expect(await notice.count()).toBe(0);
    expect(await view.notice().textContent()).toBe(
      '已退出助手，已保存的登录记录已清除。商城与社区窗口已关闭，登录会话已清理。本机Codex配置可在开始使用页面恢复。',
    );
  });
});

describe('sign-in dialog', () => {
  it('signs in with a second factor, keeping only digits', async () => {
    const view = await h.open({ bridge: signedOut() });
    const { page } = view;
    await view.idle();
    await page.locator('.ts-user').focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog');
    expect(await dialog.getAttribute('aria-labelledby')).toBe('ts-login-title');
    expect(await page.locator('#ts-login-title').textContent()).toBe('欢迎回到青禾云栈');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('登录邮箱');

    // The web view's own form check stops an empty or malformed submission.
    await page.getByLabel('登录邮箱').fill('not-an-address');
    await page.getByLabel('登录密码').fill('pw');
    await dialog.locator('button[type=submit]').click();
    expect(await view.commands()).not.toContain('login');

    await view.script('login', { ok: { requires2fa: true } });
    await page.getByLabel('登录邮箱').fill('a@example.com');
    await page.getByLabel('记住登录').uncheck();
    await page.getByLabel('登录密码').press('Enter');
    await page.locator('#ts-login-title').filter({ hasText: '验证你的身份' }).waitFor();
    expect((await view.call('login')).json).toBe(
      '{"email":"a@example.com","password":"pw","proxy":"","remember":false}',
    );
    expect(await dialog.locator('p').first().textContent()).toBe('输入验证器中的6位动态验证码。');
    const code = page.getByLabel('动态验证码');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('动态验证码');
    expect(await code.getAttribute('maxlength')).toBe('6');
    expect(await code.getAttribute('inputmode')).toBe('numeric');
    await code.pressSequentially('12ab3');
    expect(await code.inputValue()).toBe('123');
    await code.pressSequentially('x');
    expect(await code.inputValue()).toBe('123');

    await view.script('login_2fa', { fail: '账号密码或验证码不正确，请核对后重试' });
    await dialog.locator('button[type=submit]').click();
    await view.idle();
    expect((await view.call('login_2fa')).json).toBe('{"code":"123","proxy":"","remember":false}');
    expect(await dialog.locator('.ts-warning').textContent()).toBe('账号密码或验证码不正确，请核对后重试');
    expect(await code.inputValue()).toBe('');
    expect(await page.locator('#ts-login-title').textContent()).toBe('验证你的身份');

    await view.script('login_2fa', { ok: { requires2fa: false, user, remember: false, warning: null } });
    await view.script('keys', { ok: { items: [] } });
    await view.script('groups', {
      ok: [
        { id: 3, name: 'other' },
        { id: 5, name: '云栈公开' },
      ],
    });
    await code.fill('654321');
    await code.press('Enter');
    await view.idle();
    expect(await dialog.count()).toBe(0);
    expect(await view.notice().textContent()).toBe('登录成功，内置商城与社区使用当前云栈账号。');
    // No usable key: the key creation block offers the groups, the preferred one selected.
    expect(await page.getByLabel('创建密钥分组').inputValue()).toBe('5');
  });

  it('closing in the second-factor step returns to the credentials; Escape and backdrop close, Tab cycles, the focus comes back', async () => {
    const view = await h.open({ bridge: signedOut({ login: [{ ok: { requires2fa: true } }] }) });
    const { page } = view;
    await view.idle();
    await openLoginFromTopBar(view);
    await page.getByLabel('登录邮箱').fill('a@example.com');
    await page.getByLabel('登录密码').fill('pw');
    await page.getByLabel('登录密码').press('Enter');
    await page.getByLabel('动态验证码').waitFor();
    await view.button('关闭登录').click();
    expect(await page.getByRole('dialog').count()).toBe(0);
    await openLoginFromTopBar(view);
    expect(await page.getByLabel('登录邮箱').inputValue()).toBe('a@example.com');
    expect(await page.getByLabel('登录密码').inputValue()).toBe('');

    // Tab from the last focusable element goes to the first, Shift+Tab back to the last.
    const focused = () =>
      page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent);
    await view.button('注册云栈账号').focus();
    await page.keyboard.press('Tab');
    expect(await focused()).toBe('关闭登录');
    await page.keyboard.press('Shift+Tab');
    expect(await focused()).toBe('注册云栈账号');

    await page.keyboard.press('Escape');
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.className)).toBe('ts-user');
    await openLoginFromTopBar(view);
    await page.mouse.click(5, 400);
    expect(await page.getByRole('dialog').count()).toBe(0);
  });

  it('keeps the dialog open on Escape while signing in', async () => {
    const view = await h.open({ bridge: signedOut() });
    const { page } = view;
    await view.idle();
    await openLoginFromTopBar(view);
    await page.getByLabel('登录邮箱').fill('a@example.com');
    await page.getByLabel('登录密码').fill('pw');
    await page.getByLabel('登录密码').press('Enter');
    const login = await view.call('login');
    expect(await page.locator('form button[type=submit]').textContent()).toBe('正在登录…');
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 400);
    expect(await page.getByRole('dialog').count()).toBe(1);
    await view.settle(login.id, { fail: '请填写邮箱和密码' });
    await view.idle();
    expect(await page.getByRole('dialog').locator('.ts-warning').textContent()).toBe('请填写邮箱和密码');
    expect(await page.getByLabel('登录邮箱').inputValue()).toBe('a@example.com');
    expect(await page.getByLabel('登录密码').inputValue()).toBe('');
  });

  it('opens the site asked for while signed out right after the sign-in, beside the key list', async () => {
    const view = await h.open({ bridge: signedOut() });
    const { page } = view;
    await view.idle();
    await nav(view, '余额与充值');
    await view.button('我的订单').click();
    const dialog = page.getByRole('dialog');
    expect(await dialog.locator('p').first().textContent()).toBe(
      '登录后自动进入我的订单，内置商城与社区无需重复输入密码。',
    );
    expect(await view.commands()).toEqual(['status', 'runtime', 'resume']);
    await view.script('login', { ok: { requires2fa: false, user, remember: true, warning: null } });
    await page.getByLabel('登录邮箱').fill('a@example.com');
    await page.getByLabel('登录密码').fill('pw');
    await page.getByLabel('登录密码').press('Enter');
    const keys = await view.call('keys');
    const commerce = await view.call('commerce');
    expect(commerce.json).toBe('{"kind":"orders","proxy":""}');
    await view.settle(commerce.id, { ok: null });
    await view.script('status', { ok: codex() });
    await view.settle(keys.id, { ok: { items: [key(7, '云栈公开')] } });
    await view.idle();
    expect(await view.commands()).toEqual(['status', 'runtime', 'resume', 'login', 'keys', 'commerce', 'status']);
  });

  it('drops a late key list of a lost account after the next sign-in', async () => {
    const view = await h.open({ bridge: signedOut() });
    const { page } = view;
    await view.idle();
    await nav(view, '社区与教学');
    await view.button('进入云栈论坛').click();
    await view.script('login', { ok: { requires2fa: false, user, remember: true, warning: null } });
    await view.script('commerce', { fail: LOST });
    await page.getByLabel('登录邮箱').fill('a@example.com');
    await page.getByLabel('登录密码').fill('pw');
    await page.getByLabel('登录密码').press('Enter');
    const lateKeys = await view.call('keys');
    await view.idle();
    const resumeNotice = page.locator('.ts-resume-notice');
    expect(await resumeNotice.locator('p').textContent()).toBe(LOST);
    expect(await resumeNotice.getByRole('button').allTextContents()).toEqual(['重新登录']);

    await view.button('重新登录').click();
    await view.script('login', {
      ok: { requires2fa: false, user: { ...user, username: 'bob' }, remember: true, warning: null },
    });
    await view.script('keys', { ok: { items: [key(9, '云栈公开')] } });
    await view.script('status', { ok: codex() });
    await page.getByLabel('登录邮箱').fill('b@example.com');
    await page.getByLabel('登录密码').fill('pw');
    await page.getByLabel('登录密码').press('Enter');
    await view.idle();
    await nav(view, '开始使用');
    const options = () => page.getByLabel('个人密钥').locator('option').allTextContents();
    expect(await options()).toEqual(['登录后选择可用密钥', 'key-9 · 云栈公开']);

    await view.settle(lateKeys.id, { ok: { items: [key(1, '云栈公开'), key(2, 'x')] } });
    await view.drained();
    expect(await options()).toEqual(['登录后选择可用密钥', 'key-9 · 云栈公开']);
    expect(await page.locator('.ts-user > span').nth(1).textContent()).toBe('bob');
  });
});

describe('home screen', () => {
  type Case = {
    name: string;
    signedIn: boolean;
    runtime: Record<string, boolean>;
    codex: Record<string, unknown>;
    keys?: unknown[];
    groups?: unknown[];
    enabled: Record<string, boolean>;
    createKey: boolean;
  };
  const cases: Case[] = [
    {
      name: 'signed out on a bare machine',
      signedIn: false,
      runtime: { desktopInstalled: false, cliInstalled: false },
      codex: {},
      enabled: {
        一键配置: false,
        '启动 Codex': false,
        恢复原配置: false,
        一键安装命令行版: true,
        启动命令行版: false,
        刷新: false,
        安装官方应用: true,
        个人密钥: false,
      },
      createKey: false,
    },
    {
      name: 'desktop app installed but Codex not configured',
      signedIn: true,
      runtime: { desktopInstalled: true, cliInstalled: true },
      codex: { configured: false, canRestore: true },
      enabled: {
        一键配置: true,
        '启动 Codex': false,
        恢复原配置: true,
        更新命令行版: true,
        启动命令行版: false,
        刷新: true,
        个人密钥: true,
      },
      createKey: false,
    },
    {
      name: 'everything installed and configured',
      signedIn: true,
      runtime: { desktopInstalled: true, cliInstalled: true },
      codex: { configured: true, canRestore: true },
      enabled: { 一键配置: true, '启动 Codex': true, 恢复原配置: true, 更新命令行版: true, 启动命令行版: true },
      createKey: false,
    },
    {
      name: 'configured, only the command-line tool',
      signedIn: true,
      runtime: { desktopInstalled: false, cliInstalled: true },
      codex: { configured: true, canRestore: false },
      enabled: { '启动 Codex': false, 恢复原配置: false, 启动命令行版: true },
      createKey: false,
    },
    {
      name: 'signed in without a usable key',
      signedIn: true,
      runtime: { desktopInstalled: false, cliInstalled: false },
      codex: {},
      keys: [key(3, '云栈公开', { platform: 'anthropic' }), key(4, '云栈公开', { status: 'inactive' })],
      groups: [{ id: 5, name: 'g5' }],
      enabled: { 一键配置: false, 创建助手密钥: true, 个人密钥: true },
      createKey: true,
    },
    {
      name: 'signed in without a usable key or group',
      signedIn: true,
      runtime: { desktopInstalled: false, cliInstalled: false },
      codex: {},
      keys: [],
      groups: [],
      enabled: { 一键配置: false },
      createKey: false,
    },
  ];

  it.each(cases)('$name', async (c) => {
    const runtime = { platform: 'linux', ...c.runtime };
    const answers = c.signedIn
      ? signedIn({ keys: [{ ok: { items: c.keys ?? [key(7, '云栈公开')] } }], groups: [{ ok: c.groups ?? [] }] })
      : signedOut();
    const view = await h.open({ bridge: { ...answers, status: [{ ok: codex(c.codex) }], runtime: [{ ok: runtime }] } });
    const { page } = view;
    await view.idle();
    await page.waitForFunction(() => document.querySelector('.ts-platform')?.textContent === 'Linux');
    for (const [name, enabled] of Object.entries(c.enabled)) {
      const control = name === '个人密钥' ? page.getByLabel('个人密钥') : view.button(name);
      expect([name, await control.isEnabled()]).toEqual([name, enabled]);
    }
    expect(await page.locator('.ts-create-key').count()).toBe(c.createKey ? 1 : 0);
    const chip = await page.locator('.ts-panel-title .ts-chip').textContent();
    expect(chip).toBe(c.runtime.desktopInstalled ? '已安装' : '安装待确认');
    const done = await page.locator('.ts-step').evaluateAll((steps) => steps.map((s) => s.classList.contains('done')));
    expect(done).toEqual([
      c.signedIn,
      c.runtime.desktopInstalled || c.runtime.cliInstalled,
      c.codex.configured === true,
    ]);
  });

  it('disables every action while an operation runs, and a second click does nothing', async () => {
    const view = await h.open({
      bridge: signedIn({
        runtime: [{ ok: { platform: 'linux', desktopInstalled: true, cliInstalled: true } }],
        status: [{ ok: codex({ configured: true, canRestore: true }) }],
      }),
    });
    const { page } = view;
    await view.idle();
    await view.button('启动 Codex').click();
    await view.call('launch');
    expect(await page.locator('.ts-busy').textContent()).toBe('正在启动…');
    for (const name of [
      '一键配置',
      '启动 Codex',
      '恢复原配置',
      '更新命令行版',
      '启动命令行版',
      '刷新',
      '安装官方应用',
      '继续配置',
    ]) {
      expect([name, await view.button(name).isDisabled()]).toEqual([name, true]);
    }
    await page.evaluate(() => (document.querySelector('.ts-connect-actions .ts-button') as HTMLButtonElement).click());
    expect(await view.commands()).toEqual(['status', 'runtime', 'resume', 'keys', 'status', 'launch']);
  });

  it('configures with force only after the question about a changed file is accepted', async () => {
    const view = await h.open({ bridge: signedIn({ status: [{ ok: codex({ conflict: true, canRestore: true }) }] }) });
    const { page } = view;
    await view.idle();
    expect(await page.locator('.ts-connect > .ts-warning').textContent()).toContain('Codex配置被手动或其他程序改过。');
    const questions: string[] = [];
    page.once('dialog', (d) => {
      questions.push(d.message());
      void d.dismiss();
    });
    await view.button('一键配置').click();
    await view.drained();
    expect(await view.commands()).not.toContain('apply');
    expect(questions).toEqual([
      'Codex配置被手动或其他程序改过。继续会先把当前配置另存一份备份，再写入云栈配置（含生图支持）。继续吗？',
    ]);

    page.once('dialog', (d) => void d.accept());
    await view.script('apply', { ok: codex({ configured: true, canRestore: true }) });
    await view.button('一键配置').click();
    await view.idle();
    expect((await view.call('apply')).json).toBe('{"keyId":7,"proxy":"","force":true}');
    expect(await page.locator('.ts-connect > .ts-warning').count()).toBe(0);
    expect(await page.locator('.ts-stats strong').nth(1).textContent()).toBe('已配置模型在Codex内选择');
  });

  it('selecting the first option disables configuring and shows the key creation again', async () => {
    const view = await h.open({
      bridge: signedIn({
        keys: [{ ok: { items: [] } }, { ok: { items: [key(12, 'g5')] } }],
        groups: [{ ok: [{ id: 5, name: 'g5' }] }],
        create_key: [{ ok: null }],
      }),
    });
    const { page } = view;
    await view.idle();
    await view.button('创建助手密钥').click();
    await view.idle();
    expect((await view.call('create_key')).json).toBe('{"groupId":5,"proxy":""}');
    expect(await view.notice().textContent()).toBe('已为你的账号创建助手专用密钥。');
    expect(await page.getByLabel('个人密钥').inputValue()).toBe('12');
    expect(await page.locator('.ts-create-key').count()).toBe(0);
    await page.getByLabel('个人密钥').selectOption('0');
    expect(await view.button('一键配置').isDisabled()).toBe(true);
    expect(await page.locator('.ts-create-key').count()).toBe(1);
  });
});

describe('outside texts stay plain text', () => {
  it('shows markup in names, notices, release notes and paths literally', async () => {
    const evil = '<img src=x onerror="window.__pwned=1"><b>粗</b>';
    const view = await h.open({
      bridge: signedIn({
        resume: [{ ok: { user: { ...user, username: evil }, remembered: true, warning: evil, proxy: '' } }],
        status: [{ ok: codex({ path: evil }) }],
        check_update: [
          { ok: { currentVersion: '0.1.8', available: true, version: '0.2.0', notes: `  ${evil}\n  第二行  ` } },
        ],
      }),
    });
    const { page } = view;
    await view.idle();
    expect(await view.notice().locator('span').textContent()).toBe(evil);
    expect(await page.locator('.ts-user > span').nth(1).textContent()).toBe(evil);
    expect(await page.locator('.ts-connect .ts-fine-print span').textContent()).toBe(evil);
    expect(await page.locator('.ts-connect .ts-fine-print span').getAttribute('title')).toBe(evil);
    await view.button('检查更新').click();
    await view.idle();
    expect(await page.locator('.ts-update-notes p').textContent()).toBe(`${evil}\n  第二行`);
    expect(await page.locator('#root img').count()).toBe(0);
    expect(await page.locator('#root b', { hasText: '粗' }).count()).toBe(0);
    expect(await page.evaluate(() => (window as any).__pwned)).toBeUndefined();
  });
});

describe('wallet, shop, community and network screens', () => {
  it('redeems a code as typed and refreshes the balance on both screens', async () => {
    const view = await h.open({
      bridge: signedIn({ redeem: [{ ok: null }], account: [{ ok: { ...user, balance: 0 } }] }),
    });
    const { page } = view;
    await view.idle();
    await nav(view, '余额与充值');
    const field = page.getByLabel('兑换码');
    await field.fill('   ');
    expect(await view.button('确认兑换').isDisabled()).toBe(true);
    await field.press('Enter');
    expect(await view.commands()).not.toContain('redeem');
    await field.fill(' CODE-1 ');
    await field.press('Enter');
    await view.idle();
    expect((await view.call('redeem')).json).toBe('{"code":" CODE-1 ","proxy":""}');
    expect(await field.inputValue()).toBe('');
    expect(await page.locator('.ts-balance h2').textContent()).toBe('0.00');
    expect(await view.notice().textContent()).toBe('兑换成功，额度已按服务端结果刷新。');
    await nav(view, '开始使用');
    expect(await page.locator('.ts-stats strong').first().textContent()).toBe('0.00 后台额度');
  });

  it('signed out, the wallet asks for a sign-in and the shop opens after it', async () => {
    const view = await h.open({ bridge: signedOut() });
    const { page } = view;
    await view.idle();
    await nav(view, '余额与充值');
    expect(await page.getByLabel('兑换码').isDisabled()).toBe(true);
    expect(await page.locator('.ts-balance h2').textContent()).toBe('—');
    await view.button('登录查看').click();
    expect(await page.getByRole('dialog').locator('p').first().textContent()).toBe(
      '使用你的云栈账号登录，内置商城与社区沿用同一个身份。',
    );
    await page.keyboard.press('Escape');
    await view.button('打开商城').click();
    expect(await page.getByRole('dialog').locator('p').first().textContent()).toBe(
      '登录后自动进入商城，内置商城与社区无需重复输入密码。',
    );
    await page.keyboard.press('Escape');
    await nav(view, '社区与教学');
    expect(await page.locator('.ts-fine-print').textContent()).toBe('进入商城或论坛前登录一次，登录后会自动继续打开。');
    await view.script('commerce', { fail: '网站窗口暂不可用' });
    await view.button('打开教学中心').click();
    await view.idle();
    expect((await view.call('commerce')).json).toBe('{"kind":"learn","proxy":""}');
    expect(await view.notice().textContent()).toBe('网站窗口暂不可用');
    await nav(view, '连接诊断');
    await page.getByText('登录遇到验证或提示没有权限怎么办？').click();
    await view.button('打开个人中心').click();
    expect(await page.getByRole('dialog').locator('p').first().textContent()).toBe(
      '登录后自动进入账号后台，内置商城与社区无需重复输入密码。',
    );
    await page.keyboard.press('Escape');
    await view.script('open', { ok: null });
    await view.button('在浏览器核对账号').click();
    await view.idle();
    expect((await view.call('open')).json).toBe('{"kind":"account"}');
    expect(await view.notice().count()).toBe(0);
  });

  it('checks the connection with the proxy typed, and the home figure follows', async () => {
    const view = await h.open({
      bridge: signedOut({
        diagnose: [
          {
            ok: [
              { service: '中转服务', ok: true, latencyMs: 0, detail: 'HTTP 200' },
              { service: '云栈商城', ok: false, latencyMs: 3000, detail: '连接超时' },
            ],
          },
          {
            ok: [
              { service: '中转服务', ok: true, latencyMs: 20, detail: 'HTTP 200' },
              { service: '云栈商城', ok: true, latencyMs: 31, detail: 'HTTP 204' },
            ],
          },
        ],
      }),
    });
    const { page } = view;
    await view.idle();
    await nav(view, '连接诊断');
    expect(await page.locator('.ts-empty p').textContent()).toBe('还没有连接检测结果');
    await page.getByLabel('代理地址').fill(' socks5://127.0.0.1:1080 ');
    await view.button('检测连接').click();
    await view.idle();
    expect((await view.call('diagnose')).json).toBe('{"proxy":" socks5://127.0.0.1:1080 "}');
    const rows = page.locator('.ts-diagnostics > div');
    expect(await rows.allTextContents()).toEqual(['中转服务HTTP 2000 ms', '云栈商城连接超时未连接']);
    expect(await rows.nth(1).locator('.ts-status-dot').getAttribute('class')).toBe('ts-status-dot bad');
    await nav(view, '开始使用');
    expect(await page.locator('.ts-stats strong').nth(2).textContent()).toBe('需要检查以本机实测为准');
    await view.button('前往连接诊断').click();
    await view.button('检测连接').click();
    await view.idle();
    await view.button('开始使用').click();
    expect(await page.locator('.ts-stats strong').nth(2).textContent()).toBe('连接正常以本机实测为准');
  });
});

describe('update dialog', () => {
  it('checks, shows the notes, installs after the question and then stays locked', async () => {
    const view = await h.open({
      bridge: signedOut({
        check_update: [{ ok: { currentVersion: '0.1.8', available: true, version: '0.2.0', notes: '   ' } }],
        install_update: [{ fail: '更新签名无效' }, { ok: null }],
      }),
    });
    const { page } = view;
    await view.idle();
    await openLoginFromTopBar(view);
    expect(await view.button('检查更新').isDisabled()).toBe(true);
    await page.keyboard.press('Escape');

    await view.button('检查更新').click();
    await view.idle();
    const dialog = page.locator('.ts-update-modal');
    expect(await dialog.getAttribute('aria-labelledby')).toBe('ts-update-title');
    expect(await page.evaluate(() => document.activeElement?.classList.contains('ts-update-modal'))).toBe(true);
    expect(await dialog.locator('.ts-update-result h3').textContent()).toBe('发现新版 0.2.0');
    expect(await dialog.locator('.ts-update-notes p').textContent()).toBe('这次更新未提供详细说明。');
    const questions: string[] = [];
    page.on('dialog', (d) => {
      questions.push(d.message());
      void d.accept();
    });
    await view.button('下载并更新').click();
    await view.idle();
    expect(await dialog.locator('p.ts-warning[role=alert]').textContent()).toBe('更新安装未完成：更新签名无效');
    expect(await view.notice().count()).toBe(0);
    await view.button('下载并更新').click();
    await view.idle();
    expect(questions).toEqual(Array(2).fill('下载并更新到 0.2.0？更新会关闭青禾云栈助手，请先保存正在进行的工作。'));
    expect(await dialog.locator('.ts-update-status').textContent()).toBe('更新安装已启动，助手即将关闭。');
    expect(await view.button('重新检查').isDisabled()).toBe(true);
    expect(await view.button('下载并更新').isDisabled()).toBe(true);
    await page.keyboard.press('Escape');
    expect(await dialog.count()).toBe(0);
  });

  it('shows the check in progress and an up-to-date answer with its version', async () => {
    const view = await h.open({ bridge: signedOut() });
    const { page } = view;
    await view.idle();
    await view.button('检查更新').click();
    const check = await view.call('check_update');
    const dialog = page.locator('.ts-update-modal');
    expect(await dialog.locator('.ts-update-status').textContent()).toBe('正在检查更新…');
    expect(await dialog.locator('p').first().textContent()).toBe('当前版本 0.1.8');
    expect(await page.locator('.ts-busy').textContent()).toBe('正在检查更新…');
    await page.keyboard.press('Escape');
    expect(await dialog.count()).toBe(1);
    await view.settle(check.id, { ok: { currentVersion: '0.1.9', available: false, version: null, notes: null } });
    await view.idle();
    expect(await dialog.locator('p').first().textContent()).toBe('当前版本 0.1.9');
    expect(await dialog.locator('.ts-update-result h3').textContent()).toBe('当前已是最新版本');
    expect(await view.button('下载并更新').count()).toBe(0);
  });
});
