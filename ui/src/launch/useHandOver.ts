import { useCallback, useLayoutEffect, useRef } from 'react';
import type { MouseEvent } from 'react';

/**
 * How long a button that has just taken another's place ignores the pointer. GTK's double-click
 * time is 400 ms by default; a second click lands up to about that long after the first, and the
 * first one's effect (the new button) shows some time after it, so a little more is kept.
 */
export const HAND_OVER_MS = 500;

/**
 * When the press was made: the input event's own time, taken when the pointer was pressed, on the
 * page's clock; a page busy when it came handles it later. Where the event carries no such time,
 * when it is handled.
 */
function pressedAt(event: MouseEvent): number {
  const now = performance.now();
  const made = event.timeStamp;
  return Number.isFinite(made) && made > 0 && made <= now + 1 ? made : now;
}

/**
 * One spot, one intent. `face` names what the button in a spot does now (its action and whether
 * it can be pressed); when it changes, another button has taken the spot, and the second click of
 * a double-click meant for the one before would land on it. A pointer press there is ignored for
 * `HAND_OVER_MS` after the change, and also when the press before it, on the button before, was
 * less than that long ago: on a busy page the second click may be handled well after the new
 * button showed: the press counts at the time it was made. A press from the
 * keyboard (a click without a pointer count) is aimed at what has focus and always counts.
 */
export function useHandOver(face: string) {
  const shown = useRef<{ face: string; at: number } | null>(null);
  const lastPress = useRef<{ face: string; at: number } | null>(null);
  useLayoutEffect(() => {
    const last = shown.current;
    // The first face is not a change: the spot was empty, nobody's first click was meant elsewhere.
    if (last === null) shown.current = { face, at: -Infinity };
    else if (last.face !== face) shown.current = { face, at: performance.now() };
  }, [face]);
  return useCallback(
    (action: () => void) => (event: MouseEvent) => {
      const now = pressedAt(event);
      const current = shown.current ?? { face: '', at: -Infinity };
      const previous = lastPress.current;
      if (event.detail > 0) {
        lastPress.current = { face: current.face, at: now };
        if (now - current.at < HAND_OVER_MS) return;
        if (previous && previous.face !== current.face && now - previous.at < HAND_OVER_MS) return;
      }
      action();
    },
    [],
  );
}
