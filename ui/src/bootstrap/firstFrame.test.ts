// @vitest-environment jsdom
import { act, createElement } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { renderStrict } from '../testing/render';
import { FIRST_FRAME_HEAD_START_MS, giveEntrancesHeadStart, useAfterFirstFrame } from './firstFrame';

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

describe('art after the first frame', () => {
  it('leaves the art out of the first frame, adds it in the next, and draws later mounts at once', async () => {
    const frames = new Map<number, FrameRequestCallback>();
    let nextFrame = 0;
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => (frames.set(++nextFrame, callback), nextFrame));
    vi.stubGlobal('cancelAnimationFrame', (id: number) => frames.delete(id));
    const runFrames = () => {
      const due = [...frames.values()];
      frames.clear();
      due.forEach((callback) => callback(0));
    };
    const seen: boolean[] = [];
    function Art({ label }: { label: string }) {
      const shown = useAfterFirstFrame();
      seen.push(shown);
      return shown ? createElement('i', null, label) : null;
    }
    const first = await renderStrict(createElement(Art, { label: 'first' }));
    try {
      expect(first.container.textContent).toBe('');
      expect(frames.size).toBe(1);
      await act(async () => runFrames());
      expect(first.container.textContent).toBe('first');

      seen.length = 0;
      const later = await renderStrict(createElement(Art, { label: 'later' }));
      expect(later.container.textContent).toBe('later');
      expect(seen.every((shown) => shown)).toBe(true);
      expect(frames.size).toBe(0);
      await later.unmount();
    } finally {
      await first.unmount();
      vi.unstubAllGlobals();
    }
  });
});
