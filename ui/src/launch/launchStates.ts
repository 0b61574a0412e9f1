// How the launch bar reads the operation snapshot the native side publishes.
import { failureMessage } from '../native/commands';
import type { OperationSnapshot } from '../native/types';
import { formatBytes } from '../state/format';

export const ACTIVE_LAUNCH_STATES: ReadonlySet<string> = new Set([
  'checking',
  'downloading',
  'java',
  'preparing',
  'launching',
  'starting',
]);

export const PLAY_BUTTON_LABELS: Readonly<Record<string, string>> = {
  idle: 'Играть',
  checking: 'Проверка файлов',
  downloading: 'Загрузка сборки',
  java: 'Подготовка Java',
  preparing: 'Подготовка',
  launching: 'Запуск игры',
  starting: 'Запуск игры',
  running: 'Игра запущена',
  exited: 'Играть',
  crashed: 'Игра завершилась с ошибкой',
  failed: 'Повторить запуск',
  error: 'Повторить запуск',
  cancelled: 'Продолжить',
  ready: 'Играть',
};

export function playLabel(state: string): string {
  return Object.hasOwn(PLAY_BUTTON_LABELS, state) ? (PLAY_BUTTON_LABELS[state] as string) : 'Играть';
}

export function isLaunchActive(state: string): boolean {
  return ACTIVE_LAUNCH_STATES.has(state);
}

export interface ProgressView {
  text: string;
  /** "" when the total is not known yet. */
  percent: string;
  /** Present only with a known total. */
  bytesLine: string | undefined;
}

/** The status block of an active launch: what runs, how far, how fast and how long still. */
export function progressView(snapshot: OperationSnapshot): ProgressView {
  const text = snapshot.message !== '' ? snapshot.message : playLabel(snapshot.state);
  if (!(snapshot.totalBytes > 0)) return { text, percent: '', bytesLine: undefined };
  const percent = Math.min(100, Math.floor((snapshot.completedBytes / snapshot.totalBytes) * 100));
  let bytesLine = `${formatBytes(snapshot.completedBytes)} / ${formatBytes(snapshot.totalBytes)}`;
  if (snapshot.bytesPerSecond) bytesLine += ` • ${formatBytes(snapshot.bytesPerSecond)}/с`;
  // A stalled download has no time left to show, whatever an earlier estimate said.
  if (snapshot.bytesPerSecond && snapshot.etaSeconds) bytesLine += ` • ~${Math.ceil(snapshot.etaSeconds)} сек.`;
  return { text, percent: `${percent}%`, bytesLine };
}

export function cancelLabel(state: string): string {
  return state === 'downloading' ? 'Пауза' : 'Отменить';
}

/**
 * Why the last operation stopped on the way, while the bar still shows that end: for a failed or
 * cancelled operation that says why, the same text the error line gives its code. The next
 * operation's first state replaces it.
 */
export function endedMessage(snapshot: OperationSnapshot): string | undefined {
  if (snapshot.state !== 'failed' && snapshot.state !== 'cancelled') return undefined;
  return failureMessage(snapshot.code, snapshot.message !== '' ? snapshot.message : undefined);
}

/** What tells one ended operation's reason from another's: a refresh's copy of it is the same. */
export function endedKey(snapshot: OperationSnapshot): string | undefined {
  const message = endedMessage(snapshot);
  return message === undefined ? undefined : JSON.stringify([snapshot.state, snapshot.code ?? '', message]);
}
