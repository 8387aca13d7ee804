import { SITE_LABELS } from '../config';
import { ArrowRight, ExternalLink, LoaderCircle, Orbit, ShieldCheck } from '../icons';
import type { Store } from '../store';
import { Button, Modal, TextButton, useFocusWhenReady } from './parts';

function CodeField({ store, busy }: { store: Store; busy: boolean }) {
  const input = useFocusWhenReady<HTMLInputElement>(busy);
  return (
    <label>
      动态验证码
      <input
        ref={input}
        aria-label="动态验证码"
        inputMode="numeric"
        autocomplete="one-time-code"
        maxLength={6}
        required
        disabled={busy}
        value={store.state.forms.code}
        onInput={(event) => {
          const field = event.currentTarget;
          const digits = field.value.replace(/[^0-9]/g, '');
          // The field shows only digits even when the kept value did not change.
          if (field.value !== digits) field.value = digits;
          store.set({ forms: { code: digits } });
        }}
      />
    </label>
  );
}

function CredentialFields({ store, busy }: { store: Store; busy: boolean }) {
  const email = useFocusWhenReady<HTMLInputElement>(busy);
  return (
    <>
      <label>
        邮箱
        <input
          ref={email}
          type="email"
          aria-label="登录邮箱"
          autocomplete="username"
          placeholder="你的邮箱地址"
          required
          disabled={busy}
          value={store.state.forms.email}
          onInput={(event) => store.set({ forms: { email: event.currentTarget.value } })}
        />
      </label>
      <label>
        密码
        <input
          type="password"
          aria-label="登录密码"
          autocomplete="current-password"
          placeholder="输入登录密码"
          required
          disabled={busy}
          value={store.state.forms.password}
          onInput={(event) => store.set({ forms: { password: event.currentTarget.value } })}
        />
      </label>
    </>
  );
}

export function LoginDialog({ store }: { store: Store }) {
  const s = store.state;
  const busy = store.isBusy;
  const { twoFactor } = s.dialogs;
  const pendingSite = s.session.pendingSite;
  const intro = twoFactor
    ? '输入验证器中的6位动态验证码。'
    : pendingSite
      ? `登录后自动进入${SITE_LABELS[pendingSite]}，内置商城与社区无需重复输入密码。`
      : '使用你的云栈账号登录，内置商城与社区沿用同一个身份。';

  return (
    <Modal
      store={store}
      labelledBy="ts-login-title"
      closeLabel="关闭登录"
      brand={<Orbit size={28} />}
      onClose={() => store.closeLogin()}
    >
      <h2 id="ts-login-title">{twoFactor ? '验证你的身份' : '欢迎回到青禾云栈'}</h2>
      <p>{intro}</p>
      {s.notice?.error && (
        <p class="ts-warning" role="alert">
          {s.notice.text}
        </p>
      )}
      <form
        onSubmit={(event) => {
          event.preventDefault();
          if (!busy && !store.preview) void store.signIn();
        }}
      >
        {twoFactor ? (
          <CodeField key="code" store={store} busy={busy} />
        ) : (
          <CredentialFields key="credentials" store={store} busy={busy} />
        )}
        <label class="ts-remember">
          <input
            type="checkbox"
            aria-label="记住登录"
            checked={s.forms.remember}
            disabled={busy}
            onChange={(event) => store.set({ forms: { remember: event.currentTarget.checked } })}
          />
          <span>
            <strong>记住登录</strong>
            <small>下次打开助手自动登录；公共电脑可取消。</small>
          </span>
        </label>
        <Button
          submit
          disabled={busy || store.preview}
          icon={busy ? <LoaderCircle size={16} /> : <ArrowRight size={16} />}
        >
          {busy ? '正在登录…' : twoFactor ? '验证并登录' : '登录云栈'}
        </Button>
      </form>
      <div class="ts-modal-bottom">
        还没有账号？
        <TextButton disabled={busy} onClick={() => store.openInBrowser('register')}>
          注册云栈账号
          <ExternalLink size={12} />
        </TextButton>
      </div>
      <p class="ts-fine-print">
        <ShieldCheck size={13} />
        密码不会保存。记住登录的凭据由本机系统保护，主动退出即清除。
      </p>
    </Modal>
  );
}
