import { describe, expect, it } from 'vitest';
import type { PageServer } from '../native/types';
import { connectionText, isPlayBlocked, serverStatusText } from './view';
import type { PlayInputs } from './view';

describe('connectionText', () => {
  it.each([
    [false, true, null, 'Ожидает подключения'],
    [true, null, null, 'Подключаемся…'],
    [true, true, null, 'Подключено'],
    [true, false, null, 'Нет связи с сервером'],
    [true, false, 1700000000000, 'Нет связи с сервером'],
  ] as const)('api %s, loaded %s, offline %s: %s', (api, loaded, offlineAt, text) => {
    expect(connectionText(api, loaded, offlineAt)).toBe(text);
  });
});

const online: PageServer = { id: 's1', name: 'A', status: 'online', maintenance: false, players: 1, max_players: 2, ping_ms: 3 };
const ready: PlayInputs = { offlineAt: null, version: '0.1.1', config: {}, launchState: 'idle', server: online, configured: true };

describe('isPlayBlocked', () => {
  it('lets a configured, current launcher play on an online server', () => {
    expect(isPlayBlocked(ready)).toBe(false);
    expect(isPlayBlocked({ ...ready, launchState: 'exited' })).toBe(false);
    expect(isPlayBlocked({ ...ready, config: { maintenance: 'true' } })).toBe(false);
  });

  it.each<[string, Partial<PlayInputs>]>([
    ['offline data shown', { offlineAt: 1 }],
    ['launcher outdated', { config: { minimum_launcher_version: '0.2.0' } }],
    ['project maintenance', { config: { maintenance: true } }],
    ['a launch active', { launchState: 'downloading' }],
    ['the game running', { launchState: 'running' }],
    ['no server', { server: undefined }],
    ['server in maintenance', { server: { ...online, maintenance: true } }],
    ['server not online', { server: { ...online, status: 'starting' } }],
    ['builds not configured', { configured: false }],
  ])('is blocked with %s', (_name, change) => {
    expect(isPlayBlocked({ ...ready, ...change })).toBe(true);
  });
});

describe('serverStatusText', () => {
  it.each([
    ['online', true, 'Техработы'],
    ['online', false, 'Онлайн'],
    ['starting', false, 'Недоступен'],
    ['offline', undefined, 'Недоступен'],
  ] as const)('%s with maintenance %s reads %s', (status, maintenance, text) => {
    expect(serverStatusText({ status, maintenance })).toBe(text);
  });
});
