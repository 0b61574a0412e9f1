// Which session a reply was asked under, and whether it is still the one the page shows.

/**
 * The session as the page knows it: the signed-in account (null: signed out) and a count raised
 * at every change of account and at every sign-in asked for, so a session signed out and in
 * again, or one a sign-in is about to replace, is not the one a reply was asked under.
 */
export interface SessionMark {
  account: string | null;
  epoch: number;
}

/**
 * Whether a reply that sets the account's state (the session, the profile, the lists, an error
 * line) may still be applied: only under the session it was asked under. A fresh record of the
 * same account keeps the session; any sign-in, sign-out or switch since ends it.
 */
export function replyApplies(askedUnder: SessionMark, now: SessionMark): boolean {
  return askedUnder.account === now.account && askedUnder.epoch === now.epoch;
}
