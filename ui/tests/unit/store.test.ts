import { describe, expect, it } from 'vitest';
import { decodeAccount } from '../../src/answers';
import { balanceText, isUsableKey, type Store } from '../../src/store';
import { codex, key, user } from '../fixtures';
import { flush, makeStore } from './fake';

const LOST = '登录已失效，请重新登录';

describe('values shown', () => {
  it.each([
    [12.5, '12.50'],
    [0, '0.00'],
    [3, '3.00'],
    ['12', '—'],
    [null, '—'],
    [Number.NaN, '—'],
    [Number.POSITIVE_INFINITY, '—'],
  ])('balance %s reads %s', (balance, text) => {
    expect(balanceText(decodeAccount({ balance }))).toBe(text);
  });

  it('balance without a user reads a dash', () => {
    expect(balanceText(null)).toBe('—');
  });

  it.each([
    [{ status: 'active', platform: 'openai' }, true],
    [{ status: 'active', platform: '' }, true],
    [{ status: 'active', platform: null }, true],
    [{ status: 'active' }, true],
    [{ status: 'active', platform: 'anthropic' }, false],
    [{ status: 'inactive', platform: 'openai' }, false],
  ])('key %j usable: %s', (record, usable) => {
    expect(isUsableKey({ id: 1, ...record })).toBe(usable);
  });
});

describe('operation runner', () => {
  it('drops an action started while another runs, keeping the first label', async () => {
    const { bridge, store } = makeStore();
    void store.diagnose();
    void store.launchDesktop();
    expect(store.state.busyLabel).toBe('正在检测连接');
    expect(bridge.names()).toEqual(['diagnose']);
    bridge.pending('diagnose').resolve([]);
    await flush();
    expect(store.state.busyLabel).toBe('');
    expect(store.busyFlag).toBe(false);
  });

  it('clears the notice when an operation starts and shows a failure as an error', async () => {
    const { bridge, store } = makeStore();
    store.showSuccess('旧提示');
    bridge.script('launch', { fail: '未找到官方桌面应用，请先安装' });
    const run = store.launchDesktop();
    expect(store.state.notice).toBeNull();
    await run;
    expect(store.state.notice).toEqual({ text: '未找到官方桌面应用，请先安装', error: true });
  });

  it.each([
    [false, null],
    [true, { text: LOST, error: true }],
  ])('a lost sign-in clears the account view (sign-in dialog open: %s)', async (dialogOpen, notice) => {
    const { bridge, store } = makeStore();
    store.set({
      session: {
        user,
        keys: [key(1, '云栈公开')],
        selectedKeyId: 1,
        groups: [{ id: 2, name: 'g' }],
        selectedGroupId: 2,
        pendingSite: 'orders',
      },
      forms: { redeemCode: 'CODE', proxy: 'http://p', email: 'a@b.c' },
      dialogs: { loginOpen: dialogOpen },
    });
    const epoch = store.accountEpoch;
    bridge.script('diagnose', { fail: LOST });
    await store.diagnose();
    expect(store.state).toMatchObject({
      session: { user: null, keys: [], groups: [], selectedKeyId: 0, selectedGroupId: 0, pendingSite: null },
      forms: { redeemCode: '', proxy: 'http://p', email: 'a@b.c' },
      notice,
      resumeNotice: { message: LOST, retryable: false, remembered: false },
    });
    expect(store.accountEpoch).toBe(epoch + 1);
  });
});

describe('start-up', () => {
  it('calls status, runtime and resume in this order without waiting, and is busy until the resume ends', async () => {
    const { bridge, store } = makeStore();
    store.set({ startupResume: true });
    const view = { alive: true };
    void store.startup(view);
    expect(bridge.names()).toEqual(['status', 'runtime', 'resume']);
    expect(bridge.pending('resume').json).toBe('{}');
    expect(store.isBusy).toBe(true);
    void store.diagnose();
    expect(bridge.names()).not.toContain('diagnose');
    bridge.pending('resume').resolve({ remembered: false });
    await flush();
    expect(store.isBusy).toBe(false);
    expect(store.state.resumeNotice).toBeNull();
    expect(store.state.codex.status).toBeNull();
    bridge.pending('status').resolve(codex({ configured: true }));
    await flush();
    expect(store.state.codex.status).toBeNull(); // waits for runtime too
    bridge.pending('runtime').reject('无法检测本机环境');
    await flush();
    expect(store.state.codex.status?.configured).toBe(true);
    expect(store.state.codex.runtime).toBeNull();
    expect(store.state.notice).toBeNull();
  });

  it('shows a status failure as an error notice, without the lost-sign-in rule', async () => {
    const { bridge, store } = makeStore();
    bridge.script('status', { fail: '登录已失效，奇怪的状态' }).script('runtime', { ok: { platform: 'linux' } });
    bridge.script('resume', { ok: { remembered: false } });
    await store.startup({ alive: true });
    await flush();
    expect(store.state.notice).toEqual({ text: '登录已失效，奇怪的状态', error: true });
    expect(store.state.resumeNotice).toBeNull();
    expect(store.state.codex.runtime).toEqual({ platform: 'linux' });
  });

  it('drops answers after the view has gone, and a second start-up waits for the same resume', async () => {
    const { bridge, store } = makeStore();
    const first = { alive: true };
    void store.startup(first);
    first.alive = false;
    const second = { alive: true };
    void store.startup(second);
    expect(bridge.names().filter((n) => n === 'resume')).toHaveLength(1);
    bridge.calls.filter((c) => c.command === 'tessera_status')[0].resolve(codex({ canRestore: true }));
    bridge.calls.filter((c) => c.command === 'tessera_runtime')[0].resolve({ platform: 'windows' });
    bridge.pending('resume').resolve({ remembered: true, offline: true, warning: '存储不可用' });
    await flush();
    // Only the second view's own status and runtime apply; they are still pending.
    expect(store.state.codex.status).toBeNull();
    expect(store.state.resumeNotice).toEqual({ message: '存储不可用', retryable: true, remembered: true });
  });

  it('a slow start-up status never replaces a newer Codex status', async () => {
    const { bridge, store } = makeStore();
    bridge.script('runtime', { ok: { platform: 'linux' } });
    bridge.script('resume', { ok: { remembered: true, user, proxy: '' } });
    bridge.script('keys', { ok: { items: [key(4, '云栈公开')] } });
    void store.startup({ alive: true });
    await flush();
    // the automatic configuration asks for the status on its own
    const statusCalls = bridge.calls.filter((c) => c.command === 'tessera_status');
    expect(statusCalls).toHaveLength(2);
    statusCalls[1].resolve(codex({ configured: true }));
    await flush();
    statusCalls[0].resolve(codex({ configured: false }));
    await flush();
    expect(store.state.codex.status?.configured).toBe(true);
  });

  it.each([
    ['a failed call', { fail: '网络不可用' }, '自动登录未完成：网络不可用'],
    ['an answer without remembered', { ok: { user } }, `自动登录未完成：自动登录返回信息不完整，请重试或重新登录。`],
    ['a null answer', { ok: null }, `自动登录未完成：自动登录返回信息不完整，请重试或重新登录。`],
  ])('%s leaves a retryable resume notice', async (_name, outcome, message) => {
    const { bridge, store } = makeStore();
    bridge
      .script('status', { ok: codex() })
      .script('runtime', { ok: {} })
      .script('resume', outcome as never);
    await store.startup({ alive: true });
    await flush();
    expect(store.state.resumeNotice).toEqual({ message, retryable: true, remembered: false });
    expect(store.state.session.user).toBeNull();
    expect(store.state.startupResume).toBe(false);
  });
});

describe('applying a resume answer', () => {
  const cases: [string, Record<string, unknown>, Record<string, unknown>][] = [
    [
      'nothing remembered',
      { remembered: false },
      { session: { user: null }, resumeNotice: null, forms: { proxy: 'mine' } },
    ],
    [
      'signed in with the remembered proxy',
      { user, remembered: true, warning: null, proxy: 'socks5://h:1' },
      { session: { user }, resumeNotice: null, forms: { proxy: 'socks5://h:1' }, notice: null },
    ],
    [
      'a user while offline',
      { user, remembered: true, offline: true, warning: '', proxy: '' },
      {
        session: { user: null },
        forms: { proxy: '' },
        resumeNotice: {
          message: '暂时无法连接云栈，已保留登录记录。可检查网络后重试自动登录，或重新登录。',
          retryable: true,
          remembered: true,
        },
      },
    ],
    [
      'lost sign-in',
      { remembered: false, warning: LOST, proxy: 'http://q' },
      {
        session: { user: null },
        forms: { proxy: 'http://q' },
        resumeNotice: { message: LOST, retryable: false, remembered: false },
      },
    ],
    [
      'remembered without a user',
      { remembered: true },
      {
        session: { user: null },
        resumeNotice: { message: '暂时无法恢复已保存的登录，请重试或重新登录。', retryable: true, remembered: true },
      },
    ],
    ['a null proxy keeps the field', { remembered: false, proxy: null }, { forms: { proxy: 'mine' } }],
  ];

  it.each(cases)('%s', async (_name, answer, expected) => {
    const { bridge, store } = makeStore();
    store.set({ forms: { proxy: 'mine' }, resumeNotice: { message: 'old', retryable: true, remembered: false } });
    bridge.script('resume', { ok: answer }).script('keys', { ok: { items: [key(1, null)] } });
    bridge.script('status', { ok: codex() });
    await store.retryResume();
    expect(bridge.pending('resume').json).toBe('{"proxy":"mine"}');
    expect(store.state).toMatchObject(expected);
  });

  it('loads the keys with the handed-back proxy and shows a warning of a signed-in resume', async () => {
    const { bridge, store } = makeStore();
    bridge.script('resume', { ok: { user, remembered: true, warning: '注意', proxy: 'http://r' } });
    bridge.script('keys', { ok: { items: [key(1, null)] } }).script('status', { ok: codex() });
    await store.retryResume();
    expect(bridge.pending('keys').json).toBe('{"proxy":"http://r"}');
    expect(store.state.notice).toEqual({ text: '注意', error: true });
    expect(store.state.session.selectedKeyId).toBe(1);
  });

  it('a failed key-list load shows the error and skips the automatic configuration', async () => {
    const { bridge, store } = makeStore();
    bridge
      .script('resume', { ok: { user, remembered: true, proxy: '' } })
      .script('keys', { fail: '密钥列表格式不兼容' });
    await store.retryResume();
    expect(store.state.notice).toEqual({ text: '密钥列表格式不兼容', error: true });
    expect(store.state.session.user).toEqual(user);
    expect(bridge.names()).not.toContain('status');
  });

  it('a failed retry keeps the remembered choice of the notice shown until then', async () => {
    const { bridge, store } = makeStore();
    store.set({ resumeNotice: { message: 'x', retryable: true, remembered: true } });
    bridge.script('resume', { fail: '续期请求已取消' });
    await store.retryResume();
    expect(store.state.resumeNotice).toEqual({
      message: '自动登录未完成：续期请求已取消',
      retryable: true,
      remembered: true,
    });
    expect(store.state.notice).toBeNull();
  });
});

describe('sign-in', () => {
  it('asks for the code, then finishes with it, emptying password and code after every attempt', async () => {
    const { bridge, store } = makeStore();
    store.set({ dialogs: { loginOpen: true }, forms: { email: 'a@b.c', password: 'pw', remember: false, proxy: 'p' } });
    bridge.script('login', { ok: { requires2fa: true } });
    await store.signIn();
    expect(bridge.pending('login').json).toBe('{"email":"a@b.c","password":"pw","proxy":"p","remember":false}');
    expect(store.state).toMatchObject({
      dialogs: { twoFactor: true, loginOpen: true },
      forms: { password: '', email: 'a@b.c' },
    });

    store.set({ forms: { code: '12345' } });
    bridge.script('login_2fa', { fail: '账号密码或验证码不正确，请核对后重试' });
    await store.signIn();
    expect(bridge.pending('login_2fa').json).toBe('{"code":"12345","proxy":"p","remember":false}');
    expect(store.state).toMatchObject({
      dialogs: { twoFactor: true },
      forms: { code: '' },
      notice: { text: '账号密码或验证码不正确，请核对后重试', error: true },
    });

    store.set({ forms: { code: '123456' } });
    bridge.script('login_2fa', { ok: { requires2fa: false, user, remember: false, warning: null } });
    bridge.script('keys', { ok: { items: [key(5, '云栈公开')] } }).script('status', { ok: codex() });
    const epoch = store.accountEpoch;
    await store.signIn();
    expect(store.state).toMatchObject({
      session: { user, selectedKeyId: 5 },
      dialogs: { loginOpen: false, twoFactor: false },
    });
    expect(store.state.notice).toEqual({ text: '登录成功，内置商城与社区使用当前云栈账号。', error: false });
    expect(store.accountEpoch).toBe(epoch + 1);
  });

  it.each([
    ['no second step is pending any more', '请重新输入账号密码', false, 'login'],
    ['a wrong code', '账号密码或验证码不正确，请核对后重试', true, 'login_2fa'],
    ['a cancelled sign-in', '登录请求已取消', true, 'login_2fa'],
  ])('a failed second step (%s) leaves the dialog where the next press goes on', async (_name, text, kept, next) => {
    const { bridge, store } = makeStore();
    store.set({ dialogs: { loginOpen: true }, forms: { email: 'a@b.c', password: 'pw', proxy: 'p' } });
    bridge.script('login', { ok: { requires2fa: true } });
    await store.signIn();
    store.set({ forms: { code: '246810' } });
    bridge.script('login_2fa', { fail: text });
    await store.signIn();
    expect(store.state).toMatchObject({
      dialogs: { loginOpen: true, twoFactor: kept },
      forms: { email: 'a@b.c', password: '', code: '' },
      notice: { text, error: true },
    });

    store.set({ forms: { password: 'pw2', code: '135790' } });
    void store.signIn();
    expect(bridge.names()).toEqual(['login', 'login_2fa', next]);
  });

  it.each([
    ['no user', { requires2fa: false }, '登录返回缺少账号资料，请重试'],
    ['null', null, '登录返回缺少账号资料，请重试'],
  ])('an answer with %s fails', async (_name, answer, message) => {
    const { bridge, store } = makeStore();
    store.set({ dialogs: { loginOpen: true }, forms: { email: 'a@b.c', password: 'pw' } });
    bridge.script('login', { ok: answer });
    await store.signIn();
    expect(store.state).toMatchObject({
      session: { user: null },
      dialogs: { loginOpen: true },
      notice: { text: message, error: true },
    });
  });

  it('shows a warning as an error notice', async () => {
    const { bridge, store } = makeStore();
    bridge.script('login', {
      ok: { requires2fa: false, user, remember: true, warning: '本次登录可用，但未能记住登录；请检查系统安全存储。x' },
    });
    bridge
      .script('keys', { ok: { items: [] } })
      .script('groups', { ok: [] })
      .script('status', { ok: codex() });
    await store.signIn();
    expect(store.state.notice).toEqual({ text: '本次登录可用，但未能记住登录；请检查系统安全存储。x', error: true });
  });

  it('opens a pending site beside the key-list load, then configures automatically', async () => {
    const { bridge, store } = makeStore();
    store.openSite('orders');
    expect(store.state).toMatchObject({ dialogs: { loginOpen: true }, session: { pendingSite: 'orders' } });
    expect(bridge.calls).toHaveLength(0);
    bridge.script('login', { ok: { requires2fa: false, user, remember: true, warning: null } });
    const run = store.signIn();
    await flush();
    expect(bridge.names()).toEqual(['login', 'keys', 'commerce']);
    expect(bridge.pending('commerce').json).toBe('{"kind":"orders","proxy":""}');
    expect(store.state.session.pendingSite).toBeNull();
    bridge.pending('commerce').resolve(null);
    bridge.pending('keys').resolve({ items: [key(2, 'other')] });
    bridge.script('status', { ok: codex({ autoEligible: false }) });
    await run;
    expect(bridge.names()).toEqual(['login', 'keys', 'commerce', 'status']);
    expect(store.state.session.selectedKeyId).toBe(2);
  });

  it('a failed site opening fails the sign-in and skips the automatic configuration', async () => {
    const { bridge, store } = makeStore();
    store.openSite('forum');
    bridge.script('login', { ok: { requires2fa: false, user, remember: true, warning: null } });
    bridge.script('commerce', { fail: '网站窗口暂不可用' }).script('keys', { ok: { items: [key(1, null)] } });
    await store.signIn();
    expect(store.state.notice).toEqual({ text: '网站窗口暂不可用', error: true });
    expect(bridge.names()).not.toContain('status');
    expect(store.state.session.user).toEqual(user);
  });

  it('drops a late key list of an account that was lost and replaced meanwhile', async () => {
    const { bridge, store } = makeStore();
    store.openSite('shop');
    bridge.script('login', { ok: { requires2fa: false, user, remember: true, warning: null } });
    bridge.script('commerce', { fail: LOST });
    const first = store.signIn();
    await first;
    expect(store.state.session.user).toBeNull();
    expect(store.state.resumeNotice?.message).toBe(LOST);
    const lateKeys = bridge.pending('keys');

    // a second sign-in of another account
    const bob = { ...user, id: 2, username: 'bob' };
    bridge.script('login', { ok: { requires2fa: false, user: bob, remember: true, warning: null } });
    bridge.script('keys', { ok: { items: [key(9, '云栈公开')] } }).script('status', { ok: codex() });
    await store.signIn();
    expect(store.state.session.selectedKeyId).toBe(9);

    lateKeys.resolve({ items: [key(1, '云栈公开')] });
    await flush();
    expect(store.state.session.keys.map((k) => k.id)).toEqual([9]);
    expect(store.state.session.selectedKeyId).toBe(9);
    expect(store.state.session.user).toEqual(bob);
  });

  it('closing the dialog forgets the pending site and leaves the second-factor step', () => {
    const { store } = makeStore();
    store.openSite('account');
    store.set({ dialogs: { twoFactor: true }, forms: { code: '12', password: 'x' } });
    store.closeLogin();
    expect(store.state).toMatchObject({
      dialogs: { loginOpen: false, twoFactor: false },
      session: { pendingSite: null },
      forms: { code: '', password: '' },
    });
  });

  it('opens a site that needs no user at once', async () => {
    const { bridge, store } = makeStore();
    bridge.script('commerce', { ok: null });
    await store.openSite('learn');
    expect(bridge.pending('commerce').json).toBe('{"kind":"learn","proxy":""}');
    expect(store.state.dialogs.loginOpen).toBe(false);
    expect(store.state.notice).toBeNull();
  });
});

describe('key-list load', () => {
  const cases: [string, unknown[], number, number, unknown[] | null, number][] = [
    ['keeps the current usable key', [key(1, '云栈公开'), key(2, 'x')], 2, 2, null, 0],
    ['prefers the preferred group', [key(1, 'x'), key(2, '云栈公开')], 0, 2, null, 0],
    [
      'falls back to the first usable key',
      [key(1, 'x', { status: 'inactive' }), key(2, 'y'), key(3, 'z')],
      7,
      2,
      null,
      0,
    ],
    [
      'loads groups without a usable key',
      [key(1, '云栈公开', { platform: 'gemini' })],
      1,
      0,
      [
        { id: 4, name: 'a' },
        { id: 5, name: '云栈公开' },
      ],
      5,
    ],
    [
      'selects the first group otherwise',
      [],
      0,
      0,
      [
        { id: 4, name: 'a' },
        { id: 6, name: 'b' },
      ],
      4,
    ],
    ['selects no group when there is none', [], 0, 0, [], 0],
  ];

  it.each(cases)('%s', async (_name, items, current, keyId, groups, groupId) => {
    const { bridge, store } = makeStore();
    store.set({ session: { user, selectedKeyId: current, groups: [{ id: 99, name: 'old' }], selectedGroupId: 99 } });
    bridge.script('keys', { ok: { items } }).script('groups', { ok: groups });
    await store.loadKeys('px');
    expect(store.state.session.selectedKeyId).toBe(keyId);
    expect(bridge.names().includes('groups')).toBe(groups !== null);
    if (groups !== null) {
      expect(bridge.pending('groups').json).toBe('{"proxy":"px"}');
      expect(store.state.session.groups).toEqual(groups);
      expect(store.state.session.selectedGroupId).toBe(groupId);
    } else {
      expect(store.state.session.selectedGroupId).toBe(99);
    }
  });
});

describe('automatic configuration', () => {
  async function signIn(setup: (bridge: ReturnType<typeof makeStore>['bridge']) => void) {
    const made = makeStore();
    made.bridge.script('login', { ok: { requires2fa: false, user, remember: true, warning: null } });
    setup(made.bridge);
    await made.store.signIn();
    return made;
  }

  it('only refreshes the Codex status when not eligible', async () => {
    const { bridge, store } = await signIn((b) => {
      b.script('keys', { ok: { items: [key(1, '云栈公开')] } }).script('status', { ok: codex({ canRestore: true }) });
    });
    expect(bridge.names()).toEqual(['login', 'keys', 'status']);
    expect(store.state.codex.status?.canRestore).toBe(true);
    expect(store.state.notice?.text).toBe('登录成功，内置商城与社区使用当前云栈账号。');
  });

  it('applies with an active key of the preferred group, ignoring its platform', async () => {
    const items = [key(1, 'x'), key(3, '云栈公开', { platform: 'anthropic' })];
    const { bridge, store } = await signIn((b) => {
      b.script('keys', { ok: { items } }).script('status', { ok: codex({ autoEligible: true }) });
      b.script('apply', { ok: codex({ configured: true }) });
    });
    expect(bridge.names()).toEqual(['login', 'keys', 'status', 'keys', 'apply']);
    expect(bridge.pending('apply').json).toBe('{"keyId":3,"proxy":"","auto":true}');
    expect(store.state.session.selectedKeyId).toBe(3);
    expect(store.state.notice).toEqual({
      text: '已自动为你配置 Codex（含生图），Codex 改用云栈密钥登录，原配置和原登录已备份。请完全退出 Codex 后重新打开，并新建对话。',
      error: false,
    });
  });

  it('creates a key in the preferred group when there is none', async () => {
    const { bridge, store } = await signIn((b) => {
      b.script('keys', { ok: { items: [] } }, { ok: { items: [] } }, { ok: { items: [key(8, '云栈公开')] } });
      b.script('groups', {
        ok: [
          { id: 4, name: 'a' },
          { id: 5, name: '云栈公开' },
        ],
      });
      b.script('status', { ok: codex({ autoEligible: true }) }).script('create_key', { ok: null });
      b.script('apply', { ok: codex({ configured: false }) });
    });
    expect(bridge.names()).toEqual([
      'login',
      'keys',
      'groups',
      'status',
      'keys',
      'groups',
      'create_key',
      'keys',
      'apply',
    ]);
    expect(bridge.pending('create_key').json).toBe('{"groupId":5,"proxy":""}');
    expect(store.state.session.selectedKeyId).toBe(8);
    expect(store.state.codex.status?.configured).toBe(false);
    expect(store.state.notice?.text).toBe('登录成功，内置商城与社区使用当前云栈账号。');
  });

  it('stops without creating a key when no preferred group exists', async () => {
    const { bridge, store } = await signIn((b) => {
      b.script('keys', { ok: { items: [] } }).script('groups', { ok: [{ id: 4, name: 'a' }] });
      b.script('status', { ok: codex({ autoEligible: true }) });
    });
    expect(bridge.names()).not.toContain('create_key');
    expect(store.state.notice).toEqual({ text: '登录成功，内置商城与社区使用当前云栈账号。', error: false });
  });

  it.each([
    [
      'a failure',
      '模型目录格式不兼容，未修改Codex配置；请联系云栈支持',
      (t: string) => `自动配置未完成：${t}。可点「一键配置」重试。`,
    ],
  ])('shows %s with its lead-in', async (_name, failure, expected) => {
    const { store } = await signIn((b) => {
      b.script('keys', { ok: { items: [key(1, '云栈公开')] } }).script('status', { ok: codex({ autoEligible: true }) });
      b.script('apply', { fail: failure });
    });
    expect(store.state.notice).toEqual({ text: expected(failure), error: true });
    expect(store.state.session.user).toEqual(user);
  });

  it('passes a lost sign-in to the rule instead', async () => {
    const { store } = await signIn((b) => {
      b.script('keys', { ok: { items: [key(1, '云栈公开')] } }, { fail: LOST }).script('status', {
        ok: codex({ autoEligible: true }),
      });
    });
    expect(store.state.session.user).toBeNull();
    expect(store.state.notice).toBeNull();
    expect(store.state.resumeNotice?.message).toBe(LOST);
  });
});

describe('sign-out', () => {
  it.each([
    [
      { warning: null },
      {
        text: '已退出助手，已保存的登录记录已清除。商城与社区窗口已关闭，登录会话已清理。本机Codex配置可在开始使用页面恢复。',
        error: false,
      },
    ],
    [
      { warning: '登录凭据已删除，但自动登录状态未能写入；请检查用户目录权限' },
      { text: '登录凭据已删除，但自动登录状态未能写入；请检查用户目录权限', error: true },
    ],
  ])('answer %j', async (answer, notice) => {
    const { bridge, store } = makeStore();
    store.set({
      session: { user, keys: [key(1, null)], selectedKeyId: 1 },
      resumeNotice: { message: 'm', retryable: false, remembered: true },
    });
    bridge.script('logout', { ok: answer });
    await store.signOut();
    expect(store.state).toMatchObject({
      session: { user: null, keys: [], selectedKeyId: 0 },
      resumeNotice: null,
      notice,
    });
  });

  it('a failure clears the view all the same and offers the clean-up again, without the lost-sign-in rule', async () => {
    const { bridge, store } = makeStore();
    store.set({ session: { user } });
    bridge.script('logout', { fail: '登录已失效；网站窗口未能退出，请关闭助手后重新登录' });
    await store.signOut();
    expect(store.state).toMatchObject({
      session: { user: null },
      notice: null,
      resumeNotice: {
        message: '退出清理未完成：登录已失效；网站窗口未能退出，请关闭助手后重新登录',
        retryable: false,
        remembered: true,
      },
    });
  });
});

describe('home, wallet and network operations', () => {
  it.each([
    [false, [], '{"keyId":7,"proxy":"p"}'],
    [
      true,
      ['Codex配置被手动或其他程序改过。继续会先把当前配置另存一份备份，再写入云栈配置（含生图支持）。继续吗？'],
      '{"keyId":7,"proxy":"p","force":true}',
    ],
  ])('configure (conflict %s)', async (conflict, questions, json) => {
    const made = makeStore();
    made.store.set({ session: { selectedKeyId: 7 }, forms: { proxy: 'p' }, codex: { status: codex({ conflict }) } });
    made.bridge.script('apply', { ok: codex({ configured: true }) });
    await made.store.configure();
    expect(made.questions).toEqual(questions);
    expect(made.bridge.pending('apply').json).toBe(json);
    expect(made.store.state.codex.status?.configured).toBe(true);
    expect(made.store.state.notice).toEqual({
      text: '中转接入已配置（含生图支持），Codex改用云栈密钥登录，原配置和原登录已备份。请完全退出Codex后重新打开，并新建对话。',
      error: false,
    });
  });

  it.each([
    [false, '恢复助手首次配置前的Codex配置和原来的ChatGPT登录？', '{}'],
    [
      true,
      'Codex配置被手动或其他程序改过。继续会先另存当前配置，再恢复到助手首次配置前的状态（含原来的ChatGPT登录）。继续吗？',
      '{"force":true}',
    ],
  ])('restore always asks (conflict %s)', async (conflict, question, json) => {
    const made = makeStore();
    made.store.set({ codex: { status: codex({ conflict, canRestore: true }) } });
    made.bridge.script('restore', { ok: codex() });
    await made.store.restore();
    expect(made.questions).toEqual([question]);
    expect(made.bridge.pending('restore').json).toBe(json);
    expect(made.store.state.notice).toEqual({ text: '已恢复配置前的状态。', error: false });
  });

  it('a declined question sends nothing and keeps the notice', async () => {
    const made = makeStore({ confirm: () => false });
    made.store.set({
      session: { selectedKeyId: 7 },
      codex: { status: codex({ conflict: true }) },
      notice: { text: '旧', error: false },
    });
    await made.store.configure();
    await made.store.restore();
    expect(made.bridge.calls).toHaveLength(0);
    expect(made.store.state.notice).toEqual({ text: '旧', error: false });
  });

  it('installs the command-line tool and reads the runtime again', async () => {
    const { bridge, store } = makeStore();
    bridge
      .script('install', { ok: { version: 'rust-v0.162.1' } })
      .script('runtime', { ok: { platform: 'linux', cliInstalled: true } });
    const run = store.installCli();
    expect(store.state.busyLabel).toBe('正在从官方下载并校验，请稍候…');
    await run;
    expect(store.state.codex.runtime?.cliInstalled).toBe(true);
    expect(store.state.notice?.text).toBe('Codex 命令行版 rust-v0.162.1 已安装，可直接启动。');
  });

  it('creates a key, then lists the keys again', async () => {
    const { bridge, store } = makeStore();
    store.set({ session: { user, selectedGroupId: 5, groups: [{ id: 5, name: '云栈公开' }] } });
    bridge.script('create_key', { ok: null }).script('keys', { ok: { items: [key(11, '云栈公开')] } });
    await store.createKey();
    expect(bridge.pending('create_key').json).toBe('{"groupId":5,"proxy":""}');
    expect(store.state.session.selectedKeyId).toBe(11);
    expect(store.state.notice?.text).toBe('已为你的账号创建助手专用密钥。');
  });

  it('redeems the code as typed, empties it and refreshes the balance', async () => {
    const { bridge, store } = makeStore();
    store.set({ session: { user }, forms: { redeemCode: '  CODE-1 ' } });
    bridge.script('redeem', { ok: null }).script('account', { ok: { ...user, balance: 30 } });
    await store.redeem();
    expect(bridge.pending('redeem').json).toBe('{"code":"  CODE-1 ","proxy":""}');
    expect(store.state.forms.redeemCode).toBe('');
    expect(balanceText(store.state.session.user)).toBe('30.00');
    expect(store.state.notice).toEqual({ text: '兑换成功，额度已按服务端结果刷新。', error: false });
  });

  it('a refused code stays in the field', async () => {
    const { bridge, store } = makeStore();
    store.set({ session: { user }, forms: { redeemCode: 'BAD' } });
    bridge.script('redeem', { fail: '兑换码不存在' });
    await store.redeem();
    expect(store.state.forms.redeemCode).toBe('BAD');
    expect(store.state.notice).toEqual({ text: '兑换码不存在', error: true });
  });

  it('a failed check keeps the previous diagnostics', async () => {
    const { bridge, store } = makeStore();
    const list = [{ service: '中转服务', ok: true, latencyMs: 0, detail: 'HTTP 200' }];
    bridge.script('diagnose', { ok: list }, { fail: '代理地址无效' });
    await store.diagnose();
    expect(store.state.diagnostics).toEqual(list);
    expect(store.state.notice?.text).toBe('连接检测完成。服务可达不代表模型调用已经验证。');
    await store.diagnose();
    expect(store.state.diagnostics).toEqual(list);
    expect(store.state.notice).toEqual({ text: '代理地址无效', error: true });
  });

  it('refreshes the account and the keys', async () => {
    const { bridge, store } = makeStore();
    store.set({ session: { user }, forms: { proxy: 'x' } });
    bridge.script('account', { ok: { ...user, username: 'new' } }).script('keys', { ok: { items: [key(1, null)] } });
    await store.refreshAccount();
    expect(bridge.names()).toEqual(['account', 'keys']);
    expect(store.state.session.user?.username).toBe('new');
    expect(store.state.notice?.text).toBe('账号资料已刷新。');
  });
});

describe('update', () => {
  it.each([
    ['no current version', { available: false }],
    ['an empty current version', { currentVersion: '', available: false }],
    ['available without version', { currentVersion: '0.1.8', available: true, version: null }],
    ['available with empty version', { currentVersion: '0.1.8', available: true, version: '' }],
    ['null', null],
  ])('refuses an answer with %s', async (_name, answer) => {
    const { bridge, store } = makeStore();
    bridge.script('check_update', { ok: answer });
    await store.checkUpdate();
    expect(store.state.dialogs.update).toBeNull();
    expect(store.state.dialogs.updateError).toBe(`检查更新未完成：更新信息不完整，请稍后重新检查。`);
    expect(store.state.notice).toBeNull();
  });

  it('shows a failure inside the dialog only, also a lost sign-in', async () => {
    const { bridge, store } = makeStore();
    store.set({ session: { user }, notice: { text: '旧', error: false } });
    bridge.script('check_update', { fail: LOST });
    await store.checkUpdate();
    expect(store.state).toMatchObject({
      dialogs: { updateOpen: true, updateError: `检查更新未完成：${LOST}` },
      session: { user },
      notice: null,
    });
  });

  it('does not open while busy', () => {
    const { store } = makeStore();
    void store.diagnose();
    store.checkUpdate();
    expect(store.state.dialogs.updateOpen).toBe(false);
  });

  it('installs after the question and keeps the record on failure', async () => {
    const made = makeStore();
    made.bridge.script('check_update', {
      ok: { currentVersion: '0.1.8', available: true, version: '0.2.0', notes: ' n ' },
    });
    await made.store.checkUpdate();
    made.bridge.script('install_update', { fail: '更新签名无效' }, { ok: null });
    await made.store.installUpdate();
    expect(made.questions).toEqual(['下载并更新到 0.2.0？更新会关闭青禾云栈助手，请先保存正在进行的工作。']);
    expect(made.store.state.dialogs.updateError).toBe('更新安装未完成：更新签名无效');
    expect(made.store.state.dialogs.update?.version).toBe('0.2.0');
    await made.store.installUpdate();
    expect(made.store.state).toMatchObject({ dialogs: { updateError: '', updateStarted: true }, notice: null });
  });

  it('a declined question sends nothing', async () => {
    const made = makeStore({ confirm: () => false });
    made.store.set({ dialogs: { update: { currentVersion: '0.1.8', available: true, version: '0.2.0' } } });
    await made.store.installUpdate();
    expect(made.bridge.calls).toHaveLength(0);
  });

  it('a new check resets the record, the error and the started flag', async () => {
    const { bridge, store } = makeStore();
    store.set({
      dialogs: { update: { currentVersion: '0.1.7', available: false }, updateError: 'e', updateStarted: true },
    });
    void store.checkUpdate();
    expect(store.state).toMatchObject({ dialogs: { update: null, updateError: '', updateStarted: false } });
    expect(bridge.pending('check_update').json).toBe('{"proxy":""}');
  });
});

describe('a malformed answer fails its flow like any other failure', () => {
  it('at start-up a Codex status shows as an error notice and a runtime record is left out', async () => {
    const { bridge, store } = makeStore();
    bridge
      .script('status', { ok: null })
      .script('runtime', { ok: 'linux' })
      .script('resume', { ok: { remembered: false } });
    await store.startup({ alive: true });
    await flush();
    expect(store.state.notice).toEqual({ text: 'Codex状态返回信息不完整', error: true });
    expect(store.state.codex).toEqual({ status: null, runtime: null });
  });

  it('the automatic configuration shows it with its lead-in and keeps the sign-in', async () => {
    const { bridge, store } = makeStore();
    bridge.script('login', { ok: { requires2fa: false, user, remember: true, warning: null } });
    bridge.script('keys', { ok: { items: [key(1, '云栈公开')] } }).script('status', { ok: 'configured' });
    await store.signIn();
    expect(store.state.notice).toEqual({
      text: `自动配置未完成：Codex状态返回信息不完整。可点「一键配置」重试。`,
      error: true,
    });
    expect(store.state.session.user).toEqual(user);
  });

  it.each([
    [
      'an account refresh keeps the account shown',
      'account',
      null,
      (s: Store) => s.refreshAccount(),
      '账号资料返回信息不完整',
    ],
    [
      'an install leaves the runtime record as it was',
      'install',
      {},
      (s: Store) => s.installCli(),
      '命令行版安装返回信息不完整',
    ],
  ])('%s', async (_name, command, answer, run, message) => {
    const { bridge, store } = makeStore();
    store.set({ session: { user } });
    bridge.script(command, { ok: answer });
    await run(store);
    expect(store.state.notice).toEqual({ text: message, error: true });
    expect(store.state.session.user).toEqual(user);
    expect(bridge.names()).toEqual([command]);
  });

  it('a sign-out offers the clean-up again', async () => {
    const { bridge, store } = makeStore();
    store.set({ session: { user } });
    bridge.script('logout', { ok: null });
    await store.signOut();
    expect(store.state).toMatchObject({
      session: { user: null },
      notice: null,
      resumeNotice: { message: '退出清理未完成：' + '退出登录返回信息不完整', retryable: false, remembered: true },
    });
  });
});

describe('preview', () => {
  it('is not busy at start and shows the preview error for native work', async () => {
    const { store, bridge } = makeStore({ preview: true });
    expect(store.preview).toBe(true);
    await store.startup({ alive: true });
    await store.diagnose();
    expect(bridge.calls).toHaveLength(0);
    expect(store.state.notice).toEqual({ text: '当前是界面预览，请使用桌面版完成此操作。', error: true });
  });
});
