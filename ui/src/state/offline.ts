// The last successfully loaded public data (servers and news), shown when the project
// cannot be reached. One record for the whole installation; it holds nothing private.
import { readNews, readServers } from '../native/api';
import type { NewsItem, PageServer, Server } from '../native/types';
import { defaultStorage } from './storage';
import type { Store } from './storage';

export const OFFLINE_KEY = 'varnolet.offline.v1';
const SERVER_KEYS = ['id', 'name', 'description', 'mode', 'minecraft_version', 'build_id', 'status', 'maintenance'] as const;
const NEWS_KEPT = 10;

export type { NewsItem } from '../native/types';

export interface OfflineSnapshot {
  servers: Partial<Server>[];
  news: NewsItem[];
  at: number;
}

function reduceServer(server: Server): Partial<Server> {
  const kept: Record<string, unknown> = {};
  for (const key of SERVER_KEYS) if (Object.hasOwn(server, key)) kept[key] = server[key];
  return kept as Partial<Server>;
}

export function saveOfflineSnapshot(
  snapshot: { servers: Server[]; news: NewsItem[]; at: number },
  storage: Store | undefined = defaultStorage(),
): void {
  const record: OfflineSnapshot = {
    servers: snapshot.servers.map(reduceServer),
    news: snapshot.news.slice(0, NEWS_KEPT),
    at: snapshot.at,
  };
  try {
    storage?.setItem(OFFLINE_KEY, JSON.stringify(record));
  } catch {
    // A full or missing storage only costs the offline fallback.
  }
}

export function loadOfflineSnapshot(storage: Store | undefined = defaultStorage()): OfflineSnapshot | undefined {
  try {
    const text = storage?.getItem(OFFLINE_KEY);
    if (text == null) return undefined;
    const value = JSON.parse(text) as unknown;
    if (value === null || typeof value !== 'object') return undefined;
    const { servers, news, at } = value as Record<string, unknown>;
    if (!Array.isArray(servers) || !Array.isArray(news) || typeof at !== 'number' || !Number.isFinite(at)) return undefined;
    // Read as a live reply is: a snapshot written by an older launcher may hold any rows.
    return { servers: servers as Partial<Server>[], news: readNews(news), at };
  } catch {
    return undefined;
  }
}

/** The snapshot's servers as the pages show them offline: no status, counts or latency. */
export function offlineServers(snapshot: OfflineSnapshot): PageServer[] {
  return readServers(snapshot.servers).map((server) => ({ ...server, status: 'offline', players: null, max_players: null, ping_ms: null }));
}
