import { useEffect } from 'react';
import { CONTROLS, usable } from './keyboardPlace';

/**
 * The stops Tab goes through in `scope`, in order: every usable control, and of a group of radio
 * buttons only the one the keyboard enters it by (the checked one, else the first).
 */
export function tabStops(scope: ParentNode): HTMLElement[] {
  const stops = [...scope.querySelectorAll(CONTROLS)].filter(usable);
  const entered = new Map<string, HTMLInputElement>();
  for (const stop of stops) {
    if (!(stop instanceof HTMLInputElement) || stop.type !== 'radio' || stop.name === '') continue;
    const first = entered.get(stop.name);
    if (!first || (!first.checked && stop.checked)) entered.set(stop.name, stop);
  }
  return stops.filter((stop) => !(stop instanceof HTMLInputElement && stop.type === 'radio' && stop.name !== '' && entered.get(stop.name) !== stop));
}

/**
 * Where Tab (or Shift+Tab, `backwards`) takes the keyboard from `current` when the engine would
 * leave the window or the dialog: past the last stop the first, before the first the last; from
 * no stop at all (the page, the dialog itself) the first or the last. Null lets the engine move it,
 * between two stops.
 */
export function nextStop(stops: readonly HTMLElement[], current: Element | null, backwards: boolean, inDialog: boolean): HTMLElement | null {
  if (stops.length === 0) return null;
  const index = current ? stops.indexOf(current as HTMLElement) : -1;
  const first = stops[0]!;
  const last = stops[stops.length - 1]!;
  if (index < 0) {
    if (!current || current === document.body || current instanceof HTMLDialogElement) return backwards ? last : first;
    // From a control outside the stops (a heading given the keyboard for a moment) the engine goes
    // on from where it is; in a dialog it would leave the dialog past its end, so the move is made here.
    if (!inDialog) return null;
    const after = stops.find((stop) => current.compareDocumentPosition(stop) & Node.DOCUMENT_POSITION_FOLLOWING);
    const before = [...stops].reverse().find((stop) => current.compareDocumentPosition(stop) & Node.DOCUMENT_POSITION_PRECEDING);
    return backwards ? before ?? last : after ?? first;
  }
  if (backwards) return index === 0 ? last : null;
  return index === stops.length - 1 ? first : null;
}

/** The scope Tab stays in: the modal dialog on top, else the whole window. */
function scopeOf(): { scope: ParentNode; inDialog: boolean } {
  const dialogs = [...document.querySelectorAll('dialog[open]')];
  const top = dialogs[dialogs.length - 1];
  return top ? { scope: top, inDialog: true } : { scope: document.body, inDialog: false };
}

/** Tab goes round the window's controls, and inside a modal dialog round the dialog's, as in a desktop window. */
export function useTabCycle(): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey || event.defaultPrevented) return;
      const { scope, inDialog } = scopeOf();
      const target = nextStop(tabStops(scope), document.activeElement, event.shiftKey, inDialog);
      if (!target) return;
      event.preventDefault();
      target.focus();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);
}
