// The settings page's rules: slider bounds, the choice lists and the texts that follow from values.
import type { Device } from '../native/types';
import { DOWNLOAD_LIMIT_STEPS_KIB, resolveSeason } from '../state/preferences';
import type { Season, SeasonSetting } from '../state/preferences';

/** Memory assumed while the native side has not said how much the machine has. */
const UNKNOWN_PHYSICAL_MB = 8192;

/** The memory slider's top: three quarters of the machine, 2 GiB left over, at most 16 GiB, in whole GiB. */
export function memorySliderMax(physicalMemoryMb: number | null | undefined): number {
  const p = physicalMemoryMb || UNKNOWN_PHYSICAL_MB;
  return Math.max(1024, Math.floor(Math.min(16384, p - 2048, p * 0.75) / 1024) * 1024);
}

export function gigabytes(memoryMb: number): string {
  return `${memoryMb / 1024} ГБ`;
}

/** The concurrency the native side allows, 1 while it is unknown. */
export function concurrencyMaximum(downloadConcurrencyMax: number | null | undefined): number {
  return downloadConcurrencyMax && downloadConcurrencyMax > 0 ? downloadConcurrencyMax : 1;
}

export interface Choice {
  value: string;
  label: string;
}

export const RESOLUTIONS: readonly Choice[] = [
  [1280, 720],
  [1600, 900],
  [1920, 1080],
  [2560, 1440],
].map(([w, h]) => ({ value: `${w}x${h}`, label: `${w} × ${h}` }));

export function parseResolution(value: string): { width: number; height: number } {
  const [width, height] = value.split('x').map(Number);
  return { width: width ?? 0, height: height ?? 0 };
}

export const SPEED_LIMITS: readonly Choice[] = DOWNLOAD_LIMIT_STEPS_KIB.map((kib) => ({
  value: String(kib),
  label: kib === 0 ? 'Без ограничения' : `${kib / 1024} МБ/с`,
}));

/** A device's standing: revoked first, then this device, then trusted. */
export function deviceStanding(device: Device): string {
  if (device.revoked_at) return 'Отозвано';
  if (device.current) return 'Это устройство';
  if (device.trusted) return 'Подтверждено';
  return 'Ожидает проверки';
}

const SEASON_NAMES: Record<Season, string> = { winter: 'зима', spring: 'весна', summer: 'лето', autumn: 'осень' };

export function seasonCaption(setting: SeasonSetting, now: Date = new Date()): string {
  if (setting === 'auto') return `Сейчас: ${SEASON_NAMES[resolveSeason('auto', now)!]}. Оформление меняется само по календарю.`;
  if (setting === 'off') return 'Без снега, листьев и сезонных нарядов у маскота.';
  return 'Частицы, оттенок фона и наряд маскота следуют выбранному сезону.';
}

/** Rows of a diagnostics reply in its own order, values as text. */
export function diagnosticsRows(result: Record<string, unknown>): [string, string][] {
  return Object.entries(result).map(([label, value]) => [label, typeof value === 'string' ? value : JSON.stringify(value)]);
}
