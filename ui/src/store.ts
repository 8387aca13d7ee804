import { errorText, type Api } from './api';
import {
  INCOMPLETE,
  type Account,
  type CodexStatus,
  type DiagnoseItem,
  type Group,
  type KeyRecord,
  type LoginAnswer,
  type ResumeAnswer,
  type RuntimeStatus,
  type UpdateInfo,
} from './answers';
import { PREFERRED_GROUP, SITE_LABELS, SITES_NEEDING_USER } from './config';
import type { Notice, OpenKind, ResumeNotice, ScreenId, SiteKind } from './types';

/** The signed-in account and what belongs to it: all of it goes when the account view is cleared. */
export interface SessionState {
  user: Account | null;
  keys: KeyRecord[];
  selectedKeyId: number;
  groups: Group[];
  selectedGroupId: number;
  /** A site to open after the next sign-in. */
  pendingSite: SiteKind | null;
}

/** What the native side last said about Codex on this machine. */
export interface CodexState {
  status: CodexStatus | null;
  runtime: RuntimeStatus | null;
}

/** What the user typed or chose in the fields. */
export interface FormState {
  proxy: string;
  email: string;
  password: string;
  code: string;
  remember: boolean;
  redeemCode: string;
}

/** The two dialogs: sign-in (with its second-factor step) and update (with its record). */
export interface DialogState {
  loginOpen: boolean;
  twoFactor: boolean;
  updateOpen: boolean;
  update: UpdateInfo | null;
  updateError: string;
  updateStarted: boolean;
}

export interface State {
  screen: ScreenId;
  notice: Notice | null;
  resumeNotice: ResumeNotice | null;
  busyLabel: string;
  startupResume: boolean;
  diagnostics: DiagnoseItem[];
  session: SessionState;
  codex: CodexState;
  forms: FormState;
  dialogs: DialogState;
}

type Slice = 'session' | 'codex' | 'forms' | 'dialogs';

/** A change of the state: page fields replaced, slices merged field by field. */
export type StatePatch = { [K in keyof State]?: K extends Slice ? Partial<State[K]> : State[K] };

/** One showing of the view; answers that arrive after it has gone are dropped. */
export interface ViewToken {
  alive: boolean;
}

export const TEXT = {
  loginMissingUser: INCOMPLETE.login,
  loginSuccess: '登录成功，内置商城与社区使用当前云栈账号。',
  resumeIncomplete: INCOMPLETE.resume,
  resumeOffline: '暂时无法连接云栈，已保留登录记录。可检查网络后重试自动登录，或重新登录。',
  resumeRemembered: '暂时无法恢复已保存的登录，请重试或重新登录。',
  resumeLeadIn: '自动登录未完成：',
  logoutDone:
    '已退出助手，已保存的登录记录已清除。商城与社区窗口已关闭，登录会话已清理。本机Codex配置可在开始使用页面恢复。',
  logoutLeadIn: '退出清理未完成：',
  accountRefreshed: '账号资料已刷新。',
  autoConfigured:
    '已自动为你配置 Codex（含生图），Codex 改用云栈密钥登录，原配置和原登录已备份。请完全退出 Codex 后重新打开，并新建对话。',
  keyCreated: '已为你的账号创建助手专用密钥。',
  applyConflict:
    'Codex配置被手动或其他程序改过。继续会先把当前配置另存一份备份，再写入云栈配置（含生图支持）。继续吗？',
  applied:
    '中转接入已配置（含生图支持），Codex改用云栈密钥登录，原配置和原登录已备份。请完全退出Codex后重新打开，并新建对话。',
  restoreConflict:
    'Codex配置被手动或其他程序改过。继续会先另存当前配置，再恢复到助手首次配置前的状态（含原来的ChatGPT登录）。继续吗？',
  restoreAsk: '恢复助手首次配置前的Codex配置和原来的ChatGPT登录？',
  restored: '已恢复配置前的状态。',
  launched: '已发送启动请求，请在Codex中确认模型连接。',
  cliLaunched: '已打开Codex终端。',
  redeemed: '兑换成功，额度已按服务端结果刷新。',
  diagnosed: '连接检测完成。服务可达不代表模型调用已经验证。',
  updateIncomplete: INCOMPLETE.update,
  updateCheckLeadIn: '检查更新未完成：',
  updateInstallLeadIn: '更新安装未完成：',
} as const;

export const LOST_PREFIX = '登录已失效';
/** How the native side answers a code when no second step is pending any more: the password is needed again. */
export const SIGN_IN_AGAIN_PREFIX = '请重新输入账号密码';

function signedOutSession(): SessionState {
  return { user: null, keys: [], selectedKeyId: 0, groups: [], selectedGroupId: 0, pendingSite: null };
}

export function initialState(preview: boolean): State {
  return {
    screen: 'home',
    notice: null,
    resumeNotice: null,
    busyLabel: '',
    startupResume: !preview,
    diagnostics: [],
    session: signedOutSession(),
    codex: { status: null, runtime: null },
    forms: { proxy: '', email: '', password: '', code: '', remember: true, redeemCode: '' },
    dialogs: {
      loginOpen: false,
      twoFactor: false,
      updateOpen: false,
      update: null,
      updateError: '',
      updateStarted: false,
    },
  };
}

/** A key the key selector offers: active, and of the OpenAI platform or of none. */
export function isUsableKey(key: KeyRecord): boolean {
  return key.status === 'active' && (!key.platform || key.platform === 'openai');
}

export function balanceText(user: Account | null): string {
  return user?.balance !== undefined ? user.balance.toFixed(2) : '—';
}

export type Confirm = (question: string) => boolean;

export class Store {
  state: State;
  /** Set and cleared at once, without waiting for a redraw, so that two clicks start one operation. */
  private busy = false;
  private epoch = 0;
  private listeners = new Set<() => void>();
  private startupResumeRequest: Promise<ResumeAnswer> | null = null;
  /** Counts writes of the Codex status and of the runtime record, so a slow start-up answer never replaces a newer one. */
  private codexWrites = 0;
  private runtimeWrites = 0;

  constructor(
    readonly api: Api,
    private readonly confirm: Confirm,
  ) {
    this.state = initialState(api.preview);
  }

  get preview(): boolean {
    return this.api.preview;
  }

  get busyFlag(): boolean {
    return this.busy;
  }

  get accountEpoch(): number {
    return this.epoch;
  }

  /** Busy for the controls: an operation runs, or the start-up resume does. */
  get isBusy(): boolean {
    return this.state.busyLabel !== '' || this.state.startupResume;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  set(patch: StatePatch): void {
    const { session, codex, forms, dialogs, ...page } = patch;
    const s = this.state;
    this.state = {
      ...s,
      ...page,
      session: session ? { ...s.session, ...session } : s.session,
      codex: codex ? { ...s.codex, ...codex } : s.codex,
      forms: forms ? { ...s.forms, ...forms } : s.forms,
      dialogs: dialogs ? { ...s.dialogs, ...dialogs } : s.dialogs,
    };
    for (const listener of this.listeners) listener();
  }

  private setCodex(status: CodexStatus): void {
    this.codexWrites++;
    this.set({ codex: { status } });
  }

  private setRuntime(runtime: RuntimeStatus): void {
    this.runtimeWrites++;
    this.set({ codex: { runtime } });
  }

  showSuccess(text: string): void {
    this.set({ notice: { text, error: false } });
  }

  private showError(text: string): void {
    this.set({ notice: { text, error: true } });
  }

  /** Runs one user action at a time; an action started while another runs is dropped. */
  async run(label: string, work: () => Promise<void>): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.set({ busyLabel: label, notice: null });
    try {
      await work();
    } catch (failure) {
      const message = errorText(failure);
      if (!this.takeLostSignIn(message)) this.showError(message);
    } finally {
      this.busy = false;
      this.set({ busyLabel: '' });
    }
  }

  /** A text beginning with LOST_PREFIX ends the account view; answers whether it took the text. */
  takeLostSignIn(message: string): boolean {
    if (!message.startsWith(LOST_PREFIX)) return false;
    this.clearAccountView();
    this.set({
      notice: this.state.dialogs.loginOpen ? { text: message, error: true } : null,
      resumeNotice: { message, retryable: false, remembered: false },
    });
    return true;
  }

  clearAccountView(): void {
    this.epoch++;
    this.set({
      session: signedOutSession(),
      forms: { password: '', code: '', redeemCode: '' },
      dialogs: { twoFactor: false },
    });
  }

  // ---- start-up ----

  /** Inside the program: status, runtime and the start-up resume, in this order, without waiting between them. */
  async startup(view: ViewToken): Promise<void> {
    if (this.preview) return;
    const codexMark = this.codexWrites;
    const runtimeMark = this.runtimeWrites;
    const status = settle(this.api.status());
    const runtime = settle(this.api.runtime());
    void this.startupResume(view);
    const [statusResult, runtimeResult] = await Promise.all([status, runtime]);
    if (!view.alive) return;
    if (statusResult.ok) {
      if (this.codexWrites === codexMark) this.setCodex(statusResult.value);
    } else {
      this.showError(errorText(statusResult.failure));
    }
    if (runtimeResult.ok && this.runtimeWrites === runtimeMark) this.setRuntime(runtimeResult.value);
  }

  private async startupResume(view: ViewToken): Promise<void> {
    const epoch = this.epoch;
    this.busy = true;
    try {
      // One request per page load: a second start-up waits for the same answer.
      this.startupResumeRequest ??= this.api.resume();
      const answer = await this.startupResumeRequest;
      if (view.alive && this.epoch === epoch) await this.applyResume(answer, this.state.forms.proxy);
    } catch (failure) {
      if (view.alive) {
        const message = errorText(failure);
        if (!this.takeLostSignIn(message)) {
          this.set({ resumeNotice: { message: TEXT.resumeLeadIn + message, retryable: true, remembered: false } });
        }
      }
    } finally {
      if (view.alive) {
        this.busy = false;
        this.set({ startupResume: false });
      }
    }
  }

  // ---- account ----

  openLogin(): void {
    this.set({ dialogs: { loginOpen: true } });
  }

  closeLogin(): void {
    this.set({
      session: { pendingSite: null },
      dialogs: { loginOpen: false, twoFactor: false },
      forms: { password: '', code: '' },
    });
  }

  signIn(): Promise<void> {
    return this.run('正在登录', async () => {
      const { code, email, password, proxy, remember } = this.state.forms;
      const secondStep = this.state.dialogs.twoFactor;
      const request = secondStep
        ? this.api.login2fa(code, proxy, remember)
        : this.api.login(email, password, proxy, remember);
      let answer: LoginAnswer;
      try {
        answer = await request;
      } catch (failure) {
        // No second step is pending any more (it ran out, or the account was reset): the dialog goes back to
        // the password, as the text asks. Every other failure keeps the step the dialog is in.
        if (secondStep && errorText(failure).startsWith(SIGN_IN_AGAIN_PREFIX))
          this.set({ dialogs: { twoFactor: false } });
        throw failure;
      } finally {
        this.set({ forms: { password: '', code: '' } });
      }
      if (answer.requires2fa) {
        this.set({ dialogs: { twoFactor: true } });
        return;
      }
      this.epoch++;
      this.set({ session: { user: answer.user }, resumeNotice: null, dialogs: { loginOpen: false, twoFactor: false } });
      if (answer.warning) this.showError(answer.warning);
      else this.showSuccess(TEXT.loginSuccess);
      const pending = this.state.session.pendingSite;
      this.set({ session: { pendingSite: null } });
      await Promise.all([this.loadKeys(proxy), pending ? this.api.commerce(pending, proxy) : null]);
      await this.autoConfigure(proxy);
    });
  }

  retryResume(): Promise<void> {
    return this.run('正在恢复登录', async () => {
      const epoch = this.epoch;
      const proxy = this.state.forms.proxy;
      try {
        const answer = await this.api.resume(proxy);
        if (this.epoch === epoch) await this.applyResume(answer, proxy);
      } catch (failure) {
        const message = errorText(failure);
        if (this.takeLostSignIn(message)) return;
        this.set({
          resumeNotice: {
            message: TEXT.resumeLeadIn + message,
            retryable: true,
            remembered: this.state.resumeNotice?.remembered ?? false,
          },
        });
      }
    });
  }

  private async applyResume(answer: ResumeAnswer, fallbackProxy: string): Promise<void> {
    const proxy = answer.proxy ?? fallbackProxy;
    // The proxy of the remembered sign-in fills the proxy field; only a text can be sent back later.
    if (answer.proxy !== undefined) this.set({ forms: { proxy: answer.proxy } });
    if (answer.user && answer.offline !== true) {
      this.epoch++;
      this.set({ session: { user: answer.user }, resumeNotice: null });
      if (answer.warning) this.showError(answer.warning);
      try {
        await this.loadKeys(proxy);
      } catch (failure) {
        const message = errorText(failure);
        if (!this.takeLostSignIn(message)) this.showError(message);
        return;
      }
      await this.autoConfigure(proxy);
      return;
    }
    this.set({ session: { user: null, keys: [], groups: [], selectedKeyId: 0, selectedGroupId: 0 } });
    const message =
      answer.warning || (answer.offline === true ? TEXT.resumeOffline : answer.remembered ? TEXT.resumeRemembered : '');
    this.set({
      resumeNotice: message
        ? { message, retryable: answer.offline === true || answer.remembered, remembered: answer.remembered }
        : null,
    });
  }

  signOut(): Promise<void> {
    return this.run('正在退出', async () => {
      try {
        const answer = await this.api.logout();
        this.clearAccountView();
        this.set({ resumeNotice: null });
        if (answer.warning) this.showError(answer.warning);
        else this.showSuccess(TEXT.logoutDone);
      } catch (failure) {
        this.clearAccountView();
        this.set({
          notice: null,
          resumeNotice: { message: TEXT.logoutLeadIn + errorText(failure), retryable: false, remembered: true },
        });
      }
    });
  }

  /** Loads the keys and picks one; without a usable key, loads the groups for the key creation. */
  async loadKeys(proxy: string = this.state.forms.proxy): Promise<void> {
    const epoch = this.epoch;
    const keys = await this.api.keys(proxy);
    if (this.epoch !== epoch) return;
    const usable = keys.filter(isUsableKey);
    let selected = this.state.session.selectedKeyId;
    if (!usable.some((key) => key.id === selected)) {
      selected = (usable.find((key) => key.group === PREFERRED_GROUP) ?? usable[0])?.id ?? 0;
    }
    this.set({ session: { keys, selectedKeyId: selected } });
    if (usable.length > 0) return;
    const groups = await this.api.groups(proxy);
    if (this.epoch !== epoch) return;
    const group = groups.find((g) => g.name === PREFERRED_GROUP) ?? groups[0];
    this.set({ session: { groups, selectedGroupId: group?.id ?? 0 } });
  }

  refreshAccount(): Promise<void> {
    return this.run('正在刷新', async () => {
      const proxy = this.state.forms.proxy;
      this.set({ session: { user: await this.api.account(proxy) } });
      await this.loadKeys(proxy);
      this.showSuccess(TEXT.accountRefreshed);
    });
  }

  /** Configures Codex once by itself when the native side says it may; never fails its caller. */
  private async autoConfigure(proxy: string = this.state.forms.proxy): Promise<void> {
    const findKey = (keys: KeyRecord[]) => keys.find((key) => key.status === 'active' && key.group === PREFERRED_GROUP);
    try {
      const epoch = this.epoch;
      const status = await this.api.status();
      if (this.epoch !== epoch) return;
      this.setCodex(status);
      if (status.autoEligible !== true) return;
      let keys = await this.api.keys(proxy);
      let key = findKey(keys);
      if (!key) {
        const groups = await this.api.groups(proxy);
        const group = groups.find((g) => g.name === PREFERRED_GROUP);
        if (!group || this.epoch !== epoch) return;
        await this.api.createKey(group.id, proxy);
        keys = await this.api.keys(proxy);
        key = findKey(keys);
      }
      if (!key || this.epoch !== epoch) return;
      this.set({ session: { keys, selectedKeyId: key.id } });
      const applied = await this.api.applyAuto(key.id, proxy);
      if (this.epoch !== epoch) return;
      this.setCodex(applied);
      if (applied.configured === true) this.showSuccess(TEXT.autoConfigured);
    } catch (failure) {
      const message = errorText(failure);
      if (!this.takeLostSignIn(message)) {
        this.showError(`自动配置未完成：${message}。可点「一键配置」重试。`);
      }
    }
  }

  // ---- sites and pages ----

  openSite(kind: SiteKind): Promise<void> | void {
    if (!this.state.session.user && SITES_NEEDING_USER.has(kind)) {
      this.set({ session: { pendingSite: kind }, notice: null });
      this.openLogin();
      return;
    }
    return this.run(`正在打开${SITE_LABELS[kind]}`, async () => {
      await this.api.commerce(kind, this.state.forms.proxy);
    });
  }

  openInBrowser(kind: OpenKind): Promise<void> {
    return this.run('正在打开网站', async () => {
      await this.api.open(kind);
    });
  }

  // ---- home ----

  createKey(): Promise<void> {
    return this.run('正在创建密钥', async () => {
      const proxy = this.state.forms.proxy;
      await this.api.createKey(this.state.session.selectedGroupId, proxy);
      await this.loadKeys(proxy);
      this.showSuccess(TEXT.keyCreated);
    });
  }

  configure(): Promise<void> | void {
    const conflict = this.state.codex.status?.conflict === true;
    if (conflict && !this.confirm(TEXT.applyConflict)) return;
    return this.run('正在配置', async () => {
      this.setCodex(await this.api.apply(this.state.session.selectedKeyId, this.state.forms.proxy, conflict));
      this.showSuccess(TEXT.applied);
    });
  }

  restore(): Promise<void> | void {
    const conflict = this.state.codex.status?.conflict === true;
    if (!this.confirm(conflict ? TEXT.restoreConflict : TEXT.restoreAsk)) return;
    return this.run('正在恢复', async () => {
      this.setCodex(await this.api.restore(conflict));
      this.showSuccess(TEXT.restored);
    });
  }

  launchDesktop(): Promise<void> {
    return this.run('正在启动', async () => {
      await this.api.launch();
      this.showSuccess(TEXT.launched);
    });
  }

  installCli(): Promise<void> {
    return this.run('正在从官方下载并校验，请稍候…', async () => {
      const installed = await this.api.install(this.state.forms.proxy);
      this.setRuntime(await this.api.runtime());
      this.showSuccess(`Codex 命令行版 ${installed.version} 已安装，可直接启动。`);
    });
  }

  launchCli(): Promise<void> {
    return this.run('正在启动命令行版', async () => {
      await this.api.launchCli();
      this.showSuccess(TEXT.cliLaunched);
    });
  }

  // ---- wallet and network ----

  redeem(): Promise<void> {
    return this.run('正在兑换', async () => {
      const proxy = this.state.forms.proxy;
      await this.api.redeem(this.state.forms.redeemCode, proxy);
      this.set({ forms: { redeemCode: '' } });
      this.set({ session: { user: await this.api.account(proxy) } });
      this.showSuccess(TEXT.redeemed);
    });
  }

  diagnose(): Promise<void> {
    return this.run('正在检测连接', async () => {
      this.set({ diagnostics: await this.api.diagnose(this.state.forms.proxy) });
      this.showSuccess(TEXT.diagnosed);
    });
  }

  // ---- update ----

  checkUpdate(): Promise<void> | void {
    if (this.busy) return;
    this.set({ dialogs: { updateOpen: true } });
    return this.run('正在检查更新', async () => {
      this.set({ dialogs: { update: null, updateError: '', updateStarted: false } });
      try {
        this.set({ dialogs: { update: await this.api.checkUpdate(this.state.forms.proxy) } });
      } catch (failure) {
        this.set({ dialogs: { updateError: TEXT.updateCheckLeadIn + errorText(failure) } });
      }
    });
  }

  installUpdate(): Promise<void> | void {
    const update = this.state.dialogs.update;
    if (this.busy || update?.available !== true) return;
    if (!this.confirm(`下载并更新到 ${update.version}？更新会关闭青禾云栈助手，请先保存正在进行的工作。`)) return;
    return this.run('正在下载并更新', async () => {
      this.set({ dialogs: { updateError: '' } });
      try {
        await this.api.installUpdate(this.state.forms.proxy);
        this.set({ dialogs: { updateStarted: true } });
      } catch (failure) {
        this.set({ dialogs: { updateError: TEXT.updateInstallLeadIn + errorText(failure) } });
      }
    });
  }

  closeUpdate(): void {
    this.set({ dialogs: { updateOpen: false } });
  }
}

type Settled<T> = { ok: true; value: T } | { ok: false; failure: unknown };

function settle<T>(promise: Promise<T>): Promise<Settled<T>> {
  return promise.then(
    (value) => ({ ok: true, value }),
    (failure) => ({ ok: false, failure }),
  );
}
