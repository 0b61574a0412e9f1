import { useCallback, useLayoutEffect, useRef, useState } from 'react';
import type { User } from '../native/types';
import { asUser } from './user';

/**
 * The signed-in account. The account reference changes at once, before any render, so every
 * late reply can be compared with it; `onAccountChange` resets each area's per-account state.
 */
export function useSession(onAccountChange: () => void) {
  const [user, setUser] = useState<User | null>(null);
  const accountRef = useRef<string | null>(null);
  const reset = useRef(onAccountChange);
  useLayoutEffect(() => {
    reset.current = onAccountChange;
  });

  const setSession = useCallback((given: User | null) => {
    const next = asUser(given);
    const id = next?.id ?? null;
    if (id !== accountRef.current) {
      accountRef.current = id;
      reset.current();
    }
    setUser(next);
  }, []);

  return { user, accountId: user?.id ?? null, accountRef, setSession };
}
