import { describe, expect, it } from 'vitest';
import { DEFAULT_PREFERENCES, PREFERENCES_KEY, applyPreferences, clampMemory, loadPreferences, resolveSeason } from './preferences';
import type { Preferences } from './preferences';

function memoryStore(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
  };
}

const stored = (value: unknown) => memoryStore({ [PREFERENCES_KEY]: JSON.stringify(value) });

describe('loadPreferences', () => {
  it('gives every default when nothing, no JSON or a non-record is stored', () => {
    expect(loadPreferences(memoryStore())).toEqual({
      theme: 'varn-dark', season: 'auto', memoryMb: 4096, width: 1280, height: 720, fullscreen: false,
      channel: 'stable', reducedMotion: false, downloadConcurrency: 4, downloadLimitKib: 0,
    });
    expect(loadPreferences(memoryStore({ [PREFERENCES_KEY]: '{not json' }))).toEqual(DEFAULT_PREFERENCES);
    expect(loadPreferences(stored(null))).toEqual(DEFAULT_PREFERENCES);
    expect(loadPreferences(stored([1, 2]))).toEqual(DEFAULT_PREFERENCES);
    const throwing = { getItem: () => { throw new Error('denied'); }, setItem: () => undefined };
    expect(loadPreferences(throwing)).toEqual(DEFAULT_PREFERENCES);
  });

  // Each stored member is taken only when it is exactly acceptable; nothing is clamped or coerced.
  const cases: [string, Partial<Record<keyof Preferences, unknown>>, Partial<Preferences>][] = [
    ['accepted values kept', { theme: 'obsidian', season: 'winter', memoryMb: 16384, width: 640, height: 4320, fullscreen: true, channel: 'beta', reducedMotion: true, downloadConcurrency: 8, downloadLimitKib: 25600 },
      { theme: 'obsidian', season: 'winter', memoryMb: 16384, width: 640, height: 4320, fullscreen: true, channel: 'beta', reducedMotion: true, downloadConcurrency: 8, downloadLimitKib: 25600 }],
    ['memory below range defaults, not clamped', { memoryMb: 1000 }, { memoryMb: 4096 }],
    ['fractional and textual integers default', { memoryMb: 4096.5, width: '1920' }, { memoryMb: 4096, width: 1280 }],
    ['a limit off the steps defaults', { downloadLimitKib: 3000 }, { downloadLimitKib: 0 }],
    ['a limit written as text defaults', { downloadLimitKib: '1024' }, { downloadLimitKib: 0 }],
    ['channel in capitals is stable', { channel: 'BETA' }, { channel: 'stable' }],
    ['booleans only when exactly true', { fullscreen: 'true', reducedMotion: 1 }, { fullscreen: false, reducedMotion: false }],
    ['unknown theme and season default', { theme: 'neon', season: 'monsoon' }, { theme: 'varn-dark', season: 'auto' }],
    ['concurrency out of range defaults', { downloadConcurrency: 9 }, { downloadConcurrency: 4 }],
  ];
  it.each(cases)('%s', (_name, value, expected) => {
    expect(loadPreferences(stored(value))).toEqual({ ...DEFAULT_PREFERENCES, ...expected });
  });
});

describe('applyPreferences', () => {
  function fakeRoot() {
    const attributes: Record<string, string> = {};
    return { attributes, setAttribute: (name: string, value: string) => void (attributes[name] = value) };
  }

  it('writes the three attributes and stores the record without keys it does not know', () => {
    const store = stored({ ...DEFAULT_PREFERENCES, legacy: 'x' });
    const root = fakeRoot();
    applyPreferences({ ...loadPreferences(store), theme: 'varn-light', reducedMotion: true, season: 'off' }, root, store);
    expect(root.attributes).toEqual({ 'data-theme': 'varn-light', 'data-motion': 'reduced', 'data-season': 'off' });
    const written = JSON.parse(store.items.get(PREFERENCES_KEY)!);
    expect(written).not.toHaveProperty('legacy');
    expect(Object.keys(written)).toHaveLength(10);
  });

  it('resolves "auto" by the given date and keeps the attributes when storing fails', () => {
    const root = fakeRoot();
    const full = { getItem: () => null, setItem: () => { throw new Error('quota'); } };
    expect(() => applyPreferences(DEFAULT_PREFERENCES, root, full, new Date(2026, 6, 1))).not.toThrow();
    expect(root.attributes).toEqual({ 'data-theme': 'varn-dark', 'data-motion': 'normal', 'data-season': 'summer' });
  });
});

describe('resolveSeason', () => {
  const cases: [string, Date, string | undefined][] = [
    ['auto', new Date(2026, 2, 1), 'spring'],
    ['auto', new Date(2026, 1, 28), 'winter'],
    ['auto', new Date(2026, 10, 30), 'autumn'],
    ['auto', new Date(2026, 11, 31), 'winter'],
    ['auto', new Date(2026, 5, 1), 'summer'],
    ['auto', new Date(2026, 8, 1), 'autumn'],
    ['off', new Date(2026, 0, 1), undefined],
    ['summer', new Date(2026, 0, 1), 'summer'],
  ];
  it.each(cases)('%s on %s gives %s', (setting, date, expected) => {
    expect(resolveSeason(setting as Preferences['season'], date)).toBe(expected);
  });
});

describe('clampMemory', () => {
  const cases: [number, number, number][] = [
    [16384, 16384, 12288],
    [8192, 6000, 3072],
    [2048, 6000, 2048],
    [4096, 4000, 1024],
    [4096, 2048, 1024],
  ];
  it.each(cases)('%i MB wanted with %i MB installed gives %i', (wanted, installed, expected) => {
    expect(clampMemory(wanted, installed)).toBe(expected);
  });
});
