import { useEffect, useLayoutEffect, useRef } from 'react';
import { keyboardPlace } from './keyboardPlace';

// Web views without modal support (and test documents) still get an open dialog.
function showModal(dialog: HTMLDialogElement): void {
  if (typeof dialog.showModal === 'function') dialog.showModal();
  else dialog.setAttribute('open', '');
}

const FIRST_FIELD = 'form input:not([type="hidden"]):not(:disabled), form select:not(:disabled), form textarea:not(:disabled)';

/**
 * A dialog that asks for something opens ready to type it: the engine would focus its first
 * control, which is the close button of the heading. A dialog without a form keeps that.
 */
function focusFirstField(dialog: HTMLDialogElement): void {
  dialog.querySelector<HTMLElement>(FIRST_FIELD)?.focus();
}

type Opener = ReturnType<typeof keyboardPlace.watch>;

/**
 * Closes the dialog and gives the keyboard back to the control that opened it, or, when what the
 * dialog did took that control away, to the control at its place; only when the focus is still in
 * the dialog or nowhere (the engine restores it itself on most closes, not on every one).
 */
function closeAndGiveBack(dialog: HTMLDialogElement, opener: { current: Opener | null }): void {
  const back = opener.current;
  opener.current = null;
  // Closed by the engine already (Escape), only the keyboard is left to give back.
  if (dialog.open && typeof dialog.close === 'function') dialog.close();
  else if (dialog.open) dialog.removeAttribute('open');
  const active = document.activeElement;
  if (back && (active === null || active === document.body || dialog.contains(active))) back.release()?.focus();
}

/**
 * Drives a native modal <dialog> from a flag. While `busy`, Escape is refused; Chromium
 * still closes a modal on the third Escape in a row (its `cancel` is then not cancelable),
 * so a close that happens while busy reopens the dialog at once. The `close` event of such
 * a close can come late, so the `open` attribute is watched as well. Any other close
 * (Escape, the form method) is reported through `onClosed`.
 */
export function useModalDialog(open: boolean, busy: boolean, onClosed: () => void) {
  const ref = useRef<HTMLDialogElement>(null);
  const live = useRef({ open, busy, onClosed });
  // The control that had the keyboard when the dialog opened: it has it again once the dialog goes.
  const opener = useRef<Opener | null>(null);
  useLayoutEffect(() => {
    live.current = { open, busy, onClosed };
  });

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) {
      const active = document.activeElement;
      opener.current = active instanceof HTMLElement && active !== document.body && !dialog.contains(active) ? keyboardPlace.watch(active) : null;
      showModal(dialog);
      focusFirstField(dialog);
    } else if (!open && (dialog.open || opener.current)) {
      closeAndGiveBack(dialog, opener);
    }
  }, [open]);

  // A dialog shown while mounted (the safety and crash dialogs) is unmounted while still open:
  // it is closed first, before it leaves the document, so the focus goes back as after Escape.
  useLayoutEffect(() => {
    const dialog = ref.current;
    return () => {
      if (dialog?.open) closeAndGiveBack(dialog, opener);
    };
  }, []);

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const reopenIfBusy = (): boolean => {
      if (!live.current.open || !live.current.busy) return false;
      if (!dialog.open && dialog.isConnected) showModal(dialog);
      return true;
    };
    const onCancel = (event: Event) => {
      if (live.current.busy) event.preventDefault();
    };
    const onClose = () => {
      // A late event of a close already undone (the dialog is open again) means nothing.
      if (!live.current.open || dialog.open || reopenIfBusy()) return;
      live.current.onClosed();
    };
    const watcher = typeof MutationObserver === 'function' ? new MutationObserver(() => void reopenIfBusy()) : undefined;
    watcher?.observe(dialog, { attributes: true, attributeFilter: ['open'] });
    dialog.addEventListener('cancel', onCancel);
    dialog.addEventListener('close', onClose);
    return () => {
      watcher?.disconnect();
      dialog.removeEventListener('cancel', onCancel);
      dialog.removeEventListener('close', onClose);
    };
  }, []);

  return ref;
}
