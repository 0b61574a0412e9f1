import { useCallback, useRef, useState } from 'react';

/**
 * The page's one rule for work in flight: each action that talks to the native side runs under
 * a key, held in a ref from before the call until its work ends, so a second press before React
 * has rendered finds it taken and does nothing (a second press of the same action is the same
 * press: it neither sends nor shows anything); `held(key)` is what its button shows as disabled.
 * Work whose reply comes before its effect (a stop, a cancel) keeps the key until the effect shows.
 */
export function useInFlight() {
  const taken = useRef(new Set<string>());
  const [shown, setShown] = useState<ReadonlySet<string>>(() => new Set());

  const run = useCallback(async <T>(key: string, work: () => Promise<T>): Promise<T | undefined> => {
    if (taken.current.has(key)) return undefined;
    taken.current.add(key);
    setShown(new Set(taken.current));
    try {
      return await work();
    } finally {
      taken.current.delete(key);
      setShown(new Set(taken.current));
    }
  }, []);

  const held = useCallback((key: string) => shown.has(key), [shown]);
  /** Whether the key is taken now, for code that must know before the next render. */
  const busy = useCallback((key: string) => taken.current.has(key), []);
  return { run, held, busy };
}

export type InFlight = ReturnType<typeof useInFlight>;
