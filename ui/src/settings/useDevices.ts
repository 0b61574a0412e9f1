import { useCallback, useState } from 'react';
import type { PageKey } from '../frame/navTabs';
import { LauncherApi } from '../native/api';
import type { Device } from '../native/types';
import { useAccountReset } from '../state/useAccountReset';
import { usePageLoad } from '../state/usePageLoad';
import type { PageLoadInputs, PageRun } from '../state/usePageLoad';

interface DevicesInputs extends PageLoadInputs {
  page: PageKey;
}

/** The account's devices, loaded on the settings page. */
export function useDevices({ page, ...loading }: DevicesInputs) {
  const { accountId, replies } = loading;
  const [devices, setDevices] = useState<Device[]>([]);
  useAccountReset(accountId, () => setDevices([]));

  const ask = useCallback(
    async (shown?: () => boolean) => {
      await replies.ask('devices', () => LauncherApi.query('devices'), (reply) => setDevices(reply.items), shown);
    },
    [replies],
  );
  /** The list again; its failure reaches the caller. */
  const reload = useCallback(() => ask(), [ask]);
  const loadPage = useCallback((run: PageRun) => ask(run.current), [ask]);
  usePageLoad(page === 'settings', loading, loadPage);

  return { devices, reload };
}
