import { options, type VNode } from 'preact';

// The icon set marks every drawing with its own class names; the interface's class names all carry the
// "ts-" prefix, so those marks are dropped before the icon is rendered.
const previousVnodeHook = options.vnode;
options.vnode = (vnode: VNode) => {
  if (vnode.type === 'svg') {
    const props = vnode.props as { class?: unknown };
    if (typeof props.class === 'string' && props.class.includes('lucide')) {
      const kept = props.class.split(' ').filter((name) => name !== '' && !name.startsWith('lucide'));
      if (kept.length > 0) props.class = kept.join(' ');
      else delete props.class;
    }
  }
  previousVnodeHook?.(vnode);
};

export {
  ArrowDownToLine,
  ArrowRight,
  BookOpen,
  Check,
  ChevronRight,
  CircleHelp,
  ExternalLink,
  Gauge,
  KeyRound,
  LoaderCircle,
  LogOut,
  MessagesSquare,
  Orbit,
  Radio,
  RefreshCw,
  Rocket,
  RotateCcw,
  ShieldCheck,
  ShoppingBag,
  Sparkles,
  Ticket,
  Wallet,
  X,
} from 'lucide-preact';
