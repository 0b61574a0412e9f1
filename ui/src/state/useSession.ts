import { useCallback, useRef, useState } from 'react';
import type { User } from '../native/types';
import { replyApplies } from './session';
import type { SessionMark } from './session';
import { asUser } from './user';

/**
 * The signed-in account. The account reference changes at once, before any render, so every
 * late reply can be compared with it; each area resets its own state from `accountId`.
 * `askedUnder` marks the session a call is made under, `stillCurrent` tells whether its reply
 * may still be applied, and `beginSignIn` ends the session for every reply asked before a
 * sign-in (a late restore of the account before must not replace the one signing in).
 */
export function useSession() {
  const [user, setUser] = useState<User | null>(null);
  const accountRef = useRef<string | null>(null);
  const mark = useRef<SessionMark>({ account: null, epoch: 0 });

  const setSession = useCallback((given: User | null) => {
    const next = asUser(given);
    const account = next?.id ?? null;
    if (account !== mark.current.account) mark.current = { account, epoch: mark.current.epoch + 1 };
    accountRef.current = account;
    setUser(next);
  }, []);
  const askedUnder = useCallback((): SessionMark => mark.current, []);
  const stillCurrent = useCallback((asked: SessionMark) => replyApplies(asked, mark.current), []);
  const beginSignIn = useCallback((): SessionMark => {
    mark.current = { account: mark.current.account, epoch: mark.current.epoch + 1 };
    return mark.current;
  }, []);

  return { user, accountId: user?.id ?? null, accountRef, setSession, askedUnder, stillCurrent, beginSignIn };
}
