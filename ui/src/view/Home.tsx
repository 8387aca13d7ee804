import {
  ArrowDownToLine,
  ArrowRight,
  Check,
  ExternalLink,
  Gauge,
  KeyRound,
  Radio,
  RefreshCw,
  Rocket,
  RotateCcw,
  ShieldCheck,
  Wallet,
} from '../icons';
import { balanceText, isUsableKey, type Store } from '../store';
import type { DiagnoseItem, KeyRecord } from '../answers';
import { Button, TextButton } from './parts';

export function connectionText(list: DiagnoseItem[]): string {
  if (list.length === 0) return '尚未检测';
  return list.every((item) => item.ok === true) ? '连接正常' : '需要检查';
}

function keyLabel(key: KeyRecord): string {
  const base = `${key.name ?? ''} `;
  return key.group ? `${base}· ${key.group}` : base;
}

export function Home({ store }: { store: Store }) {
  const s = store.state;
  const busy = store.isBusy;
  const { user, keys, selectedKeyId, groups, selectedGroupId } = s.session;
  const codex = s.codex.status;
  const signedIn = user !== null;
  const configured = codex?.configured === true;
  const desktop = s.codex.runtime?.desktopInstalled === true;
  const cli = s.codex.runtime?.cliInstalled === true;
  const path = codex?.path;

  const steps = [
    {
      no: '01',
      icon: <KeyRound size={20} />,
      title: '登录云栈账号',
      text: '中转、商城与社区使用同一个账号',
      done: signedIn,
    },
    {
      no: '02',
      icon: <ArrowDownToLine size={20} />,
      title: '准备 Codex',
      text: desktop || cli ? '已检测到可用版本' : '选择桌面版或命令行版',
      done: desktop || cli,
    },
    {
      no: '03',
      icon: <Rocket size={20} />,
      title: '配置并出发',
      text: '一键接入，模型在Codex内选择',
      done: configured,
    },
  ];

  return (
    <>
      <section class="ts-hero">
        <div class="ts-hero-copy">
          <div class="ts-eyebrow">
            <span />
            为每一个想法，连接可能
          </div>
          <h1>
            下一站，
            <br />
            <em>让创造发生。</em>
          </h1>
          <p>
            连接你的 AI 工作伙伴。
            <br />
            从第一次配置，到每一次灵感落地。
          </p>
          {signedIn ? (
            <Button
              icon={<Rocket size={16} />}
              disabled={busy}
              onClick={() => {
                // With reduced motion the page scrolls without smoothing, as the style sheet asks.
                const still = window.matchMedia('(prefers-reduced-motion: reduce)').matches;
                document
                  .getElementById('ts-connect')
                  ?.scrollIntoView({ behavior: still ? 'auto' : 'smooth', block: 'center' });
              }}
            >
              继续配置
            </Button>
          ) : (
            <Button icon={<ArrowRight size={16} />} disabled={busy} onClick={() => store.openLogin()}>
              登录并开始
            </Button>
          )}
          <span class="ts-hero-note">
            <ShieldCheck size={13} />
            你的账号 · 你的专属连接
          </span>
        </div>
        <div class="ts-orbit-art" aria-hidden="true">
          <div class="ts-orbit orbit-one" />
          <div class="ts-orbit orbit-two" />
          <div class="ts-orbit orbit-three" />
          <div class="ts-planet" />
          <span class="ts-moon" />
          <span class="ts-star star-one" />
          <span class="ts-star star-two" />
          <span class="ts-star star-three" />
          <div class="ts-art-label">
            <span />
            KOVO · CONNECT YOUR IDEAS
          </div>
        </div>
      </section>

      <div class="ts-stats">
        <div>
          <span class="ts-stat-icon">
            <Wallet size={19} />
          </span>
          <div>
            <small>中转可用额度</small>
            <strong>
              {`${balanceText(user)} `}
              <span>{signedIn ? '后台额度' : '登录后查看'}</span>
            </strong>
          </div>
          <button type="button" aria-label="前往充值" onClick={() => store.set({ screen: 'wallet' })}>
            <ArrowRight size={17} />
          </button>
        </div>
        <div>
          <span class="ts-stat-icon">
            <Gauge size={19} />
          </span>
          <div>
            <small>本机接入</small>
            <strong>
              {configured ? '已配置' : '待配置'}
              <span>{configured ? '模型在Codex内选择' : '一键连接青禾云栈'}</span>
            </strong>
          </div>
        </div>
        <div>
          <span class="ts-stat-icon">
            <Radio size={19} />
          </span>
          <div>
            <small>连接状态</small>
            <strong>
              {connectionText(s.diagnostics)}
              <span>以本机实测为准</span>
            </strong>
          </div>
          <button type="button" aria-label="前往连接诊断" onClick={() => store.set({ screen: 'network' })}>
            <ArrowRight size={17} />
          </button>
        </div>
      </div>

      <div class="ts-section-heading">
        <div>
          <h2>三步，开启你的 AI 工作流</h2>
          <p>准备好账号，剩下的跟着向导走。</p>
        </div>
        <span class="ts-chip">快速开始</span>
      </div>

      <div class="ts-steps">
        {steps.map((step) => (
          <div key={step.no} class={step.done ? 'ts-step done' : 'ts-step'}>
            <span class="ts-step-icon">{step.done ? <Check size={20} /> : step.icon}</span>
            <span>
              <strong>{step.title}</strong>
              <small>{step.text}</small>
            </span>
            <b>{step.no}</b>
          </div>
        ))}
      </div>

      <section class="ts-panel ts-connect" id="ts-connect">
        <div class="ts-panel-title">
          <span class="ts-app-icon">
            C<span>↗</span>
          </span>
          <div>
            <h3>连接 Codex</h3>
            <p>你的 AI 编程伙伴</p>
          </div>
          <span class="ts-chip">{desktop ? '已安装' : '安装待确认'}</span>
        </div>

        <div class="ts-form-row">
          <label>
            个人密钥
            <select
              aria-label="个人密钥"
              value={String(selectedKeyId)}
              disabled={!signedIn || busy}
              onChange={(event) => store.set({ session: { selectedKeyId: Number(event.currentTarget.value) } })}
            >
              <option value="0">登录后选择可用密钥</option>
              {keys.filter(isUsableKey).map((key) => (
                <option key={key.id} value={String(key.id)}>
                  {keyLabel(key)}
                </option>
              ))}
            </select>
          </label>
          <label>
            模型选择
            <input aria-label="模型选择说明" readOnly value="在 Codex 内选择模型" />
          </label>
          <Button
            secondary
            icon={<RefreshCw size={16} />}
            disabled={!signedIn || busy}
            onClick={() => store.refreshAccount()}
          >
            刷新
          </Button>
        </div>

        {signedIn && selectedKeyId === 0 && groups.length > 0 && (
          <div class="ts-create-key">
            <label>
              可用 OpenAI 分组
              <select
                aria-label="创建密钥分组"
                value={String(selectedGroupId)}
                onChange={(event) => store.set({ session: { selectedGroupId: Number(event.currentTarget.value) } })}
              >
                {groups.map((group) => (
                  <option key={group.id} value={String(group.id)}>
                    {group.name ?? ''}
                  </option>
                ))}
              </select>
            </label>
            <Button secondary disabled={busy || selectedGroupId === 0} onClick={() => store.createKey()}>
              创建助手密钥
            </Button>
          </div>
        )}

        {codex?.conflict === true && (
          <p class="ts-warning">
            Codex配置被手动或其他程序改过。点「一键配置」会先另存当前配置再重新配置；点「恢复原配置」会先另存当前配置再恢复。
          </p>
        )}

        <div class="ts-connect-actions">
          <Button icon={<Rocket size={16} />} disabled={selectedKeyId === 0 || busy} onClick={() => store.configure()}>
            一键配置
          </Button>
          <Button
            secondary
            icon={<ArrowRight size={16} />}
            disabled={!(desktop && configured && !busy)}
            onClick={() => store.launchDesktop()}
          >
            启动 Codex
          </Button>
          <TextButton disabled={busy} onClick={() => store.openInBrowser('download')}>
            安装官方应用
            <ExternalLink size={13} />
          </TextButton>
          <TextButton
            class="ts-restore"
            disabled={!(codex?.canRestore === true && !busy)}
            onClick={() => store.restore()}
          >
            <RotateCcw size={13} />
            恢复原配置
          </TextButton>
        </div>

        <div class="ts-cli-row">
          <span>命令行版 · 无需预装 Node.js</span>
          <Button
            secondary
            icon={<ArrowDownToLine size={16} />}
            disabled={busy || store.preview}
            onClick={() => store.installCli()}
          >
            {cli ? '更新命令行版' : '一键安装命令行版'}
          </Button>
          <Button secondary disabled={!(cli && configured && !busy)} onClick={() => store.launchCli()}>
            启动命令行版
          </Button>
        </div>

        <p class="ts-fine-print">
          <ShieldCheck size={13} />
          写入前自动备份；保留其他配置及已有登录凭据。
          {path !== undefined && <span title={path}>{path}</span>}
        </p>
      </section>
    </>
  );
}
