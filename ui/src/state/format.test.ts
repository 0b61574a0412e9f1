import { afterEach, describe, expect, it, vi } from 'vitest';
import { formatBytes, formatClock, formatDateTime, isOlderVersion } from './format';

const plain = (text: string) => text.replace(/\s+/g, ' ');

describe('formatBytes', () => {
  it.each([
    [1073741824, '1.0 ГБ'],
    [52428800, '50.0 МБ'],
    [524288, '0.5 МБ'],
    [1073741823, '1024.0 МБ'],
    [0, '0.0 МБ'],
  ])('%i reads %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe('formatDateTime', () => {
  it('writes a time text and milliseconds in the Russian medium date and short time', () => {
    const at = new Date(2026, 2, 5, 14, 7).getTime();
    expect(plain(formatDateTime(at))).toBe('5 мар. 2026 г., 14:07');
    expect(formatDateTime(new Date(at).toISOString())).toBe(formatDateTime(at));
  });

  it.each([['not a date'], [''], [null], [undefined], [{}]])('shows a dash for %j', (value) => {
    expect(formatDateTime(value)).toBe('—');
  });

  it('gives the feed two-digit hours and minutes', () => {
    expect(formatClock(new Date(2026, 0, 1, 9, 5).getTime())).toBe('09:05');
  });
});

describe('date formatters', () => {
  const Real = Intl.DateTimeFormat;
  afterEach(() => {
    Intl.DateTimeFormat = Real;
  });

  // Loading the page makes none (they are costly to make and the first frame shows no date);
  // each is made once, at its first use.
  it('are made at first use, once each, not when the module loads', async () => {
    let made = 0;
    Intl.DateTimeFormat = class extends Real {
      constructor(...args: ConstructorParameters<typeof Real>) {
        super(...args);
        made += 1;
      }
    } as typeof Real;
    vi.resetModules();
    const fresh = await import('./format');
    expect(made).toBe(0);
    const at = new Date(2026, 2, 5, 14, 7).getTime();
    fresh.formatDateTime(at);
    expect(plain(fresh.formatDateTime(at + 60_000))).toBe('5 мар. 2026 г., 14:08');
    expect(made).toBe(1);
    fresh.formatClock(at);
    expect(fresh.formatClock(at)).toBe('14:07');
    expect(made).toBe(2);
  });
});

describe('isOlderVersion', () => {
  it.each([
    ['0.1.1', '0.2.0', true],
    ['0.1.1', '0.1.1', false],
    ['0.10.0', '0.9.9', false],
    ['0.9.9', '0.10.0', true],
    ['0.1.1', '1.0', false],
    ['0.1.1', undefined, false],
    [undefined, '0.2.0', false],
    ['1.2.3', '1.2.3-beta', false],
    ['0.1.1', '1000000.0.0', false],
    ['2.0.0', '1.9.9', false],
  ])('%s against %s is %s', (version, minimum, expected) => {
    expect(isOlderVersion(version, minimum)).toBe(expected);
  });
});
