import { useCallback, useEffect, useState } from 'react';
import type { MutableRefObject } from 'react';
import { LauncherApi } from '../native/api';
import { useAccountReset } from '../state/useAccountReset';

/** The account's skin, drawn as its avatar; without one the initials stay. */
export function useSkin(accountId: string | null, accountRef: MutableRefObject<string | null>, api: boolean) {
  const [skin, setSkinImage] = useState<string | null>(null);
  useAccountReset(accountId, () => setSkinImage(null));

  useEffect(() => {
    if (!accountId || !api) return;
    let current = true;
    LauncherApi.skin().then(
      (record) => {
        if (current && accountId === accountRef.current) setSkinImage(typeof record?.png_base64 === 'string' ? record.png_base64 : null);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [accountId, api, accountRef]);

  /** The profile panel's own reading, for the account it was read for. */
  const setSkin = useCallback(
    (account: string, png: string | null) => {
      if (account === accountRef.current) setSkinImage(png);
    },
    [accountRef],
  );

  return { skin, setSkin };
}
