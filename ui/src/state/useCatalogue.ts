import { useCallback, useState } from 'react';
import { LauncherApi } from '../native/api';
import { errorCodeOf } from '../native/commands';
import type { PageServer } from '../native/types';
import { recordOf } from './failure';
import { loadOfflineSnapshot, offlineServers, saveOfflineSnapshot } from './offline';
import type { NewsItem } from './offline';
import type { LoadedFlag, RemoteConfig } from './view';

const OFFLINE_FALLBACK_CODES: ReadonlySet<string> = new Set(['NETWORK_ERROR', 'NETWORK_TIMEOUT', 'API_ERROR']);

const keepOrFirst = (list: readonly PageServer[]) => (current: string) => (list.some((s) => s.id === current) ? current : (list[0]?.id ?? ''));

/** Servers, news and the remote configuration, live or from the offline snapshot. */
export function useCatalogue() {
  const [loaded, setLoaded] = useState<LoadedFlag>(null);
  const [servers, setServers] = useState<PageServer[]>([]);
  const [selectedId, setSelectedId] = useState('');
  const [news, setNews] = useState<NewsItem[]>([]);
  const [config, setConfig] = useState<RemoteConfig>({});
  const [storeEnabled, setStoreEnabled] = useState(false);
  const [offlineAt, setOfflineAt] = useState<number | null>(null);

  /**
   * Loads the three at once. A failure with an offline code falls back to the stored snapshot;
   * any other failure, or one with no snapshot to show, reaches the caller.
   */
  const load = useCallback(async () => {
    try {
      const [list, newsReply, configReply] = await Promise.all([LauncherApi.servers(), LauncherApi.query('news'), LauncherApi.query('config')]);
      const items = newsReply.items;
      const remote = recordOf(configReply);
      setServers(list);
      setNews(items);
      setStoreEnabled(remote.store_enabled === true);
      setConfig(remote);
      setOfflineAt(null);
      setLoaded(true);
      saveOfflineSnapshot({ servers: list, news: items, at: Date.now() });
      setSelectedId(keepOrFirst(list));
    } catch (failure) {
      setLoaded(false);
      const snapshot = loadOfflineSnapshot();
      if (!snapshot || !OFFLINE_FALLBACK_CODES.has(errorCodeOf(failure))) throw failure;
      const list = offlineServers(snapshot);
      setServers(list);
      setNews(snapshot.news);
      setOfflineAt(snapshot.at);
      setSelectedId(keepOrFirst(list));
    }
  }, []);

  return {
    loaded,
    servers,
    selectedId,
    setSelectedId,
    server: servers.find((s) => s.id === selectedId),
    news,
    config,
    storeEnabled,
    offlineAt,
    load,
  };
}
