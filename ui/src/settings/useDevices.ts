import { useCallback, useState } from 'react';
import type { MutableRefObject } from 'react';
import type { PageKey } from '../frame/navTabs';
import { LauncherApi } from '../native/api';
import type { Device } from '../native/types';
import { itemsOf } from '../state/failure';
import { useAccountReset } from '../state/useAccountReset';
import type { Busy } from '../state/useBusy';
import { usePageLoad } from '../state/usePageLoad';

interface DevicesInputs {
  page: PageKey;
  accountId: string | null;
  accountRef: MutableRefObject<string | null>;
  api: boolean;
  storeEnabled: boolean;
  busy: Busy;
  setError: (text: string) => void;
}

/** The account's devices, loaded on the settings page. */
export function useDevices({ page, accountId, accountRef, api, storeEnabled, busy, setError }: DevicesInputs) {
  const [devices, setDevices] = useState<Device[]>([]);
  useAccountReset(accountId, () => setDevices([]));

  /** The list again; its failure reaches the caller. */
  const reload = useCallback(async () => {
    const account = accountRef.current;
    const reply = await LauncherApi.query('devices');
    if (account === accountRef.current) setDevices(itemsOf<Device>(reply));
  }, [accountRef]);

  usePageLoad(page === 'settings', { accountId, accountRef, api, storeEnabled, busy, setError }, reload);

  return { devices, reload };
}
