import { useCallback, useLayoutEffect, useRef } from 'react';
import type { MouseEvent } from 'react';

/**
 * How long a button that has just taken another's place ignores the pointer. GTK's double-click
 * time is 400 ms by default; a second click lands up to about that long after the first, and the
 * first one's effect (the new button) shows some time after it, so a little more is kept.
 */
export const HAND_OVER_MS = 500;

/**
 * One spot, one intent. `face` names what the button in a spot does now (its action and whether
 * it can be pressed); when it changes, another button has taken the spot, and the second click of
 * a double-click meant for the one before would land on it. For `HAND_OVER_MS` after the change a
 * pointer press there is ignored. A press from the keyboard (a click without a pointer count) is
 * aimed at what has focus and always counts.
 */
export function useHandOver(face: string) {
  const shown = useRef<{ face: string; at: number } | null>(null);
  useLayoutEffect(() => {
    const last = shown.current;
    // The first face is not a change: the spot was empty, nobody's first click was meant elsewhere.
    if (last === null) shown.current = { face, at: -Infinity };
    else if (last.face !== face) shown.current = { face, at: performance.now() };
  }, [face]);
  return useCallback(
    (action: () => void) => (event: MouseEvent) => {
      const since = shown.current?.at ?? -Infinity;
      if (event.detail > 0 && performance.now() - since < HAND_OVER_MS) return;
      action();
    },
    [],
  );
}
