import { describe, expect, it } from 'vitest';
import { SEASON_TINTS, seasonParticles, seededRandom } from './particles';

describe('seededRandom', () => {
  it('draws the known sequence from the seasons\' seed', () => {
    const draw = seededRandom(47514);
    expect(draw()).toBeCloseTo(0.6502, 4);
    const again = seededRandom(47514);
    const a = Array.from({ length: 5 }, draw);
    again();
    expect(Array.from({ length: 5 }, again)).toEqual(a);
  });
});

const num = (text: string) => Number.parseFloat(text);

describe('seasonParticles', () => {
  it('gives the first winter particle the documented values', () => {
    expect(seasonParticles('winter')[0]).toEqual({
      '--x': '65.02%', '--size': '7.9px', '--dur': '10.6s', '--delay': '-10.2s',
      '--sway': '43px', '--spin': '-156deg', '--alpha': '0.77', '--tint': '#cfe8ff',
    });
  });

  it.each([
    ['winter', 34, 3, 8, 10, 22],
    ['spring', 18, 9, 17, 12, 22],
    ['summer', 22, 3, 7, 9, 18],
    ['autumn', 16, 9, 17, 12, 22],
  ] as const)('%s has %i particles within its size and duration ranges', (season, count, minSize, maxSize, minDur, maxDur) => {
    const particles = seasonParticles(season);
    expect(particles).toHaveLength(count);
    for (const p of particles) {
      expect(num(p['--size'])).toBeGreaterThanOrEqual(minSize);
      expect(num(p['--size'])).toBeLessThanOrEqual(maxSize);
      expect(num(p['--dur'])).toBeGreaterThanOrEqual(minDur);
      expect(num(p['--dur'])).toBeLessThanOrEqual(maxDur);
      expect(num(p['--alpha'])).toBeGreaterThanOrEqual(0.45);
      expect(num(p['--alpha'])).toBeLessThanOrEqual(0.95);
      expect(SEASON_TINTS[season]).toContain(p['--tint']);
    }
  });

  it('lays out a season the same way every time, from the same seed for all seasons', () => {
    expect(seasonParticles('spring')).toEqual(seasonParticles('spring'));
    expect(seasonParticles('autumn')[0]?.['--x']).toBe(seasonParticles('winter')[0]?.['--x']);
  });
});
