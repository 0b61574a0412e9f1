import { useCallback, useEffect, useLayoutEffect, useRef } from 'react';
import type { MouseEvent } from 'react';
import { EMPTY_SPOT, pressIntent } from './handOver';
import type { SpotEvent, SpotMemory } from './handOver';

/**
 * One spot, one intent. `face` names what the button in a spot does now (its action and whether
 * it can be pressed); when it changes, another button has taken the spot, and the second click of
 * a double-click, or the auto-repeat of a key held down, meant for the one before would land on
 * it. The spot hands every change, key and click to `pressIntent` and acts on what it decides.
 */
export function useHandOver(face: string) {
  const shown = useRef<string | null>(null);
  const memory = useRef<SpotMemory<EventTarget | null>>(EMPTY_SPOT);
  const feed = useCallback((event: SpotEvent<EventTarget | null>) => {
    const next = pressIntent(memory.current, event);
    memory.current = next.memory;
    return next.press;
  }, []);
  useLayoutEffect(() => {
    // The first face is not a change: the spot was empty, nobody's press was meant elsewhere.
    if (shown.current !== null && shown.current !== face) feed({ type: 'replaced' });
    shown.current = face;
  }, [face, feed]);
  useEffect(() => {
    // The window's capture phase sees every key before anything can stop it, and its keyup
    // wherever the focus has gone since.
    const down = (e: KeyboardEvent) => feed({ type: 'keydown', key: e.key, repeat: e.repeat, target: e.target });
    const up = (e: KeyboardEvent) => feed({ type: 'keyup', key: e.key });
    const blur = () => feed({ type: 'blur' });
    window.addEventListener('keydown', down, true);
    window.addEventListener('keyup', up, true);
    window.addEventListener('blur', blur);
    return () => {
      window.removeEventListener('keydown', down, true);
      window.removeEventListener('keyup', up, true);
      window.removeEventListener('blur', blur);
    };
  }, [feed]);
  return useCallback(
    (action: () => void) => (event: MouseEvent) => {
      if (feed({ type: 'click', detail: event.detail, target: event.currentTarget })) action();
    },
    [feed],
  );
}
