import { describe, expect, it } from 'vitest';
import type { Server } from '../native/types';
import { OFFLINE_KEY, loadOfflineSnapshot, offlineServers, saveOfflineSnapshot } from './offline';
import type { NewsItem } from './offline';

function memoryStore(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return { items, getItem: (key: string) => items.get(key) ?? null, setItem: (key: string, value: string) => void items.set(key, value) };
}

const news = (n: number): NewsItem[] =>
  Array.from({ length: n }, (_, i) => ({ id: `n${i}`, title: `t${i}`, summary: 's', published_at: '2026-01-01T00:00:00Z', pinned: false, extra: i }));

describe('offline snapshot', () => {
  it('stores only the public server members, the first ten news whole and the time', () => {
    const store = memoryStore();
    const server = { id: 's1', name: 'Долина', status: 'online', mode: 'survival', host: 'mc.example', port: 25565, players_online: 5, players: 5, maintenance: false } as Server;
    saveOfflineSnapshot({ servers: [server], news: news(12), at: 1700000000000 }, store);
    const written = JSON.parse(store.items.get(OFFLINE_KEY)!);
    expect(written.servers).toEqual([{ id: 's1', name: 'Долина', status: 'online', mode: 'survival', maintenance: false }]);
    expect(written.news).toEqual(news(10));
    expect(written.at).toBe(1700000000000);
    expect(loadOfflineSnapshot(store)).toEqual(written);
  });

  const broken: [string, string | undefined][] = [
    ['nothing stored', undefined],
    ['not JSON', '{'],
    ['null', 'null'],
    ['a text time', JSON.stringify({ servers: [], news: [], at: '1700000000000' })],
    ['no news', JSON.stringify({ servers: [], at: 1 })],
    ['servers not a list', JSON.stringify({ servers: {}, news: [], at: 1 })],
    ['an infinite time', '{"servers":[],"news":[],"at":1e999}'],
  ];
  it.each(broken)('is none when %s', (_name, text) => {
    expect(loadOfflineSnapshot(memoryStore(text === undefined ? {} : { [OFFLINE_KEY]: text }))).toBeUndefined();
  });

  it('a failing storage neither throws on save nor gives a snapshot', () => {
    const failing = { getItem: () => { throw new Error('x'); }, setItem: () => { throw new Error('x'); } };
    expect(() => saveOfflineSnapshot({ servers: [], news: [], at: 1 }, failing)).not.toThrow();
    expect(loadOfflineSnapshot(failing)).toBeUndefined();
  });

  it('shows every snapshot server offline, without counts or latency', () => {
    const shown = offlineServers({ servers: [{ id: 's1', name: 'A', status: 'online', players: 3, max_players: 9 } as Partial<Server>], news: [], at: 1 });
    expect(shown).toEqual([{ id: 's1', name: 'A', status: 'offline', maintenance: false, players: null, max_players: null, ping_ms: null }]);
  });

  it('reads a snapshot an older launcher wrote with null rows as the rows it can show', () => {
    const text = JSON.stringify({ servers: [null, { id: 's1', name: 'A' }], news: [null, ...news(1)], at: 1 });
    const snapshot = loadOfflineSnapshot(memoryStore({ [OFFLINE_KEY]: text }))!;
    expect(snapshot.news).toEqual(news(1));
    expect(offlineServers(snapshot).map((server) => server.id)).toEqual(['s1']);
  });
});
