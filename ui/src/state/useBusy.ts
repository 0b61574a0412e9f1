import { useCallback, useState } from 'react';

/** Refreshes and page loads overlap; the flag stays set until the last of them ends. */
export function useBusy() {
  const [count, setCount] = useState(0);
  const begin = useCallback(() => setCount((n) => n + 1), []);
  const end = useCallback(() => setCount((n) => n - 1), []);
  return { busy: count > 0, begin, end };
}

export type Busy = ReturnType<typeof useBusy>;
