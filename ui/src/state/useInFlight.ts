import { useCallback, useRef, useState } from 'react';
import type { MutableRefObject } from 'react';
import { useAccountReset } from './useAccountReset';

/**
 * The longest any one command may take: the native HTTP client gives a request 15 s to connect
 * and 180 s from there to the end of its reply. A key is never held past it, so a reply that
 * never comes cannot disable its control for good.
 */
export const COMMAND_TIME_LIMIT_MS = 195_000;

interface Taken {
  /** The account the key was taken for (null: signed out). */
  account: string | null;
  /** Tells this taking from a later one of the same key. */
  token: object;
}

/**
 * The page's one rule for work in flight: each action that talks to the native side runs under
 * a key, held in a ref from before the call until its work ends, so a second press before React
 * has rendered finds it taken and does nothing (a second press of the same action is the same
 * press: it neither sends nor shows anything); `held(key)` is what its button shows as disabled.
 * Work whose reply comes before its effect (a stop, a cancel) keeps the key until the effect shows.
 *
 * A key is freed when its work ends, when its time limit has passed, or when the account it was
 * taken for is no longer the signed-in one (late replies of that account are dropped anyway);
 * work that ends after its key was freed leaves the key alone, as someone may hold it again.
 */
export function useInFlight(accountId: string | null = null, accountRef?: MutableRefObject<string | null>) {
  const taken = useRef(new Map<string, Taken>());
  const [shown, setShown] = useState<ReadonlySet<string>>(() => new Set());
  const show = useCallback(() => setShown(new Set(taken.current.keys())), []);

  const release = useCallback(
    (key: string, token: object) => {
      if (taken.current.get(key)?.token !== token) return;
      taken.current.delete(key);
      show();
    },
    [show],
  );

  const run = useCallback(
    async <T>(key: string, work: () => Promise<T>, limitMs = COMMAND_TIME_LIMIT_MS): Promise<T | undefined> => {
      if (taken.current.has(key)) return undefined;
      const token = {};
      taken.current.set(key, { account: accountRef?.current ?? null, token });
      show();
      const timer = setTimeout(() => release(key, token), limitMs);
      try {
        return await work();
      } finally {
        clearTimeout(timer);
        release(key, token);
      }
    },
    [accountRef, release, show],
  );

  useAccountReset(accountId, () => {
    const now = accountRef?.current ?? accountId;
    for (const [key, entry] of taken.current) if (entry.account !== now) taken.current.delete(key);
    show();
  });

  const held = useCallback((key: string) => shown.has(key), [shown]);
  /** Whether the key is taken now, for code that must know before the next render. */
  const busy = useCallback((key: string) => taken.current.has(key), []);
  return { run, held, busy };
}

export type InFlight = ReturnType<typeof useInFlight>;
