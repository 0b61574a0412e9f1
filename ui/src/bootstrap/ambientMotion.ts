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
// Slower motion needs fewer steps: an element may ask for its own rate with this custom
// property (steps a second; it inherits, so a group sets it once). Rates are rounded to a
// whole divisor of the clock's rate, so elements on related rates step in the same repaint:
// the page is painted on the CPU as the bounding box of everything that moved, and one such
// repaint serving many elements costs about as much as one serving a single element.
export const AMBIENT_RATE_PROPERTY = '--ambient-fps';
// With nothing held the clock only looks for new loops this often.
const IDLE_LOOK_EVERY = 6;
// The page's animations are looked through for new loops at most this often; the steps between
// touch only the loops already held. A long page holds many one-off animations, and a look through
// all of them at every step cost the main thread more than the steps themselves.
export const AMBIENT_LOOK_MS = 500;
// A step takes the web process's main thread for tens of milliseconds on the CPU, and a key
// that arrives meanwhile waits for it: while the player types or clicks, and this long after,
// the loops are not stepped (they resume where the timeline has got to).
export const AMBIENT_INPUT_QUIET_MS = 400;
// A person types in bursts and pauses to think between them; the first key after a pause met
// the steps running again and waited for a repaint (~100 ms). So while a text field has focus
// (and the window has it) the loops are not stepped at all; the clock only looks this many
// ticks apart for loops that start meanwhile, holds them where they are, and sees whether the
// field still has focus (one taken out of the page loses it without an event). The loops run
// again at the next tick once the field loses focus.
const FIELD_LOOK_EVERY = 6;
// While the window is covered nothing is seen, but the page keeps painting what still moves:
// a loop that starts then (a loading placeholder) and one-off motion. This often the clock
// holds such loops where they are and brings one-off motion to its end.
export const AMBIENT_COVERED_WATCH_MS = 1000;

export interface AmbientClockHost {
  getAnimations(): Animation[];
  /** The rate its element asks for (steps a second), or undefined for the clock's own. */
  rateOf?(animation: Animation): number | undefined;
  readonly timeline: { readonly currentTime: CSSNumberish | null } | null;
  readonly visibilityState: DocumentVisibilityState;
  addEventListener(type: 'visibilitychange', listener: () => void): void;
  /** Whether keys now go into a text field. */
  textFieldFocused?(): boolean;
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
  /** The player typed or clicked: no step for a while. */
  noteInput(): void;
  /** Focus moved: while a text field has it the loops are held; they run again at the next tick. */
  noteFocus(): void;
  /** Stops the clock and hands every held animation back to the page. */
  stop(): void;
}

export function startAmbientClock(
  host: AmbientClockHost,
  timers: AmbientTimers,
  framesPerSecond: number = AMBIENT_FRAMES_PER_SECOND,
): AmbientClock {
  const step = 1000 / framesPerSecond;
  // Where each held animation would be if it were still running: its start on the timeline,
  // and every how many ticks it is stepped.
  const held = new Map<Animation, { start: number; every: number }>();
  let tick = 0;
  let pending: unknown;
  let stopped = false;
  let obscured = false;
  let quietUntil = -Infinity;
  let lastLook = -Infinity;
  // A pending wait is the slow look of a hold for a focused field.
  let fieldHold = false;
  // Bumped when a pending wait is dropped, so its frame, if already asked for, does nothing.
  let generation = 0;
  const resting = (): boolean => stopped || obscured || host.visibilityState === 'hidden';
  const fieldFocused = (): boolean => host.textFieldFocused?.() === true;
  let watching: unknown;

  const everyFor = (animation: Animation): number => {
    const rate = host.rateOf?.(animation);
    if (rate === undefined || !Number.isFinite(rate) || rate <= 0) return 1;
    return Math.max(1, Math.round(framesPerSecond / Math.min(rate, framesPerSecond)));
  };

  // The next tick on which any held loop is due; the ticks in between do nothing.
  const nextTick = (): number => {
    const next = (every: number) => (Math.floor(tick / every) + 1) * every;
    let soonest = held.size === 0 ? next(IDLE_LOOK_EVERY) : Infinity;
    for (const { every } of held.values()) soonest = Math.min(soonest, next(every));
    return soonest;
  };

  // Takes over loops seen for the first time. Every rate is read before any animation is
  // touched: a write between two reads would make each read recompute the page's style.
  const take = (fresh: Animation[], now: number): void => {
    const every = fresh.map(everyFor);
    fresh.forEach((animation, i) => {
      const own = animation.startTime;
      held.set(animation, { start: typeof own === 'number' ? own : now, every: every[i] ?? 1 });
      animation.pause();
    });
  };

  // Its own loops only, but for a look now and then: a held loop whose element went, or whose
  // animation the style replaced, is idle and let go at once; the look finds new ones (and any
  // held one the page no longer lists).
  const advance = (): void => {
    const now = timelineNow(host);
    if (now === undefined) return;
    const fresh: Animation[] = [];
    let live: Set<Animation> | undefined;
    if (held.size === 0 || now - lastLook >= AMBIENT_LOOK_MS) {
      lastLook = now;
      live = new Set<Animation>();
      for (const animation of host.getAnimations()) {
        if (held.has(animation)) {
          live.add(animation);
          // Paused by someone else: theirs. Finished or idle one-off motion is not looked at.
        } else if (animation.playState === 'running' && isAmbient(animation)) {
          fresh.push(animation);
        }
      }
    }
    const taken = new Set(fresh);
    for (const [animation, entry] of held) {
      if ((live && !live.has(animation)) || animation.playState === 'idle') {
        held.delete(animation);
      } else if (tick % entry.every === 0) {
        animation.currentTime = (now - entry.start) * animation.playbackRate;
      }
    }
    take(fresh, now);
    for (const animation of taken) {
      const entry = held.get(animation);
      if (entry) animation.currentTime = (now - entry.start) * animation.playbackRate;
    }
  };

  // Holds loops that started since the last look where they are, stepping none.
  const holdFresh = (now: number): void => {
    const fresh: Animation[] = [];
    for (const animation of host.getAnimations()) {
      if (!held.has(animation) && animation.playState === 'running' && isAmbient(animation)) fresh.push(animation);
    }
    take(fresh, now);
  };

  const hush = (): void => {
    const now = timelineNow(host);
    if (now === undefined) return;
    const fresh: Animation[] = [];
    for (const animation of host.getAnimations()) {
      if (animation.playState !== 'running') continue;
      if (isAmbient(animation)) fresh.push(animation);
      else if (animation.effect?.getComputedTiming().iterations !== Infinity) animation.finish();
    }
    take(fresh, now);
  };

  const watchCovered = (): void => {
    if (watching !== undefined || stopped || !obscured) return;
    watching = timers.setTimeout(() => {
      watching = undefined;
      if (stopped || !obscured) return;
      hush();
      watchCovered();
    }, AMBIENT_COVERED_WATCH_MS);
  };

  const schedule = (): void => {
    if (pending !== undefined || resting()) return;
    // Sleep to the next tick on which anything is due, so the page does no work in between.
    const due = nextTick();
    const mine = generation;
    const wait = (ms: number): void => {
      pending = timers.setTimeout(() => {
        timers.requestFrame(() => {
          if (mine !== generation) return;
          pending = undefined;
          fieldHold = false;
          if (resting()) return;
          const now = timelineNow(host);
          if (now !== undefined && fieldFocused()) {
            holdFresh(now);
            fieldHold = true;
            wait(step * FIELD_LOOK_EVERY);
            return;
          }
          if (now !== undefined && now < quietUntil) {
            wait(quietUntil - now);
            return;
          }
          tick = due;
          advance();
          schedule();
        });
      }, ms);
    };
    wait(step * (due - tick));
  };

  host.addEventListener('visibilitychange', schedule);
  advance();
  schedule();

  return {
    setObscured(next) {
      obscured = next;
      if (obscured) {
        hush();
        watchCovered();
      } else if (watching !== undefined) {
        timers.clearTimeout(watching);
        watching = undefined;
      }
      schedule();
    },
    noteInput() {
      const now = timelineNow(host);
      if (now !== undefined) quietUntil = now + AMBIENT_INPUT_QUIET_MS;
    },
    noteFocus() {
      if (!fieldHold || fieldFocused()) return;
      // The pending wait is the hold's slow look: wait for the next tick instead.
      fieldHold = false;
      if (pending !== undefined) timers.clearTimeout(pending);
      pending = undefined;
      generation += 1;
      schedule();
    },
    stop() {
      stopped = true;
      if (pending !== undefined) timers.clearTimeout(pending);
      if (watching !== undefined) timers.clearTimeout(watching);
      pending = undefined;
      watching = undefined;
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
  const host: AmbientClockHost = {
    getAnimations: () => document.getAnimations(),
    get timeline() {
      return document.timeline;
    },
    get visibilityState() {
      return document.visibilityState;
    },
    addEventListener: (type, listener) => document.addEventListener(type, listener),
    textFieldFocused: () => hasTextFocus(document),
    rateOf: (animation) => {
      const effect = animation.effect as KeyframeEffect | null;
      const target = effect?.target;
      if (!target) return undefined;
      const value = getComputedStyle(target, effect.pseudoElement ?? undefined).getPropertyValue(AMBIENT_RATE_PROPERTY);
      const rate = Number.parseFloat(value);
      return Number.isFinite(rate) ? rate : undefined;
    },
  };
  const clock = startAmbientClock(host, {
    setTimeout: (callback, ms) => window.setTimeout(callback, ms),
    clearTimeout: (handle) => window.clearTimeout(handle as number),
    requestFrame: (callback) => window.requestAnimationFrame(callback),
  });
  globalThis.__varnObscured = (state) => clock.setObscured(state === 'obscured');
  const onInput = (): void => clock.noteInput();
  for (const type of ['keydown', 'pointerdown', 'wheel'] as const) {
    document.addEventListener(type, onInput, { capture: true, passive: true });
  }
  // Focus leaving the window leaves the field as the document's active element, so the window's
  // own focus events count too. Read once the move is over: focus going from one field to the
  // next is no reason to step.
  const onFocus = (): void => {
    window.setTimeout(() => clock.noteFocus(), 0);
  };
  for (const type of ['focusin', 'focusout'] as const) {
    document.addEventListener(type, onFocus, { capture: true, passive: true });
  }
  window.addEventListener('blur', onFocus, { passive: true });
}

const NOT_TYPED_INTO = new Set([
  'button',
  'checkbox',
  'color',
  'file',
  'hidden',
  'image',
  'radio',
  'range',
  'reset',
  'submit',
]);

/** Whether keys sent to this element type text into it. */
export function isTextField(target: EventTarget | null): boolean {
  if (target === null || typeof target !== 'object') return false;
  const element = target as { tagName?: unknown; type?: unknown; isContentEditable?: unknown };
  if (element.isContentEditable === true) return true;
  const tag = typeof element.tagName === 'string' ? element.tagName.toUpperCase() : '';
  if (tag === 'TEXTAREA') return true;
  return tag === 'INPUT' && !NOT_TYPED_INTO.has(String(element.type).toLowerCase());
}

/** Whether keys typed now go into a text field: the window has focus and a text field is active. */
export function hasTextFocus(doc: { hasFocus(): boolean; readonly activeElement: EventTarget | null }): boolean {
  return doc.hasFocus() && isTextField(doc.activeElement);
}

// WebKit's own scrollbars overlay the content and fade in and out whenever the pointer enters or
// leaves the window (also when another window covers it); painted on the CPU, every fade step
// repainted most of the window, ~2 s of processor time each time. In the launcher's window the
// page draws them itself (the same thin thumb in the theme's colour, no fading): see app.css.
export function drawScrollbarsInShell(): void {
  if (typeof document === 'undefined') return;
  const page = globalThis as { webkit?: { messageHandlers?: Record<string, unknown> } };
  if (page.webkit?.messageHandlers?.varn === undefined) return;
  document.documentElement.dataset.scrollbars = 'drawn';
}
