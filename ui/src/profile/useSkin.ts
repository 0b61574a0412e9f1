import { useCallback, useEffect, useState } from 'react';
import { LauncherApi } from '../native/api';
import type { SkinRecord } from '../native/types';
import type { Replies } from '../state/replies';
import { useAccountReset } from '../state/useAccountReset';

/**
 * The account's skin record, drawn as its avatar (without one the initials stay) and shown by the
 * profile panel. Every read goes through the page's rule, the panel's too, so a read asked before
 * an upload or a removal never undoes it.
 */
export function useSkin(accountId: string | null, api: boolean, replies: Replies) {
  const [record, setRecord] = useState<SkinRecord | null>(null);
  useAccountReset(accountId, () => setRecord(null));

  /** The skin again; true when this read is the one shown. Its failure reaches the caller. */
  const load = useCallback((shown?: () => boolean) => replies.ask('skin', () => LauncherApi.skin(), setRecord, shown), [replies]);

  useEffect(() => {
    if (!accountId || !api) return;
    let shown = true;
    load(() => shown).catch(() => undefined);
    return () => {
      shown = false;
    };
  }, [accountId, api, load]);

  /** The skin was deleted: gone at once, and from any read asked before. */
  const removed = useCallback(() => {
    replies.changed<SkinRecord | null>('skin', () => null);
    setRecord(null);
  }, [replies]);

  return { skin: record?.png_base64 ?? null, record, load, removed };
}
