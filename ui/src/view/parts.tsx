import type { ComponentChildren, RefObject, VNode } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { X } from '../icons';
import type { Store } from '../store';

export function Button(props: {
  icon?: VNode;
  secondary?: boolean;
  submit?: boolean;
  disabled?: boolean;
  onClick?: () => void;
  children: ComponentChildren;
}) {
  return (
    <button
      type={props.submit ? 'submit' : 'button'}
      class={props.secondary ? 'ts-button secondary' : 'ts-button'}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      {props.icon}
      {props.children}
    </button>
  );
}

export function TextButton(props: {
  class?: string;
  disabled?: boolean;
  onClick?: () => void;
  children: ComponentChildren;
}) {
  return (
    <button
      type="button"
      class={props.class ? `ts-text-button ${props.class}` : 'ts-text-button'}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}

export function PageTitle(props: { eyebrow: string; title: string; text: string }) {
  return (
    <div class="ts-page-title">
      <span>{props.eyebrow}</span>
      <h1>{props.title}</h1>
      <p>{props.text}</p>
    </div>
  );
}

export function IconHeading(props: { icon: VNode; children: ComponentChildren }) {
  return (
    <span class="ts-icon-heading">
      {props.icon}
      {props.children}
    </span>
  );
}

/** What Tab and Shift+Tab cycle over inside a dialog. */
const FOCUSABLE = 'button:not(:disabled),input:not(:disabled),a[href]';

/** The open dialogs, the last opened on top: only the top one answers the keyboard. */
const openDialogs: RefObject<HTMLElement | null>[] = [];

/**
 * The keyboard and focus rules of an open dialog: the element that had the focus gets it back when the
 * dialog closes; Escape asks to close; Tab and Shift+Tab cycle over the dialog's own controls and never
 * leave it. With `focusSelf` the dialog takes the focus itself when it opens.
 */
export function useDialogFocus(
  dialog: RefObject<HTMLElement | null>,
  options: { focusSelf: boolean; onEscape: () => void },
) {
  // Read while rendering, before a field inside the dialog takes the focus.
  const [before] = useState(() => document.activeElement as HTMLElement | null);
  const onEscape = useRef(options.onEscape);
  onEscape.current = options.onEscape;

  useLayoutEffect(() => {
    openDialogs.push(dialog);
    if (options.focusSelf) dialog.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (openDialogs[openDialogs.length - 1] !== dialog || !dialog.current) return;
      if (event.key === 'Escape') {
        onEscape.current();
        return;
      }
      if (event.key !== 'Tab') return;
      const items = Array.from(dialog.current.querySelectorAll<HTMLElement>(FOCUSABLE));
      event.preventDefault();
      if (items.length === 0) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey
        ? at <= 0
          ? items[items.length - 1]
          : items[at - 1]
        : at === -1 || at === items.length - 1
          ? items[0]
          : items[at + 1];
      // A move by Tab is keyboard focus, shown with the page's focus ring also where it follows a mouse click.
      next.focus({ focusVisible: true });
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      openDialogs.splice(openDialogs.indexOf(dialog), 1);
      if (before && before !== document.body && before.isConnected) before.focus();
    };
  }, []);
}

/** The frame both dialogs share: backdrop, dialog section, close button and brand mark. */
export function Modal(props: {
  store: Store;
  labelledBy: string;
  update?: boolean;
  closeLabel: string;
  brand: VNode;
  onClose: () => void;
  children: ComponentChildren;
}) {
  const { store, onClose } = props;
  const busy = store.isBusy;
  const section = useRef<HTMLElement>(null);
  useDialogFocus(section, {
    focusSelf: props.update === true,
    // Escape waits for a running operation, as the close button and the backdrop do.
    onEscape: () => {
      if (!store.busyFlag) onClose();
    },
  });
  return (
    <div
      class="ts-modal-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && !busy) onClose();
      }}
    >
      <section
        ref={section}
        class={props.update ? 'ts-modal ts-update-modal' : 'ts-modal'}
        role="dialog"
        aria-modal="true"
        aria-labelledby={props.labelledBy}
        tabIndex={props.update ? -1 : undefined}
      >
        <button type="button" class="ts-modal-close" aria-label={props.closeLabel} disabled={busy} onClick={onClose}>
          <X size={20} />
        </button>
        <span class="ts-brand-symbol">{props.brand}</span>
        {props.children}
      </section>
    </div>
  );
}

/** Focuses a field once, as soon as it is shown and enabled (it may appear while an operation ends). */
export function useFocusWhenReady<T extends HTMLInputElement>(disabled: boolean) {
  const ref = useRef<T>(null);
  const done = useRef(false);
  useLayoutEffect(() => {
    if (done.current || disabled) return;
    done.current = true;
    ref.current?.focus();
  }, [disabled]);
  return ref;
}
