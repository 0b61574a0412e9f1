import { useCallback, useRef, useState } from 'react';
import type { MutableRefObject } from 'react';
import { useAccountReset } from './useAccountReset';

/**
 * The longest one request of an account's action may take: the native HTTP client gives a
 * request 15 s to connect and 180 s from there to the end of its reply. An account's key is never
 * held past it, so a reply that never comes cannot disable its control for good.
 */
export const COMMAND_TIME_LIMIT_MS = 195_000;

/**
 * Whose work a key guards. An account's action (chat, friends, safety) is that account's: it ends
 * for the page when the account does, or at the request's time limit. A launcher-wide one (the
 * update, a launch, a repair, diagnostics) is the launcher's whoever is signed in, and takes as
 * long as it takes (a download, an installation): it is held until its own reply comes.
 */
export type KeyScope = 'account' | 'launcher';

interface Taken {
  /** The account the key was taken for (null: signed out); none for a launcher-wide key. */
  account: string | null;
  scope: KeyScope;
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
 * An account's key (`run`) is freed when its work ends, when its time limit has passed, or when
 * the account it was taken for is no longer the signed-in one (late replies of that account are
 * dropped anyway); a launcher-wide key (`runForLauncher`) only when its work ends. Work that ends
 * after its key was freed leaves the key alone, as someone may hold it again.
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

  const take = useCallback(
    async <T>(key: string, scope: KeyScope, work: () => Promise<T>, limitMs: number | undefined): Promise<T | undefined> => {
      if (taken.current.has(key)) return undefined;
      const token = {};
      taken.current.set(key, { account: accountRef?.current ?? null, scope, token });
      show();
      const timer = limitMs === undefined ? undefined : setTimeout(() => release(key, token), limitMs);
      try {
        return await work();
      } finally {
        clearTimeout(timer);
        release(key, token);
      }
    },
    [accountRef, release, show],
  );
  /** An account's action: its key goes with the account, and at the time limit. */
  const run = useCallback(
    <T>(key: string, work: () => Promise<T>, limitMs = COMMAND_TIME_LIMIT_MS) => take(key, 'account', work, limitMs),
    [take],
  );
  /** A launcher-wide action: its key is held until its work ends, whoever signs in or out meanwhile. */
  const runForLauncher = useCallback(<T>(key: string, work: () => Promise<T>) => take(key, 'launcher', work, undefined), [take]);

  useAccountReset(accountId, () => {
    const now = accountRef?.current ?? accountId;
    for (const [key, entry] of taken.current) if (entry.scope === 'account' && entry.account !== now) taken.current.delete(key);
    show();
  });

  const held = useCallback((key: string) => shown.has(key), [shown]);
  /** Whether the key is taken now, for code that must know before the next render. */
  const busy = useCallback((key: string) => taken.current.has(key), []);
  return { run, runForLauncher, held, busy };
}

export type InFlight = ReturnType<typeof useInFlight>;
