// The player's interface and game preferences, kept by the page itself in local storage.
// Reading never fails: anything unreadable or out of range falls back to its default.
import { defaultStorage } from './storage';
import type { Store } from './storage';

export type Theme = 'varn-dark' | 'varn-light' | 'obsidian';
export type SeasonSetting = 'off' | 'auto' | Season;
export type Season = 'winter' | 'spring' | 'summer' | 'autumn';

export interface Preferences {
  theme: Theme;
  season: SeasonSetting;
  memoryMb: number;
  width: number;
  height: number;
  fullscreen: boolean;
  channel: 'stable' | 'beta';
  reducedMotion: boolean;
  downloadConcurrency: number;
  downloadLimitKib: number;
}

export const PREFERENCES_KEY = 'varn-preferences';
export const THEMES: readonly Theme[] = ['varn-dark', 'varn-light', 'obsidian'];
export const SEASON_SETTINGS: readonly SeasonSetting[] = ['off', 'auto', 'winter', 'spring', 'summer', 'autumn'];
export const DOWNLOAD_LIMIT_STEPS_KIB: readonly number[] = [0, 1024, 2048, 5120, 10240, 25600];

export const DEFAULT_PREFERENCES: Readonly<Preferences> = Object.freeze({
  theme: 'varn-dark',
  season: 'auto',
  memoryMb: 4096,
  width: 1280,
  height: 720,
  fullscreen: false,
  channel: 'stable',
  reducedMotion: false,
  downloadConcurrency: 4,
  downloadLimitKib: 0,
});

function integerIn(value: unknown, low: number, high: number): number | undefined {
  return typeof value === 'number' && Number.isInteger(value) && value >= low && value <= high ? value : undefined;
}

function oneOf<T>(value: unknown, allowed: readonly T[]): T | undefined {
  return allowed.includes(value as T) ? (value as T) : undefined;
}

/** Builds a whole record from a stored value: accepted members are kept, the rest default. */
export function readPreferences(stored: unknown): Preferences {
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return { ...DEFAULT_PREFERENCES };
  const s = stored as Record<string, unknown>;
  const d = DEFAULT_PREFERENCES;
  return {
    theme: oneOf(s.theme, THEMES) ?? d.theme,
    season: oneOf(s.season, SEASON_SETTINGS) ?? d.season,
    memoryMb: integerIn(s.memoryMb, 1024, 16384) ?? d.memoryMb,
    width: integerIn(s.width, 640, 7680) ?? d.width,
    height: integerIn(s.height, 480, 4320) ?? d.height,
    fullscreen: s.fullscreen === true,
    channel: s.channel === 'beta' ? 'beta' : 'stable',
    reducedMotion: s.reducedMotion === true,
    downloadConcurrency: integerIn(s.downloadConcurrency, 1, 8) ?? d.downloadConcurrency,
    downloadLimitKib: oneOf(s.downloadLimitKib, DOWNLOAD_LIMIT_STEPS_KIB) ?? d.downloadLimitKib,
  };
}

export function loadPreferences(storage: Store | undefined = defaultStorage()): Preferences {
  let text: string | null = null;
  try {
    text = storage?.getItem(PREFERENCES_KEY) ?? null;
  } catch {
    text = null;
  }
  try {
    return readPreferences(JSON.parse(text ?? '{}'));
  } catch {
    return { ...DEFAULT_PREFERENCES };
  }
}

/** The season the decorations show: none for "off", the calendar's for "auto". */
export function resolveSeason(setting: SeasonSetting, date: Date = new Date()): Season | undefined {
  if (setting === 'off') return undefined;
  if (setting !== 'auto') return setting;
  const month = date.getMonth();
  if (month === 11 || month <= 1) return 'winter';
  if (month <= 4) return 'spring';
  if (month <= 7) return 'summer';
  return 'autumn';
}

/** Writes the root element's three attributes, then stores the record (a failing store is ignored). */
export function applyPreferences(
  record: Preferences,
  root: Pick<Element, 'setAttribute'> = document.documentElement,
  storage: Store | undefined = defaultStorage(),
  now: Date = new Date(),
): void {
  root.setAttribute('data-theme', record.theme);
  root.setAttribute('data-motion', record.reducedMotion ? 'reduced' : 'normal');
  root.setAttribute('data-season', resolveSeason(record.season, now) ?? 'off');
  try {
    storage?.setItem(PREFERENCES_KEY, JSON.stringify(record));
  } catch {
    // Storage full or unavailable: the page keeps working with the in-memory record.
  }
}

/**
 * Keeps the game's memory within what the machine can spare: at most three quarters of it
 * and at least 2048 MiB left over, in whole GiB, never below 1024.
 */
export function clampMemory(memoryMb: number, physicalMemoryMb: number): number {
  const ceiling = Math.floor(Math.min(physicalMemoryMb - 2048, physicalMemoryMb * 0.75) / 1024) * 1024;
  return Math.max(1024, Math.min(memoryMb, ceiling));
}
