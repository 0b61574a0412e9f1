import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { SEASON_PARTICLE_COUNTS, SEASON_TINTS, seasonParticles, seededRandom } from './particles';
import type { Season } from '../state/preferences';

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

describe('the idle bench\'s floor page', () => {
  it('lays out every season\'s particles exactly as the page does', () => {
    // bench/particle_floor.py draws the winter layer alone to measure WebKit's own cost of it;
    // its port of seasonParticles must give the same values, down to the last rounded digit.
    const script = fileURLToPath(new URL('../../../bench/particle_floor.py', import.meta.url));
    const ported = JSON.parse(execFileSync('python3', [script, '--layout'], { encoding: 'utf8' })) as Record<Season, unknown>;
    const seasons = Object.keys(SEASON_PARTICLE_COUNTS) as Season[];
    expect(Object.keys(ported).sort()).toEqual([...seasons].sort());
    for (const season of seasons) expect(ported[season]).toEqual(seasonParticles(season));
  });
});
