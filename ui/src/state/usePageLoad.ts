import { useEffect } from 'react';
import type { MutableRefObject } from 'react';
import { messageOf } from './failure';
import type { Replies, Resource } from './replies';
import type { Busy } from './useBusy';
import { COMMAND_TIME_LIMIT_MS } from './useInFlight';

export interface PageLoadInputs {
  accountId: string | null;
  accountRef: MutableRefObject<string | null>;
  api: boolean;
  storeEnabled: boolean;
  busy: Busy;
  replies: Replies;
  setError: (text: string) => void;
}

/** One run of a page's load: its asks count while the page shows and its account is signed in. */
export interface PageRun {
  ask<T>(resource: Resource, fetch: () => Promise<T>, apply: (value: T) => void): Promise<boolean>;
  current(): boolean;
}

/**
 * A page's data, loaded while the page shows for a signed-in player, and again when the store
 * flag changes. The busy flag is the run's: it ends when the load ends, when the page is left
 * (another page must not wait on this one's reply) and at the command's time limit (a reply
 * that never comes). Keep `load` stable (`useCallback`), as a new one loads again.
 */
export function usePageLoad(
  active: boolean,
  { accountId, accountRef, api, storeEnabled, busy, replies, setError }: PageLoadInputs,
  load: (run: PageRun) => Promise<void>,
) {
  const { begin } = busy;
  useEffect(() => {
    if (!accountId || !api || !active) return;
    let shown = true;
    const current = () => shown && accountId === accountRef.current;
    const run: PageRun = { current, ask: (resource, fetch, apply) => replies.ask(resource, fetch, apply, current) };
    const end = begin();
    const limit = setTimeout(end, COMMAND_TIME_LIMIT_MS);
    load(run)
      .catch((failure: unknown) => {
        if (current()) setError(messageOf(failure, 'Не удалось загрузить данные.'));
      })
      .finally(() => {
        clearTimeout(limit);
        end();
      });
    return () => {
      shown = false;
      clearTimeout(limit);
      end();
    };
    // The store flag is in the list so that page data load again when it changes.
  }, [active, accountId, api, storeEnabled, accountRef, begin, replies, setError, load]);
}
