// Values the root derives at every render from its state.
import { ACTIVE_LAUNCH_STATES } from '../launch/launchStates';
import type { PageServer } from '../native/types';
import { isOlderVersion } from './format';

export interface RemoteConfig {
  store_enabled?: unknown;
  minimum_launcher_version?: unknown;
  maintenance?: unknown;
  maintenance_message?: unknown;
  announcement?: unknown;
  [key: string]: unknown;
}

export type LoadedFlag = boolean | null;

export function connectionText(api: boolean, loaded: LoadedFlag, offlineAt: number | null): string {
  if (!api) return 'Ожидает подключения';
  if (loaded === null) return 'Подключаемся…';
  if (loaded && offlineAt === null) return 'Подключено';
  return 'Нет связи с сервером';
}

export interface PlayInputs {
  offlineAt: number | null;
  version: string | undefined;
  config: RemoteConfig;
  launchState: string;
  server: PageServer | undefined;
  configured: boolean;
}

export function isPlayBlocked(p: PlayInputs): boolean {
  return (
    p.offlineAt !== null ||
    isOlderVersion(p.version, p.config.minimum_launcher_version) ||
    p.config.maintenance === true ||
    ACTIVE_LAUNCH_STATES.has(p.launchState) ||
    p.launchState === 'running' ||
    p.server === undefined ||
    p.server.maintenance === true ||
    p.server.status !== 'online' ||
    p.configured !== true
  );
}

export function serverStatusText(server: Pick<PageServer, 'status' | 'maintenance'>): string {
  if (server.maintenance === true) return 'Техработы';
  return server.status === 'online' ? 'Онлайн' : 'Недоступен';
}

/** A count or latency for display: "—" when the server does not report it. */
export function orDash(value: number | null | undefined): string {
  return typeof value === 'number' ? String(value) : '—';
}
