import {
  ArrowRight,
  BookOpen,
  ExternalLink,
  MessagesSquare,
  Orbit,
  Radio,
  RefreshCw,
  ShieldCheck,
  ShoppingBag,
  Sparkles,
  Ticket,
  Wallet,
} from '../icons';
import type { DiagnoseItem } from '../answers';
import type { Store } from '../store';
import { Button, IconHeading, PageTitle, TextButton } from './parts';

const CATEGORIES = [
  { title: '中转额度', text: '为 AI 工作流补充能量', icon: <Wallet size={26} /> },
  { title: 'AI 账号', text: '查看可供选择的账号服务', icon: <Sparkles size={26} /> },
  { title: '邮箱与工具', text: '完善你的日常工作装备', icon: <ShoppingBag size={26} /> },
];

export function Shop({ store }: { store: Store }) {
  const busy = store.isBusy;
  return (
    <>
      <PageTitle
        eyebrow="TESSERA MARKET"
        title="让好工具，陪你走得更远。"
        text="中转充值、AI 账号与实用工具，都在你的云栈。"
      />
      <section class="ts-market-banner">
        <div>
          <span class="ts-chip">商品展示中</span>
          <h2>
            你的下一个好帮手，
            <br />
            正在云栈等你。
          </h2>
          <p>内置商城使用当前云栈账号。商品价格、库存与开售状态以商城实时信息为准。</p>
          <Button icon={<ShoppingBag size={16} />} disabled={busy} onClick={() => store.openSite('shop')}>
            进入内置商城
          </Button>
          <TextButton disabled={busy} onClick={() => store.openInBrowser('shop')}>
            浏览器打开
            <ExternalLink size={13} />
          </TextButton>
          <p class="ts-fine-print">浏览器有独立的登录状态。</p>
        </div>
        <Orbit size={160} strokeWidth={0.7} />
      </section>
      <div class="ts-category-grid">
        {CATEGORIES.map((category) => (
          <button
            type="button"
            key={category.title}
            class="ts-panel ts-category"
            disabled={busy}
            onClick={() => store.openSite('shop')}
          >
            {category.icon}
            <h3>{category.title}</h3>
            <p>{category.text}</p>
            <span>
              查看商品
              <ArrowRight size={15} />
            </span>
          </button>
        ))}
      </div>
      <section class="ts-panel ts-info-panel">
        <Ticket size={24} />
        <div>
          <h3>购买记录，一处查看</h3>
          <p>登录助手后，使用当前云栈账号查看个人订单与交付内容。</p>
        </div>
        <Button secondary disabled={busy} onClick={() => store.openSite('orders')}>
          我的订单
        </Button>
      </section>
    </>
  );
}

export function Community({ store }: { store: Store }) {
  const busy = store.isBusy;
  return (
    <>
      <PageTitle
        eyebrow="COMMUNITY & LEARNING"
        title="一起交流，继续成长。"
        text="论坛与教学在助手内打开，登录后使用同一个云栈身份。"
      />
      <div class="ts-wallet-grid">
        <section class="ts-panel">
          <IconHeading icon={<MessagesSquare size={22} />}>云栈论坛</IconHeading>
          <p class="ts-muted">分享使用经验、交流创作想法，使用当前云栈账号参与讨论。</p>
          <Button icon={<ArrowRight size={16} />} disabled={busy} onClick={() => store.openSite('forum')}>
            进入云栈论坛
          </Button>
        </section>
        <section class="ts-panel">
          <IconHeading icon={<BookOpen size={22} />}>教学中心</IconHeading>
          <p class="ts-muted">查看操作指南和使用教程，从第一次连接到日常创作。</p>
          <Button secondary icon={<ArrowRight size={16} />} disabled={busy} onClick={() => store.openSite('learn')}>
            打开教学中心
          </Button>
        </section>
      </div>
      <p class="ts-fine-print">
        <ShieldCheck size={13} />
        {store.state.session.user
          ? '内置商城与社区沿用当前云栈账号，无需重复输入密码。'
          : '进入商城或论坛前登录一次，登录后会自动继续打开。'}
      </p>
    </>
  );
}

function latencyText(item: DiagnoseItem): string {
  return item.ok === true ? `${item.latencyMs ?? ''} ms` : '未连接';
}

export function Network({ store }: { store: Store }) {
  const s = store.state;
  const busy = store.isBusy;
  return (
    <>
      <PageTitle
        eyebrow="CONNECTION CENTER"
        title="连接顺畅，灵感不断。"
        text="先检查直连；需要时，使用你已准备好的代理。"
      />
      <div class="ts-network-grid">
        <section class="ts-panel">
          <IconHeading icon={<Radio size={20} />}>连接检测</IconHeading>
          <p class="ts-muted">从这台电脑检查中转站和商城是否可以访问。</p>
          <div class="ts-diagnostics">
            {s.diagnostics.length === 0 ? (
              <div class="ts-empty">
                <Radio size={30} />
                <p>还没有连接检测结果</p>
                <small>点击检测，查看当前网络情况</small>
              </div>
            ) : (
              s.diagnostics.map((item, index) => (
                <div key={item.service ?? index}>
                  <span class={item.ok === true ? 'ts-status-dot' : 'ts-status-dot bad'} />
                  <span>
                    <strong>{item.service ?? ''}</strong>
                    <small>{item.detail ?? ''}</small>
                  </span>
                  <b>{latencyText(item)}</b>
                </div>
              ))
            )}
          </div>
          <Button icon={<RefreshCw size={16} />} disabled={busy} onClick={() => store.diagnose()}>
            检测连接
          </Button>
        </section>
        <section class="ts-panel">
          <IconHeading icon={<ShieldCheck size={20} />}>网络设置</IconHeading>
          <p class="ts-muted">默认直接连接。代理地址仅在本次助手会话中使用，不改系统网络。</p>
          <label>
            代理地址（可选）
            <input
              aria-label="代理地址"
              autocomplete="off"
              placeholder="http://127.0.0.1:7890"
              value={s.forms.proxy}
              disabled={busy}
              onInput={(event) => store.set({ forms: { proxy: event.currentTarget.value } })}
            />
          </label>
          <p class="ts-fine-print">支持 HTTP、HTTPS、SOCKS5。代理需已运行；Codex 本身的网络设置另行核验。</p>
          <div class="ts-note-box">
            <strong>还没有代理？</strong>
            <p>云栈线路自动开通仍在接入中。可以先检测直连，或使用已有的本机代理。</p>
          </div>
        </section>
      </div>
      <section class="ts-panel">
        <h3>常见问题</h3>
        <details>
          <summary>我已经有 Codex，配置会被清空吗？</summary>
          <p>助手负责接入云栈，模型与思考强度在Codex内选择。原配置会完整备份；其他程序改过文件时会停止自动恢复。</p>
        </details>
        <details>
          <summary>登录遇到验证或提示没有权限怎么办？</summary>
          <p>
            先在云栈网站完成注册、验证或账号核对。双重验证账号可在助手输入动态验证码；若网站启用人机验证，请先使用网页入口。
          </p>
          <TextButton disabled={busy} onClick={() => store.openSite('account')}>
            打开个人中心
            <ArrowRight size={13} />
          </TextButton>{' '}
          <TextButton disabled={busy} onClick={() => store.openInBrowser('account')}>
            在浏览器核对账号
            <ExternalLink size={13} />
          </TextButton>
        </details>
        <details>
          <summary>付款后怎样使用充值额度？</summary>
          <p>商品开售后，在商城订单中获取兑换码，返回“余额与充值”兑换。实际到账以服务端核验结果为准。</p>
        </details>
      </section>
    </>
  );
}
