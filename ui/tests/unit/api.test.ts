import { describe, expect, it } from 'vitest';
import { createApi, errorText, PREVIEW_ERROR } from '../../src/api';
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
    ['login2fa', (a) => a.login2fa('123456', '', true), 'tessera_login_2fa', '{"code":"123456","proxy":"","remember":true}'],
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
    await run(createApi(bridge, () => undefined));
    expect(bridge.calls).toHaveLength(1);
    expect(bridge.calls[0].command).toBe(command);
    expect(bridge.calls[0].json).toBe(json);
  });

  it('passes the answer and the message text through unchanged', async () => {
    const bridge = new FakeBridge().script('status', { ok: { configured: true } }).script('keys', { fail: '登录已失效，请重新登录' });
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
      await expect(run(api)).rejects.toThrow(PREVIEW_ERROR);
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
