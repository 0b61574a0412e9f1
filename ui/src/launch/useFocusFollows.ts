import { useCallback, useLayoutEffect, useRef } from 'react';
import type { FocusEvent } from 'react';

/** Whether the focus was lost by the spot itself (its button removed or disabled), not moved away by the player. */
function lostInPlace(element: Element | null): boolean {
  return element === null || !element.isConnected || (element instanceof HTMLButtonElement && element.disabled);
}

/**
 * One spot whose button is replaced as the operation moves on ("Играть", "Пауза", "Продолжить",
 * "Завершить игру"): when the button that had the keyboard goes, the focus would fall to the page
 * body and the next Tab start again at the sidebar. While the keyboard is in the spot, each new
 * `face` gives it to the spot's action, its last button, once that can be pressed. The focus the
 * player moves elsewhere is left alone.
 */
export function useFocusFollows<T extends HTMLElement>(face: string) {
  const spot = useRef<T>(null);
  // True while the keyboard is in the spot, or was until the spot itself lost it.
  const holding = useRef(false);
  const onFocus = useCallback(() => {
    holding.current = true;
  }, []);
  const onBlur = useCallback((event: FocusEvent) => {
    if (event.relatedTarget !== null && !spot.current?.contains(event.relatedTarget as Node)) {
      holding.current = false;
      return;
    }
    // A blur without a new target is a click beside every control, or the button going away or
    // being disabled: tell them apart once the change that caused it is done.
    const left = event.target;
    queueMicrotask(() => {
      if (!lostInPlace(left) && !spot.current?.contains(document.activeElement)) holding.current = false;
    });
  }, []);
  useLayoutEffect(() => {
    const row = spot.current;
    if (!row || !holding.current) return;
    const active = document.activeElement;
    const lost = active === null || active === document.body || (row.contains(active) && lostInPlace(active));
    if (!lost) return;
    // The spot's own action is its last button; a disabled one keeps the turn for the next face.
    const buttons = row.querySelectorAll('button');
    const next = buttons[buttons.length - 1];
    if (next && !next.disabled) next.focus();
  }, [face]);
  return { ref: spot, onFocus, onBlur };
}
