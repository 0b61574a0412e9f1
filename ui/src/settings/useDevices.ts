import { useCallback, useState } from 'react';
import type { PageKey } from '../frame/navTabs';
import { LauncherApi } from '../native/api';
import type { Device } from '../native/types';
import { useAccountReset } from '../state/useAccountReset';
import { usePageLoad } from '../state/usePageLoad';
import type { PageLoadInputs } from '../state/usePageLoad';

interface DevicesInputs extends PageLoadInputs {
  page: PageKey;
}

/** The account's devices, loaded on the settings page. */
export function useDevices({ page, ...loading }: DevicesInputs) {
  const { accountId, accountRef } = loading;
  const [devices, setDevices] = useState<Device[]>([]);
  useAccountReset(accountId, () => setDevices([]));

  /** The list again; its failure reaches the caller. */
  const reload = useCallback(async () => {
    const account = accountRef.current;
    const reply = await LauncherApi.query('devices');
    if (account === accountRef.current) setDevices(reply.items);
  }, [accountRef]);

  usePageLoad(page === 'settings', loading, reload);

  return { devices, reload };
}
