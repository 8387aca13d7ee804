import { describe, expect, it } from 'vitest';
import { createApi, errorText } from '../../src/api';
import { key, user } from '../fixtures';
import { FakeBridge } from './fake';

describe('command calls', () => {
  const cases: [string, (api: ReturnType<typeof createApi>) => Promise<unknown>, string, string][] = [
    ['status', (a) => a.status(), 'tessera_status', '{}'],
    ['runtime', (a) => a.runtime(), 'tessera_runtime', '{}'],
    ['resume without proxy', (a) => a.resume(), 'tessera_resume', '{}'],
    ['resume with empty proxy', (a) => a.resume(''), 'tessera_resume', '{"proxy":""}'],
    [
      'login',
      (a) => a.login(' a@b.c ', 'pw', ' http://p ', false),
      'tessera_login',
      '{"email":" a@b.c ","password":"pw","proxy":" http://p ","remember":false}',
    ],
    [
      'login2fa',
      (a) => a.login2fa('123456', '', true),
      'tessera_login_2fa',
      '{"code":"123456","proxy":"","remember":true}',
    ],
    ['logout', (a) => a.logout(), 'tessera_logout', '{}'],
    ['account', (a) => a.account('x'), 'tessera_account', '{"proxy":"x"}'],
    ['keys', (a) => a.keys(''), 'tessera_keys', '{"proxy":""}'],
    ['groups', (a) => a.groups(''), 'tessera_groups', '{"proxy":""}'],
    ['createKey', (a) => a.createKey(3, ''), 'tessera_create_key', '{"groupId":3,"proxy":""}'],
    ['apply without force', (a) => a.apply(7, ''), 'tessera_apply', '{"keyId":7,"proxy":""}'],
    ['apply force false', (a) => a.apply(7, '', false), 'tessera_apply', '{"keyId":7,"proxy":""}'],
    ['apply force', (a) => a.apply(7, 'p', true), 'tessera_apply', '{"keyId":7,"proxy":"p","force":true}'],
    ['applyAuto', (a) => a.applyAuto(7, ''), 'tessera_apply', '{"keyId":7,"proxy":"","auto":true}'],
    ['restore', (a) => a.restore(), 'tessera_restore', '{}'],
    ['restore force false', (a) => a.restore(false), 'tessera_restore', '{}'],
    ['restore force', (a) => a.restore(true), 'tessera_restore', '{"force":true}'],
    ['diagnose', (a) => a.diagnose(''), 'tessera_diagnose', '{"proxy":""}'],
    ['redeem', (a) => a.redeem(' C ', ''), 'tessera_redeem', '{"code":" C ","proxy":""}'],
    ['launch', (a) => a.launch(), 'tessera_launch', '{}'],
    ['install', (a) => a.install(''), 'tessera_install', '{"proxy":""}'],
    ['launchCli', (a) => a.launchCli(), 'tessera_launch_cli', '{}'],
    ['checkUpdate', (a) => a.checkUpdate(''), 'tessera_check_update', '{"proxy":""}'],
    ['installUpdate', (a) => a.installUpdate(''), 'tessera_install_update', '{"proxy":""}'],
    ['commerce', (a) => a.commerce('orders', ''), 'tessera_commerce', '{"kind":"orders","proxy":""}'],
    ['open', (a) => a.open('keys'), 'tessera_open', '{"kind":"keys"}'],
  ];

  it.each(cases)('%s sends its exact argument object', async (_name, run, command, json) => {
    const bridge = new FakeBridge();
    bridge.script(command.replace('tessera_', ''), { ok: null });
    // Only the call matters here: null is no usable answer for the commands whose answer the page reads.
    await run(createApi(bridge, () => undefined)).catch(() => undefined);
    expect(bridge.calls).toHaveLength(1);
    expect(bridge.calls[0].command).toBe(command);
    expect(bridge.calls[0].json).toBe(json);
  });

  it('passes the answer and the message text through unchanged', async () => {
    const bridge = new FakeBridge()
      .script('status', { ok: { configured: true } })
      .script('keys', { fail: '登录已失效，请重新登录' });
    const api = createApi(bridge, () => undefined);
    await expect(api.status()).resolves.toEqual({ configured: true });
    await expect(api.keys('')).rejects.toBe('登录已失效，请重新登录');
  });

  it('turns a bridge that throws into a failed call', async () => {
    const api = createApi(
      {
        invoke() {
          throw new Error('桥接失败');
        },
      },
      () => undefined,
    );
    await expect(api.status()).rejects.toThrow('桥接失败');
  });

  it('in preview calls nothing and fails every operation but open', async () => {
    const opened: unknown[][] = [];
    const api = createApi(null, (...args) => opened.push(args));
    for (const run of cases.map((c) => c[1]).filter((_, i) => cases[i][0] !== 'open')) {
      await expect(run(api)).rejects.toThrow('当前是界面预览，请使用桌面版完成此操作。');
    }
    expect(opened).toEqual([]);
  });

  it.each([
    ['register', 'https://api.kovo.example/register'],
    ['keys', 'https://api.kovo.example/keys'],
    ['account', 'https://api.kovo.example/dashboard'],
    ['shop', 'https://shop.kovo.example/'],
    ['download', 'https://developers.openai.com/codex/app/'],
  ] as const)('in preview open %s opens %s in a new tab', async (kind, url) => {
    const opened: unknown[][] = [];
    const api = createApi(null, (...args) => opened.push(args));
    await expect(api.open(kind)).resolves.toBeNull();
    expect(opened).toEqual([[url, '_blank', 'noopener,noreferrer']]);
  });
});

describe('error text', () => {
  it.each([
    ['an Error', new Error('未知命令 tessera_x'), '未知命令 tessera_x'],
    ['an object with a message', { message: '参数缺失' }, '参数缺失'],
    ['a text', '请填写邮箱和密码', '请填写邮箱和密码'],
    ['a number', 42, '操作未完成，请稍后重试'],
    ['null', null, '操作未完成，请稍后重试'],
    ['undefined', undefined, '操作未完成，请稍后重试'],
    ['an object without message', { code: 1 }, '操作未完成，请稍后重试'],
    ['an empty text', '', '操作未完成，请稍后重试'],
  ])('%s', (_name, failure, expected) => {
    expect(errorText(failure)).toBe(expected);
  });
});

describe('answers', () => {
  type Api = ReturnType<typeof createApi>;
  const answering = (command: string, answer: unknown) =>
    createApi(new FakeBridge().script(command, { ok: answer }), () => undefined);

  it.each([
    ['status', null, (a: Api) => a.status(), 'Codex状态返回信息不完整'],
    ['apply', 'configured', (a: Api) => a.apply(1, ''), 'Codex状态返回信息不完整'],
    ['restore', [], (a: Api) => a.restore(), 'Codex状态返回信息不完整'],
    ['runtime', null, (a: Api) => a.runtime(), '本机环境返回信息不完整'],
    ['account', 'alice', (a: Api) => a.account(''), '账号资料返回信息不完整'],
    [
      'login',
      { requires2fa: false, user: 'alice' },
      (a: Api) => a.login('e', 'p', '', true),
      '登录返回缺少账号资料，请重试',
    ],
    ['login_2fa', [], (a: Api) => a.login2fa('1', '', true), '登录返回缺少账号资料，请重试'],
    ['resume', { user, remembered: 'yes' }, (a: Api) => a.resume(), '自动登录返回信息不完整，请重试或重新登录。'],
    ['logout', null, (a: Api) => a.logout(), '退出登录返回信息不完整'],
    ['install', { version: 162 }, (a: Api) => a.install(''), '命令行版安装返回信息不完整'],
    [
      'check_update',
      { currentVersion: '0.1.8', available: true, version: 2 },
      (a: Api) => a.checkUpdate(''),
      '更新信息不完整，请稍后重新检查。',
    ],
  ])('%s answering %j fails with its text', async (command, answer, run, message) => {
    await expect(run(answering(command, answer))).rejects.toThrow(message);
  });

  it('keeps the fields of their own type and counts the others as absent', async () => {
    const odd = { id: '1', username: 7, email: 'a@b.c', balance: '12.50', status: null, extra: 1 };
    await expect(answering('account', odd).account('')).resolves.toEqual({ email: 'a@b.c' });
    await expect(answering('runtime', { platform: 'linux', cliInstalled: 'yes' }).runtime()).resolves.toEqual({
      platform: 'linux',
    });
    await expect(answering('status', { configured: 1, conflict: true, path: '' }).status()).resolves.toEqual({
      conflict: true,
    });
    await expect(
      answering('resume', { remembered: true, user: 'alice', proxy: null, warning: 5 }).resume(),
    ).resolves.toEqual({
      remembered: true,
    });
    await expect(answering('login', { requires2fa: true, user }).login('e', 'p', '', true)).resolves.toEqual({
      requires2fa: true,
    });
    await expect(
      answering('check_update', { currentVersion: '0.1.8', available: 'yes', version: '0.2.0', notes: 3 }).checkUpdate(
        '',
      ),
    ).resolves.toEqual({
      currentVersion: '0.1.8',
      available: false,
    });
  });

  it.each([
    ['no answer', null, []],
    ['items that are no list', { items: { id: 1 } }, []],
    [
      'entries without a whole-number id left out',
      {
        items: [
          key(1, null),
          { ...key(2, 'g'), id: '2' },
          { ...key(3, 'g'), id: 3.5 },
          null,
          'k',
          key(4, 'g', { platform: 9 }),
        ],
      },
      [1, 4],
    ],
  ])('a key list with %s', async (_name, answer, ids) => {
    const keys = await answering('keys', answer).keys('');
    expect(keys.map((k) => k.id)).toEqual(ids);
    if (keys.length > 0) expect(keys[1]).toEqual({ id: 4, name: 'key-4', status: 'active', group: 'g' });
  });

  it('reads groups and diagnostics as lists, leaving out what is no entry', async () => {
    await expect(answering('groups', { items: [] }).groups('')).resolves.toEqual([]);
    await expect(
      answering('groups', [
        { id: 5, name: 'g' },
        { id: null, name: 'x' },
        { id: 6, name: 1 },
      ]).groups(''),
    ).resolves.toEqual([{ id: 5, name: 'g' }, { id: 6 }]);
    await expect(answering('diagnose', 'ok').diagnose('')).resolves.toEqual([]);
    await expect(
      answering('diagnose', [null, { service: '中转服务', ok: 'yes', latencyMs: '20' }]).diagnose(''),
    ).resolves.toEqual([{ service: '中转服务' }]);
  });
});
