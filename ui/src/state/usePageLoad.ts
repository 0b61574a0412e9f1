import { useEffect } from 'react';
import type { MutableRefObject } from 'react';
import { messageOf } from './failure';
import type { Busy } from './useBusy';

export interface PageLoadInputs {
  accountId: string | null;
  accountRef: MutableRefObject<string | null>;
  api: boolean;
  storeEnabled: boolean;
  busy: Busy;
  setError: (text: string) => void;
}

/**
 * A page's data, loaded while the page shows for a signed-in player, and again when the store
 * flag changes: busy while it runs, its failure shown unless the page or the account changed
 * meanwhile. `load` gets `keep`, which tells whether its answers still belong on the page; keep
 * it stable (`useCallback`), as a new one loads again.
 */
export function usePageLoad(
  active: boolean,
  { accountId, accountRef, api, storeEnabled, busy, setError }: PageLoadInputs,
  load: (keep: () => boolean) => Promise<void>,
) {
  const { begin, end } = busy;
  useEffect(() => {
    if (!accountId || !api || !active) return;
    let current = true;
    const keep = () => current && accountId === accountRef.current;
    begin();
    load(keep)
      .catch((failure: unknown) => {
        if (keep()) setError(messageOf(failure, 'Не удалось загрузить данные.'));
      })
      .finally(end);
    return () => {
      current = false;
    };
    // The store flag is in the list so that page data load again when it changes.
  }, [active, accountId, api, storeEnabled, accountRef, begin, end, setError, load]);
}
