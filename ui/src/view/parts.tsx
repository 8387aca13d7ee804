import type { ComponentChildren, VNode } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { X } from '../icons';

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

export const FOCUSABLE = 'button:not(:disabled),input:not(:disabled),a[href]';

/** The frame both dialogs share: backdrop, dialog section, close button and brand mark. */
export function Modal(props: {
  labelledBy: string;
  update?: boolean;
  closeLabel: string;
  brand: VNode;
  busy: boolean;
  onClose: () => void;
  children: ComponentChildren;
}) {
  const section = useRef<HTMLElement>(null);
  // Read while rendering, before a field inside the dialog takes the focus.
  const [before] = useState(() => document.activeElement as HTMLElement | null);
  useLayoutEffect(() => {
    // The element that had the focus gets it back when the dialog closes.
    if (props.update) section.current?.focus();
    return () => {
      if (before && before !== document.body && before.isConnected) before.focus();
    };
  }, []);
  return (
    <div
      class="ts-modal-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && !props.busy) props.onClose();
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
        <button type="button" class="ts-modal-close" aria-label={props.closeLabel} disabled={props.busy} onClick={props.onClose}>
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
