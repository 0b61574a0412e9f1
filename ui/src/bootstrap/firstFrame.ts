import { useEffect, useState } from 'react';

// The entrances (sidebar, bars, the page's items) start from transparent. Painted on the CPU the
// first frame reaches the screen only ~150 ms after they started and the next one as long
// after that, so the page became readable two or three frames after it first showed. The
// entrances present at the first frame are started this far into their course instead: the
// first frame shows them well on their way, and the rest of their motion is unchanged.
export const FIRST_FRAME_HEAD_START_MS = 500;

export interface FirstFrameHost {
  getAnimations(): Animation[];
}

/** Moves every one-off animation running now this far on; endless loops are left alone. */
export function giveEntrancesHeadStart(host: FirstFrameHost, ms: number = FIRST_FRAME_HEAD_START_MS): number {
  let moved = 0;
  for (const animation of host.getAnimations()) {
    const timing = animation.effect?.getComputedTiming();
    if (!timing || timing.iterations === Infinity || animation.playState === 'finished') continue;
    const now = animation.currentTime;
    animation.currentTime = (typeof now === 'number' ? now : 0) + ms;
    moved++;
  }
  return moved;
}

/** Gives the head start in the first frame that holds the rendered page. */
export function installFirstFrameHeadStart(root: Element | null): void {
  if (typeof document === 'undefined' || typeof document.getAnimations !== 'function' || !root) return;
  let frames = 0;
  const look = (): void => {
    // The page is rendered before the first frame; should it not be there yet, wait a few frames.
    if (root.childElementCount > 0 && giveEntrancesHeadStart(document) > 0) return;
    if (++frames < 10) requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
}

// The art (the hero's pillars and mascot, the seasonal layer, the drifting silhouettes) is about
// half of what the first frame costs to style and paint on the CPU, and all of it enters from
// transparent anyway. It joins in the frame after the first, so the frame that makes the page
// readable comes sooner. Once that frame has been shown, art mounted later is drawn at once.
let firstFrameShown = false;

/** False during the page's first frame, true from the next one on. */
export function useAfterFirstFrame(): boolean {
  const [ready, setReady] = useState(firstFrameShown);
  useEffect(() => {
    if (ready) return undefined;
    const show = () => {
      firstFrameShown = true;
      setReady(true);
    };
    if (typeof requestAnimationFrame !== 'function') {
      show();
      return undefined;
    }
    // The frame callback runs at the start of the first frame (or of the next, when this effect
    // ran after the first was painted); the state it sets renders in a task after that frame,
    // so the art is drawn in a later one.
    const frame = requestAnimationFrame(show);
    return () => cancelAnimationFrame(frame);
  }, [ready]);
  return ready;
}
