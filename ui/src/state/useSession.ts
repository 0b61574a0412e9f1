import { useCallback, useRef, useState } from 'react';
import type { User } from '../native/types';
import { asUser } from './user';

/**
 * The signed-in account. The account reference changes at once, before any render, so every
 * late reply can be compared with it; each area resets its own state from `accountId`.
 */
export function useSession() {
  const [user, setUser] = useState<User | null>(null);
  const accountRef = useRef<string | null>(null);

  const setSession = useCallback((given: User | null) => {
    const next = asUser(given);
    accountRef.current = next?.id ?? null;
    setUser(next);
  }, []);

  return { user, accountId: user?.id ?? null, accountRef, setSession };
}
