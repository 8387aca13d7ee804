import { useLayoutEffect, useReducer } from 'preact/hooks';
import type { VNode } from 'preact';
import { PRODUCT_NAME, SCREENS, VERSION, screenLabel } from '../config';
import {
  ArrowRight,
  ChevronRight,
  CircleHelp,
  KeyRound,
  LoaderCircle,
  LogOut,
  MessagesSquare,
  Orbit,
  Radio,
  RefreshCw,
  Rocket,
  ShoppingBag,
  Sparkles,
  Wallet,
  X,
} from '../icons';
import type { Store } from '../store';
import type { Account, RuntimeStatus } from '../answers';
import type { ScreenId } from '../types';
import { Home } from './Home';
import { LoginDialog } from './LoginDialog';
import { Community, Network, Shop } from './Screens';
import { UpdateDialog } from './UpdateDialog';
import { Wallet as WalletScreen } from './Wallet';
import { Button, TextButton } from './parts';

const SCREEN_ICONS: Record<ScreenId, (size: number) => VNode> = {
  home: (size) => <Rocket size={size} />,
  wallet: (size) => <Wallet size={size} />,
  shop: (size) => <ShoppingBag size={size} />,
  community: (size) => <MessagesSquare size={size} />,
  network: (size) => <Radio size={size} />,
};

export function platformText(runtime: RuntimeStatus | null): string {
  switch (runtime?.platform) {
    case 'macos':
      return 'macOS';
    case 'windows':
      return 'Windows';
    case 'linux':
      return 'Linux';
    default:
      return 'Windows / Mac';
  }
}

function displayName(user: Account): string {
  return user.username || user.email || '';
}

function avatarLetter(user: Account): string {
  const name = displayName(user);
  return name !== '' ? Array.from(name)[0].toUpperCase() : '云';
}

export function App({ store }: { store: Store }) {
  const [, redraw] = useReducer((n: number, _: void) => n + 1, 0);
  // Layout effects run straight after a render: the focus moves before the next event, and nothing waits
  // for a frame or a timer.
  useLayoutEffect(() => store.subscribe(() => redraw()), [store]);

  useLayoutEffect(() => {
    const view = { alive: true };
    void store.startup(view);
    return () => {
      view.alive = false;
    };
  }, [store]);

  const s = store.state;
  const busy = store.isBusy;
  const user = s.session.user;

  return (
    <div class="ts-app">
      <aside class="ts-sidebar">
        <a
          class="ts-brand"
          href="#"
          onClick={(event) => {
            event.preventDefault();
            store.set({ screen: 'home' });
          }}
        >
          <span class="ts-brand-symbol">
            <Orbit size={28} />
          </span>
          <span>
            <strong>青禾云栈</strong>
            <small>你的 AI 启航入口</small>
          </span>
        </a>
        <div class="ts-nav-label">工作空间</div>
        <nav aria-label="主导航">
          {SCREENS.map((screen) => {
            const current = s.screen === screen.id;
            return (
              <button
                type="button"
                key={screen.id}
                class={current ? 'ts-nav-item active' : 'ts-nav-item'}
                aria-current={current ? 'page' : undefined}
                onClick={() => store.set({ screen: screen.id })}
              >
                {SCREEN_ICONS[screen.id](19)}
                <span>{screen.label}</span>
                {current && <span class="ts-nav-dot" />}
              </button>
            );
          })}
        </nav>
        <div class="ts-sidebar-bottom">
          <div class="ts-help-card">
            <Sparkles size={20} />
            <strong>让灵感，即刻出发。</strong>
            <p>
              配置交给云栈，
              <br />
              专注你想完成的事。
            </p>
          </div>
          <button
            type="button"
            class="ts-help-link"
            disabled={busy || s.dialogs.loginOpen}
            onClick={() => store.checkUpdate()}
          >
            <RefreshCw size={17} />
            检查更新
            <ChevronRight size={15} />
          </button>
          <button type="button" class="ts-help-link" onClick={() => store.set({ screen: 'network' })}>
            <CircleHelp size={17} />
            使用帮助
            <ChevronRight size={15} />
          </button>
          <div class="ts-version">
            <span class="ts-status-dot" />
            {`${PRODUCT_NAME} `}
            <span>{VERSION}</span>
          </div>
        </div>
      </aside>
      <div class="ts-content">
        <header class="ts-topbar">
          <div class="ts-breadcrumb">
            {'我的云栈 '}
            <ChevronRight size={13} />
            <span>{screenLabel(s.screen)}</span>
          </div>
          <div class="ts-top-right">
            <span class="ts-platform">{platformText(s.codex.runtime)}</span>
            {user ? (
              <button
                type="button"
                class="ts-user"
                aria-label="退出登录"
                title="退出登录"
                disabled={busy}
                onClick={() => store.signOut()}
              >
                <span class="ts-avatar">{avatarLetter(user)}</span>
                <span>{displayName(user)}</span>
                <LogOut size={15} />
              </button>
            ) : (
              <button type="button" class="ts-user" disabled={busy} onClick={() => store.openLogin()}>
                <span class="ts-avatar">
                  <KeyRound size={15} />
                </span>
                登录账号
                <ChevronRight size={13} />
              </button>
            )}
          </div>
        </header>
        <main class="ts-main">
          {store.preview && (
            <div class="ts-preview">
              <Orbit size={15} />
              界面预览 · 登录、本机配置与内置云栈服务请使用桌面版
            </div>
          )}
          {s.resumeNotice && (
            <div class="ts-resume-notice" role="alert">
              <p>{s.resumeNotice.message}</p>
              <div class="ts-resume-actions">
                {s.resumeNotice.retryable && (
                  <Button secondary icon={<RefreshCw size={16} />} disabled={busy} onClick={() => store.retryResume()}>
                    重试自动登录
                  </Button>
                )}
                <Button secondary disabled={busy} onClick={() => store.openLogin()}>
                  重新登录
                </Button>
                {s.resumeNotice.remembered && (
                  <TextButton disabled={busy} onClick={() => store.signOut()}>
                    清除已保存登录
                  </TextButton>
                )}
              </div>
            </div>
          )}
          {s.notice && (
            <div class={s.notice.error ? 'ts-notice error' : 'ts-notice'} role={s.notice.error ? 'alert' : 'status'}>
              <span>{s.notice.text}</span>
              <button type="button" aria-label="关闭提示" onClick={() => store.set({ notice: null })}>
                <X size={16} />
              </button>
            </div>
          )}
          {busy && (
            <div class="ts-busy" role="status">
              <LoaderCircle size={14} class="ts-spin" />
              {`${s.busyLabel || '正在恢复登录'}…`}
            </div>
          )}
          {s.screen === 'home' && <Home store={store} />}
          {s.screen === 'wallet' && <WalletScreen store={store} />}
          {s.screen === 'shop' && <Shop store={store} />}
          {s.screen === 'community' && <Community store={store} />}
          {s.screen === 'network' && <Network store={store} />}
          <footer class="ts-footer">
            <span>
              <Orbit size={13} />
              {`青禾云栈 · 与创造者同行 · ${VERSION}`}
            </span>
            <button type="button" disabled={busy} onClick={() => store.openSite('home')}>
              云栈首页
              <ArrowRight size={11} />
            </button>
          </footer>
        </main>
      </div>
      {s.dialogs.updateOpen && <UpdateDialog store={store} />}
      {s.dialogs.loginOpen && <LoginDialog store={store} />}
    </div>
  );
}
