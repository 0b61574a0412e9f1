import { describe, expect, it } from 'vitest';
import { RESOLUTIONS, SPEED_LIMITS, concurrencyMaximum, deviceStanding, diagnosticsRows, gigabytes, memorySliderMax, parseResolution, seasonCaption } from './settingsRules';

describe('settings rules', () => {
  it.each([
    [16384, 12288],
    [32768, 16384],
    [6000, 3072],
    [3000, 1024],
    [1024, 1024],
    [undefined, 6144],
    [0, 6144],
  ])('memory slider with %s MB installed reaches %s', (installed, max) => {
    expect(memorySliderMax(installed)).toBe(max);
  });

  it('reads memory in whole gigabytes', () => {
    expect(gigabytes(8192)).toBe('8 ГБ');
    expect(gigabytes(1024)).toBe('1 ГБ');
  });

  it.each([
    [undefined, 1],
    [0, 1],
    [1, 1],
    [4, 4],
  ])('concurrency maximum of %s is %s', (given, max) => {
    expect(concurrencyMaximum(given)).toBe(max);
  });

  it('offers the four resolutions and six speed limits', () => {
    expect(RESOLUTIONS.map((r) => r.label)).toEqual(['1280 × 720', '1600 × 900', '1920 × 1080', '2560 × 1440']);
    expect(parseResolution('1920x1080')).toEqual({ width: 1920, height: 1080 });
    expect(SPEED_LIMITS).toEqual([
      { value: '0', label: 'Без ограничения' },
      { value: '1024', label: '1 МБ/с' },
      { value: '2048', label: '2 МБ/с' },
      { value: '5120', label: '5 МБ/с' },
      { value: '10240', label: '10 МБ/с' },
      { value: '25600', label: '25 МБ/с' },
    ]);
  });

  it.each([
    ['revoked beats current', { revoked_at: '2026-01-01', current: true, trusted: true }, 'Отозвано'],
    ['an empty revocation is none', { revoked_at: '', current: true, trusted: true }, 'Это устройство'],
    ['current beats trusted', { current: true, trusted: true }, 'Это устройство'],
    ['trusted', { trusted: true }, 'Подтверждено'],
    ['neither', {}, 'Ожидает проверки'],
  ])('device standing: %s', (_name, device, text) => {
    expect(deviceStanding({ id: 'd', name: 'n', ...device })).toBe(text);
  });

  it('names the season in force for "auto"', () => {
    expect(seasonCaption('auto', new Date(2026, 11, 16))).toBe('Сейчас: зима. Оформление меняется само по календарю.');
    expect(seasonCaption('auto', new Date(2026, 6, 1))).toBe('Сейчас: лето. Оформление меняется само по календарю.');
    expect(seasonCaption('off')).not.toBe(seasonCaption('winter'));
  });

  it('keeps the diagnostics reply\'s order', () => {
    expect(diagnosticsRows({ 'Сеть': 'ок', 'Диск': '12 ГБ', 'Java': 17 })).toEqual([['Сеть', 'ок'], ['Диск', '12 ГБ'], ['Java', '17']]);
  });
});
