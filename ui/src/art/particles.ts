// The seasonal layer's particles: a fixed, seeded layout so the same season always
// looks the same and nothing changes between renders.
import type { Season } from '../state/preferences';

/** A linear congruential generator; every product stays below 2^53, so doubles are exact. */
export function seededRandom(seed: number): () => number {
  let state = seed;
  return () => {
    state = (state * 1664525 + 1013904223) % 4294967296;
    return state / 4294967296;
  };
}

export const SEASON_PARTICLE_COUNTS: Readonly<Record<Season, number>> = { winter: 34, spring: 18, summer: 22, autumn: 16 };

export const SEASON_TINTS: Readonly<Record<Season, readonly string[]>> = {
  winter: ['#ffffff', '#e6f3ff', '#cfe8ff'],
  spring: ['#ffb7d5', '#ffd1e3', '#ffffff', '#c8f0b0'],
  summer: ['#ffd36b', '#ffe9a8', '#fff3cf'],
  autumn: ['#e8742a', '#d4531f', '#f0a03a', '#b83a2e', '#c98a2b'],
};

export interface Particle {
  '--x': string;
  '--size': string;
  '--dur': string;
  '--delay': string;
  '--sway': string;
  '--spin': string;
  '--alpha': string;
  '--tint': string;
}

// Eight draws per particle, always in this order.
export function seasonParticles(season: Season): Particle[] {
  const draw = seededRandom(season.length * 7919);
  const tints = SEASON_TINTS[season];
  const particles: Particle[] = [];
  for (let i = 0; i < SEASON_PARTICLE_COUNTS[season]; i += 1) {
    const x = draw() * 100;
    const sizeDraw = draw();
    const size = season === 'winter' ? 3 + sizeDraw * 5 : season === 'summer' ? 3 + sizeDraw * 4 : 9 + sizeDraw * 8;
    const durDraw = draw();
    const dur = season === 'summer' ? 9 + durDraw * 9 : season === 'winter' ? 10 + durDraw * 12 : 12 + durDraw * 10;
    const delay = -draw() * 22;
    const sway = (draw() - 0.5) * 120;
    const spin = (draw() - 0.5) * 1080;
    const alpha = 0.45 + draw() * 0.5;
    const tint = tints[Math.floor(draw() * tints.length)] as string;
    particles.push({
      '--x': `${x.toFixed(2)}%`,
      '--size': `${size.toFixed(1)}px`,
      '--dur': `${dur.toFixed(1)}s`,
      '--delay': `${delay.toFixed(1)}s`,
      '--sway': `${sway.toFixed(0)}px`,
      '--spin': `${spin.toFixed(0)}deg`,
      '--alpha': alpha.toFixed(2),
      '--tint': tint,
    });
  }
  return particles;
}
