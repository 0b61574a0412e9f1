// Ambient motion (falling particles, the mascot's breathing, the drifting silhouettes, shimmer
// bands) loops forever and is slow: a few pixels a frame at most. Left to itself, every such
// animation asks for a frame of its own at the display's rate, and without a GPU each frame
// repaints the bounding box of everything that moved, which spans the whole window. Here the
// endless animations are held and all advanced together on one clock at a lower rate, so one
// repaint serves them all and the processor is left alone between steps. The animations keep
// their own keyframes, easing and timing: only how often they are sampled changes. One-off
// motion (entrances, hovers, dialogs) is left to run at the full rate. A hidden page is not
// stepped at all, nor one whose window the shell reports as covered by another window.

// Without a GPU a repaint of the whole window took ~50 ms of processor time here, so the free
// running loops already reached the screen only ~10 times a second while keeping a core busy;
// 12 steady steps a second look the same and leave the processor a third of its time.
export const AMBIENT_FRAMES_PER_SECOND = 12;
// A loop faster than this (a spinner) would show its steps; it keeps the full rate.
export const AMBIENT_MIN_CYCLE_MS = 1500;

export interface AmbientClockHost {
  getAnimations(): Animation[];
  readonly timeline: { readonly currentTime: CSSNumberish | null } | null;
  readonly visibilityState: DocumentVisibilityState;
  addEventListener(type: 'visibilitychange', listener: () => void): void;
}

export interface AmbientTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  requestFrame(callback: () => void): unknown;
}

function isAmbient(animation: Animation): boolean {
  const timing = animation.effect?.getComputedTiming();
  if (!timing || timing.iterations !== Infinity) return false;
  const cycle = typeof timing.duration === 'number' ? timing.duration : 0;
  return cycle >= AMBIENT_MIN_CYCLE_MS;
}

function timelineNow(host: AmbientClockHost): number | undefined {
  const now = host.timeline?.currentTime;
  return typeof now === 'number' ? now : undefined;
}

export interface AmbientClock {
  /** The window is fully covered (true) or shows again (false). */
  setObscured(obscured: boolean): void;
  /** Stops the clock and hands every held animation back to the page. */
  stop(): void;
}

export function startAmbientClock(
  host: AmbientClockHost,
  timers: AmbientTimers,
  framesPerSecond: number = AMBIENT_FRAMES_PER_SECOND,
): AmbientClock {
  const step = 1000 / framesPerSecond;
  // Where each held animation would be if it were still running: its start on the timeline.
  const held = new Map<Animation, number>();
  let pending: unknown;
  let stopped = false;
  let obscured = false;
  const resting = (): boolean => stopped || obscured || host.visibilityState === 'hidden';

  const advance = (): void => {
    const now = timelineNow(host);
    if (now === undefined) return;
    const live = new Set<Animation>();
    for (const animation of host.getAnimations()) {
      if (!isAmbient(animation)) continue;
      live.add(animation);
      let start = held.get(animation);
      if (start === undefined) {
        if (animation.playState === 'paused') continue;  // paused by someone else: theirs
        const own = animation.startTime;
        start = typeof own === 'number' ? own : now;
        animation.pause();
        held.set(animation, start);
      }
      animation.currentTime = (now - start) * animation.playbackRate;
    }
    for (const animation of held.keys()) if (!live.has(animation)) held.delete(animation);
  };

  const schedule = (): void => {
    if (pending !== undefined || resting()) return;
    pending = timers.setTimeout(() => {
      timers.requestFrame(() => {
        pending = undefined;
        if (resting()) return;
        advance();
        schedule();
      });
    }, step);
  };

  host.addEventListener('visibilitychange', schedule);
  advance();
  schedule();

  return {
    setObscured(next) {
      obscured = next;
      schedule();
    },
    stop() {
      stopped = true;
      if (pending !== undefined) timers.clearTimeout(pending);
      pending = undefined;
      for (const animation of held.keys()) animation.play();
      held.clear();
    },
  };
}

declare global {
  // Called by the shell when another window covers all of ours, and when it shows again.
  var __varnObscured: ((state: string) => void) | undefined;
}

export function installAmbientClock(): void {
  if (typeof document === 'undefined' || typeof document.getAnimations !== 'function') return;
  const clock = startAmbientClock(document, {
    setTimeout: (callback, ms) => window.setTimeout(callback, ms),
    clearTimeout: (handle) => window.clearTimeout(handle as number),
    requestFrame: (callback) => window.requestAnimationFrame(callback),
  });
  globalThis.__varnObscured = (state) => clock.setObscured(state === 'obscured');
}
