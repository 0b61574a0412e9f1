// @vitest-environment jsdom
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it, vi } from 'vitest';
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
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal('cancelAnimationFrame', () => undefined);
    const seen: boolean[] = [];
    function Art({ label }: { label: string }) {
      const shown = useAfterFirstFrame();
      seen.push(shown);
      return shown ? createElement('i', null, label) : null;
    }
    const box = document.createElement('div');
    const root = createRoot(box);
    try {
      await act(async () => root.render(createElement(Art, { label: 'first' })));
      expect(box.textContent).toBe('');
      expect(frames).toHaveLength(1);
      await act(async () => frames.shift()?.(0));
      expect(box.textContent).toBe('first');

      seen.length = 0;
      const later = document.createElement('div');
      const again = createRoot(later);
      await act(async () => again.render(createElement(Art, { label: 'later' })));
      expect(later.textContent).toBe('later');
      expect(seen).toEqual([true]);
      expect(frames).toHaveLength(0);
      await act(async () => again.unmount());
    } finally {
      await act(async () => root.unmount());
      vi.unstubAllGlobals();
    }
  });
});
