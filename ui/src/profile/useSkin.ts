import { useCallback, useEffect, useState } from 'react';
import type { MutableRefObject } from 'react';
import { LauncherApi } from '../native/api';
import type { Replies } from '../state/replies';
import { useAccountReset } from '../state/useAccountReset';

/** The account's skin, drawn as its avatar; without one the initials stay. */
export function useSkin(accountId: string | null, accountRef: MutableRefObject<string | null>, api: boolean, replies: Replies) {
  const [skin, setSkinImage] = useState<string | null>(null);
  useAccountReset(accountId, () => setSkinImage(null));

  useEffect(() => {
    if (!accountId || !api) return;
    let shown = true;
    const apply = (record: { png_base64?: unknown } | null) => setSkinImage(typeof record?.png_base64 === 'string' ? record.png_base64 : null);
    replies.ask('skin', () => LauncherApi.skin(), apply, () => shown).catch(() => undefined);
    return () => {
      shown = false;
    };
  }, [accountId, api, replies]);

  /** The profile panel's own reading, for the account it was read for. */
  const setSkin = useCallback(
    (account: string, png: string | null) => {
      if (account === accountRef.current) setSkinImage(png);
    },
    [accountRef],
  );

  return { skin, setSkin };
}
