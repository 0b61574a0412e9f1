// What a player does to a control, as the engine delivers it, for the page's component tests.
import { act } from 'react';

const inputValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;

/** Types `value` into the field as the engine reports it: the value set, then an `input` event. */
export async function typeInto(input: HTMLInputElement, value: string) {
  await act(async () => {
    inputValue.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

/** Escape as the engine handles it: a cancelable `cancel`, then the close unless it was refused. */
export const escapeDialog = (dialog: HTMLDialogElement) =>
  act(async () => {
    const cancel = new Event('cancel', { cancelable: true });
    dialog.dispatchEvent(cancel);
    if (cancel.defaultPrevented) return;
    dialog.removeAttribute('open');
    dialog.dispatchEvent(new Event('close'));
  });
