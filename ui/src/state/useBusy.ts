import { useCallback, useState } from 'react';

/**
 * Refreshes and page loads overlap; the flag stays set until the last of them ends. `begin`
 * gives the one end of that piece of work: calling it again (its reply after its clean-up, say)
 * ends nothing more.
 */
export function useBusy() {
  const [count, setCount] = useState(0);
  const begin = useCallback(() => {
    setCount((n) => n + 1);
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      setCount((n) => n - 1);
    };
  }, []);
  return { busy: count > 0, begin };
}

export type Busy = ReturnType<typeof useBusy>;
