import { describe, expect, it } from 'vitest';
import { FIRST_FRAME_HEAD_START_MS, giveEntrancesHeadStart } from './firstFrame';

function animation(iterations: number, currentTime: number | null, playState: AnimationPlayState = 'running') {
  return {
    currentTime,
    playState,
    effect: { getComputedTiming: () => ({ iterations }) },
  };
}

describe('first frame head start', () => {
  it('moves one-off entrances on, also those still in their delay, and leaves loops and finished ones', () => {
    const entrance = animation(1, 16);
    const delayed = animation(1, null);
    const loop = animation(Infinity, 16);
    const done = animation(1, 850, 'finished');
    const moved = giveEntrancesHeadStart({ getAnimations: () => [entrance, delayed, loop, done] as unknown as Animation[] });
    expect(moved).toBe(2);
    expect(entrance.currentTime).toBe(16 + FIRST_FRAME_HEAD_START_MS);
    expect(delayed.currentTime).toBe(FIRST_FRAME_HEAD_START_MS);
    expect(loop.currentTime).toBe(16);
    expect(done.currentTime).toBe(850);
  });
});
