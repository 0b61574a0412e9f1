import { useCallback, useLayoutEffect, useRef } from 'react';
import type { MouseEvent } from 'react';
import { pressCounts } from './handOver';

/**
 * One spot, one intent. `face` names what the button in a spot does now (its action and whether
 * it can be pressed); when it changes, another button has taken the spot, and the second click of
 * a double-click meant for the one before would land on it. Each change is counted; a single
 * click notes the count it was pressed at, and a later click of the same series counts only
 * while no change came since (`pressCounts`). No clock is read: the series is the desktop's.
 */
export function useHandOver(face: string) {
  const shown = useRef<string | null>(null);
  const changes = useRef(0);
  // The change count when the last single click was pressed in this spot; none seen yet.
  const firstClickAt = useRef<number | null>(null);
  useLayoutEffect(() => {
    // The first face is not a change: the spot was empty, nobody's first click was meant elsewhere.
    if (shown.current !== null && shown.current !== face) changes.current += 1;
    shown.current = face;
  }, [face]);
  return useCallback(
    (action: () => void) => (event: MouseEvent) => {
      const clickCount = event.detail;
      if (clickCount === 1) firstClickAt.current = changes.current;
      if (pressCounts({ clickCount, sameButtonAsFirstClick: firstClickAt.current === changes.current })) action();
    },
    [],
  );
}
