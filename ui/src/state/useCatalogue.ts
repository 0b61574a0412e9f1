import { useCallback, useRef, useState } from 'react';
import { LauncherApi } from '../native/api';
import { errorCodeOf } from '../native/commands';
import type { PageServer } from '../native/types';
import { recordOf } from './failure';
import { loadOfflineSnapshot, offlineServers, saveOfflineSnapshot } from './offline';
import type { NewsItem } from './offline';
import type { LoadedFlag, RemoteConfig } from './view';

const OFFLINE_FALLBACK_CODES: ReadonlySet<string> = new Set(['NETWORK_ERROR', 'NETWORK_TIMEOUT', 'API_ERROR']);

const keepOrFirst = (list: readonly PageServer[]) => (current: string) => (list.some((s) => s.id === current) ? current : (list[0]?.id ?? ''));

/**
 * Whether a refresh's failure may still change the page: not once a refresh started after it has
 * loaded everything (the page is live on newer data than the failure is about).
 */
export function failureApplies(started: number, lastLoaded: number): boolean {
  return lastLoaded < started;
}

/** Servers, news and the remote configuration, live or from the offline snapshot. */
export function useCatalogue() {
  const [loaded, setLoaded] = useState<LoadedFlag>(null);
  const [servers, setServers] = useState<PageServer[]>([]);
  const [selectedId, setSelectedId] = useState('');
  const [news, setNews] = useState<NewsItem[]>([]);
  const [config, setConfig] = useState<RemoteConfig>({});
  const [storeEnabled, setStoreEnabled] = useState(false);
  const [offlineAt, setOfflineAt] = useState<number | null>(null);

  // Refreshes overlap and each writes when it ends; these tell an older one's failure from news.
  const started = useRef(0);
  const lastLoaded = useRef(0);
  /**
   * Loads the three at once. A failure with an offline code falls back to the stored snapshot;
   * any other failure, or one with no snapshot to show, reaches the caller; one that a newer
   * refresh has already overtaken with a success changes nothing.
   */
  const load = useCallback(async () => {
    const refresh = ++started.current;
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
      lastLoaded.current = Math.max(lastLoaded.current, refresh);
      saveOfflineSnapshot({ servers: list, news: items, at: Date.now() });
      setSelectedId(keepOrFirst(list));
    } catch (failure) {
      if (!failureApplies(refresh, lastLoaded.current)) return;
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
