import { ArrowRight, RefreshCw, ShoppingBag, Ticket, Wallet as WalletIcon } from '../icons';
import { balanceText, type Store } from '../store';
import { Button, IconHeading, PageTitle } from './parts';

export function Wallet({ store }: { store: Store }) {
  const s = store.state;
  const busy = store.isBusy;
  const user = s.session.user;
  const signedIn = user !== null;
  const { redeemCode } = s.forms;
  const canRedeem = signedIn && redeemCode.trim() !== '' && !busy;

  return (
    <>
      <PageTitle
        eyebrow="ACCOUNT & CREDITS"
        title="每一份投入，都用在创造上。"
        text="查看中转额度，兑换已购买的充值码。"
      />
      <div class="ts-wallet-grid">
        <section class="ts-panel ts-balance">
          <WalletIcon size={24} />
          <p>中转可用额度</p>
          <h2>{balanceText(user)}</h2>
          <small>按中转后台原始额度显示，充值兑换口径以商城商品说明为准。</small>
          <div class="ts-panel-actions">
            {signedIn ? (
              <Button icon={<RefreshCw size={16} />} disabled={busy} onClick={() => store.refreshAccount()}>
                刷新余额
              </Button>
            ) : (
              <Button icon={<RefreshCw size={16} />} disabled={busy} onClick={() => store.openLogin()}>
                登录查看
              </Button>
            )}
            <Button secondary disabled={busy} onClick={() => store.openSite('orders')}>
              我的订单
            </Button>
          </div>
        </section>
        <section class="ts-panel">
          <IconHeading icon={<Ticket size={20} />}>充值码兑换</IconHeading>
          <p class="ts-muted">从商城订单领取兑换码后，在这里完成兑换。</p>
          <form
            onSubmit={(event) => {
              event.preventDefault();
              if (canRedeem) void store.redeem();
            }}
          >
            <label>
              兑换码
              <input
                aria-label="兑换码"
                autocomplete="off"
                placeholder="粘贴你的兑换码"
                value={redeemCode}
                disabled={!signedIn || busy}
                onInput={(event) => store.set({ forms: { redeemCode: event.currentTarget.value } })}
              />
            </label>
            <Button submit icon={<ArrowRight size={16} />} disabled={!canRedeem}>
              确认兑换
            </Button>
          </form>
        </section>
      </div>
      <section class="ts-panel ts-info-panel">
        <ShoppingBag size={24} />
        <div>
          <h3>购买充值额度</h3>
          <p>云栈商城目前处于商品展示阶段。开售后，使用同一个云栈账号下单、扫码付款并领取兑换码。</p>
        </div>
        <Button secondary disabled={busy} onClick={() => store.openSite('shop')}>
          打开商城
        </Button>
      </section>
    </>
  );
}
