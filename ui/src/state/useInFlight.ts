import { useCallback, useRef, useState } from 'react';

/**
 * The page's one rule for work in flight: each action that talks to the native side runs under
 * a key, held in a ref from before the call until its reply, so a second press before React has
 * rendered finds it taken and does nothing; `held(key)` is what its button shows as disabled.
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
  return { run, held };
}

export type InFlight = ReturnType<typeof useInFlight>;
