import { describe, expect, it } from 'vitest';
import {
  AMBIENT_COVERED_WATCH_MS,
  AMBIENT_LOOK_MS,
  AMBIENT_FRAMES_PER_SECOND,
  AMBIENT_INPUT_QUIET_MS,
  hasTextFocus,
  isTextField,
  startAmbientClock,
} from './ambientMotion';
import type { AmbientClock, AmbientClockHost, AmbientTimers } from './ambientMotion';

class FakeAnimation {
  playState: AnimationPlayState = 'running';
  currentTime: number | null = null;
  playbackRate = 1;
  constructor(
    public startTime: number | null,
    private readonly iterations: number,
    private readonly duration: number,
  ) {}
  get effect() {
    return { getComputedTiming: () => ({ iterations: this.iterations, duration: this.duration }) };
  }
  pause() {
    this.playState = 'paused';
    this.startTime = null;
  }
  play() {
    this.playState = 'running';
  }
  finish() {
    this.playState = 'finished';
  }
}

function harness(animations: FakeAnimation[], rates = new Map<FakeAnimation, number>()) {
  const clock = { now: 1000 };
  let visibility: DocumentVisibilityState = 'visible';
  const focus = { field: false };
  const listeners: Array<() => void> = [];
  const host: AmbientClockHost = {
    getAnimations: () => animations as unknown as Animation[],
    get timeline() {
      return { currentTime: clock.now };
    },
    get visibilityState() {
      return visibility;
    },
    addEventListener: (_type, listener) => listeners.push(listener),
    textFieldFocused: () => focus.field,
    rateOf: (animation) => rates.get(animation as unknown as FakeAnimation),
  };
  const timeouts: Array<{ callback: () => void; ms: number } | undefined> = [];
  const frames: Array<() => void> = [];
  const timers: AmbientTimers = {
    setTimeout: (callback, ms) => timeouts.push({ callback, ms }) - 1,
    clearTimeout: (handle) => {
      timeouts[handle as number] = undefined;
    },
    requestFrame: (callback) => frames.push(callback),
  };
  // Runs every due timer and then every frame asked for, as a browser would within one step.
  const elapse = (ms: number) => {
    clock.now += ms;
    // Only the timers set before this step: one a timer sets for itself belongs to a later one.
    for (let i = 0, due = timeouts.length; i < due; i++) {
      const due = timeouts[i];
      timeouts[i] = undefined;
      due?.callback();
    }
    if (visibility === 'visible') frames.splice(0).forEach((frame) => frame());
  };
  const setVisibility = (next: DocumentVisibilityState) => {
    visibility = next;
    listeners.forEach((listener) => listener());
  };
  const pendingTimers = () => timeouts.filter(Boolean);
  return { host, timers, elapse, setVisibility, pendingTimers, focus };
}

describe('ambient clock', () => {
  it('holds slow endless loops and steps them together at its own rate, leaving other motion alone', () => {
    const particle = new FakeAnimation(400, Infinity, 12000);
    const entrance = new FakeAnimation(900, 1, 850);
    const spinner = new FakeAnimation(900, Infinity, 900);
    const h = harness([particle, entrance, spinner]);
    startAmbientClock(h.host, h.timers);

    // Taken over where it stood: 600 ms into its loop, as if it had kept running.
    expect(particle.playState).toBe('paused');
    expect(particle.currentTime).toBe(600);
    expect(entrance.playState).toBe('running');
    expect(spinner.playState).toBe('running');
    expect(h.pendingTimers()[0]?.ms).toBeCloseTo(1000 / AMBIENT_FRAMES_PER_SECOND);

    h.elapse(42);
    expect(particle.currentTime).toBe(642);
    h.elapse(42);
    expect(particle.currentTime).toBe(684);
    expect(entrance.currentTime).toBeNull();
  });

  it.each([
    ['a hidden page', (h: ReturnType<typeof harness>, _clock: AmbientClock, away: boolean) =>
      h.setVisibility(away ? 'hidden' : 'visible')],
    ['a covered window', (_h: ReturnType<typeof harness>, clock: AmbientClock, away: boolean) =>
      clock.setObscured(away)],
  ])('does not step %s and resumes on the timeline when shown again', (_name, setAway) => {
    const particle = new FakeAnimation(0, Infinity, 10000);
    const h = harness([particle]);
    const clock = startAmbientClock(h.host, h.timers);
    h.elapse(40);
    expect(particle.currentTime).toBe(1040);

    setAway(h, clock, true);
    h.elapse(40);
    h.elapse(5000);
    // At most the covered window's slow watch is left; no step is due.
    expect(h.pendingTimers().every((timer) => timer?.ms === AMBIENT_COVERED_WATCH_MS)).toBe(true);
    expect(particle.currentTime).toBe(1040);

    setAway(h, clock, false);
    h.elapse(40);
    expect(particle.currentTime).toBe(6120);
  });

  it('takes up loops that start later, forgets those that end, and hands all back when stopped', () => {
    const animations: FakeAnimation[] = [];
    const h = harness(animations);
    const { stop } = startAmbientClock(h.host, h.timers);
    const mascot = new FakeAnimation(1010, Infinity, 4600);
    animations.push(mascot);
    h.elapse(40);
    expect(mascot.playState).toBe('paused');
    expect(mascot.currentTime).toBe(30);

    // Paused by the page itself: not ours to move.
    const pausedElsewhere = new FakeAnimation(null, Infinity, 4600);
    pausedElsewhere.playState = 'paused';
    pausedElsewhere.currentTime = 5;
    animations.push(pausedElsewhere);
    h.elapse(40);
    expect(pausedElsewhere.currentTime).toBe(5);

    stop();
    expect(mascot.playState).toBe('running');
    expect(h.pendingTimers()).toHaveLength(0);
  });

  it('steps only its own loops between looks through the page, and lets go of one whose element went', () => {
    const particle = new FakeAnimation(0, Infinity, 10000);
    const mascot = new FakeAnimation(0, Infinity, 4600);
    // What a long chat leaves in the page: one-off motion, finished or running.
    const entrances = Array.from({ length: 500 }, () => new FakeAnimation(0, 1, 320));
    const h = harness([particle, mascot, ...entrances]);
    let looks = 0;
    const list = h.host.getAnimations;
    h.host.getAnimations = () => {
      looks += 1;
      return list();
    };
    startAmbientClock(h.host, h.timers);
    for (let i = 0; i < 24; i++) h.elapse(42);
    // About a second: the start and one look every AMBIENT_LOOK_MS, not one at each of 24 steps.
    expect(looks).toBeLessThanOrEqual(1 + Math.ceil((24 * 42) / AMBIENT_LOOK_MS));
    expect(particle.currentTime).toBe(1000 + 24 * 42);

    // The mascot's element left the page: its animation is idle, and is never moved again.
    mascot.playState = 'idle';
    const at = mascot.currentTime;
    h.elapse(42);
    h.elapse(42);
    expect(mascot.currentTime).toBe(at);
    expect(particle.currentTime).toBe(1000 + 26 * 42);
  });

  it('steps a loop that asks for a lower rate on every few ticks only, in the same steps as the others', () => {
    const particle = new FakeAnimation(0, Infinity, 12000);
    const decor = new FakeAnimation(0, Infinity, 40000);
    const h = harness([particle, decor], new Map([[particle, 4], [decor, 1]]));
    startAmbientClock(h.host, h.timers);
    const tick = 1000 / AMBIENT_FRAMES_PER_SECOND;
    // Nothing is due on the ticks in between, so the clock sleeps through them.
    expect(h.pendingTimers()[0]?.ms).toBeCloseTo(3 * tick);
    h.elapse(250);
    expect(particle.currentTime).toBe(1250);
    expect(decor.currentTime).toBe(1000);
    h.elapse(250);
    h.elapse(250);
    h.elapse(250);
    expect(particle.currentTime).toBe(2000);
    expect(decor.currentTime).toBe(2000);
  });

  it('does not step while the player types or clicks, and catches up afterwards', () => {
    const particle = new FakeAnimation(0, Infinity, 12000);
    const h = harness([particle]);
    const clock = startAmbientClock(h.host, h.timers);
    const tick = 1000 / AMBIENT_FRAMES_PER_SECOND;
    clock.noteInput();
    h.elapse(tick);
    expect(particle.currentTime).toBe(1000);
    // It waits for the rest of the quiet time, not a whole tick at a time.
    expect(h.pendingTimers()[0]?.ms).toBeCloseTo(AMBIENT_INPUT_QUIET_MS - tick);
    h.elapse(AMBIENT_INPUT_QUIET_MS - tick);
    expect(particle.currentTime).toBe(1000 + AMBIENT_INPUT_QUIET_MS);
  });

  it('holds the loops while a text field has focus, through the pauses between bursts of keys', () => {
    const particle = new FakeAnimation(0, Infinity, 12000);
    const h = harness([particle]);
    const clock = startAmbientClock(h.host, h.timers);
    const tick = 1000 / AMBIENT_FRAMES_PER_SECOND;
    h.elapse(tick);
    expect(particle.currentTime).toBeCloseTo(1000 + tick);
    const focusedAt = 1000 + tick;
    h.focus.field = true;
    clock.noteFocus();
    // Bursts of keys 150-600 ms apart, pauses of 3-8 s to think: never a step, so the first key
    // after a pause does not wait for a repaint either.
    for (const gap of [150, 600, 330, 8000, 150, 420, 3000, 590]) {
      h.elapse(gap);
      clock.noteInput();
      expect(particle.currentTime).toBeCloseTo(focusedAt);
    }
    // Focus left the field: the loops run again at the next tick, where the timeline has got to.
    h.focus.field = false;
    clock.noteFocus();
    expect(h.pendingTimers()).toHaveLength(1);
    expect(h.pendingTimers()[0]?.ms).toBeLessThanOrEqual(tick + 1e-9);
    // The last key's short hold is over by then.
    h.elapse(AMBIENT_INPUT_QUIET_MS);
    expect(particle.currentTime).toBeCloseTo(focusedAt + 13240 + AMBIENT_INPUT_QUIET_MS);
  });

  it('holds where they are the loops that start while a field has focus, and lets all run once it has gone', () => {
    const particle = new FakeAnimation(0, Infinity, 12000);
    const animations = [particle];
    const h = harness(animations);
    startAmbientClock(h.host, h.timers);
    h.focus.field = true;
    h.elapse(1000);
    // A loading placeholder appears while the player types: held as it was, not run at the full rate.
    const placeholder = new FakeAnimation(2000, Infinity, 1600);
    animations.push(placeholder);
    h.elapse(1000);
    expect(placeholder.playState).toBe('paused');
    expect(placeholder.currentTime).toBeNull();
    // A field taken out of the page loses focus without an event: the slow look sees it.
    h.focus.field = false;
    h.elapse(1000);
    expect(particle.currentTime).toBe(4000);
    expect(placeholder.currentTime).toBe(2000);
  });

  it('counts as typing only keys that go into a text field', () => {
    const cases: Array<[string, EventTarget | null, boolean]> = [
      ['text input', { tagName: 'INPUT', type: 'text' } as unknown as EventTarget, true],
      ['password input', { tagName: 'INPUT', type: 'password' } as unknown as EventTarget, true],
      ['search input', { tagName: 'input', type: 'search' } as unknown as EventTarget, true],
      ['text area', { tagName: 'TEXTAREA' } as unknown as EventTarget, true],
      ['editable element', { tagName: 'DIV', isContentEditable: true } as unknown as EventTarget, true],
      ['check box', { tagName: 'INPUT', type: 'checkbox' } as unknown as EventTarget, false],
      ['button input', { tagName: 'INPUT', type: 'submit' } as unknown as EventTarget, false],
      ['button', { tagName: 'BUTTON', type: 'button' } as unknown as EventTarget, false],
      ['plain element', { tagName: 'DIV', isContentEditable: false } as unknown as EventTarget, false],
      ['nothing', null, false],
    ];
    for (const [name, target, typed] of cases) expect(isTextField(target), name).toBe(typed);
  });

  it('counts a focused text field only while the window has focus', () => {
    const input = { tagName: 'INPUT', type: 'text' } as unknown as EventTarget;
    const button = { tagName: 'BUTTON' } as unknown as EventTarget;
    const cases: Array<[string, boolean, EventTarget | null, boolean]> = [
      ['field, window focused', true, input, true],
      ['field, another window focused', false, input, false],
      ['button, window focused', true, button, false],
      ['nothing active', true, null, false],
    ];
    for (const [name, windowFocused, active, held] of cases) {
      expect(hasTextFocus({ hasFocus: () => windowFocused, activeElement: active }), name).toBe(held);
    }
  });

  it('holds loops that start while the window is covered and brings one-off motion to its end', () => {
    const animations: FakeAnimation[] = [];
    const h = harness(animations);
    const clock = startAmbientClock(h.host, h.timers);
    clock.setObscured(true);
    const placeholder = new FakeAnimation(1000, Infinity, 1600);
    const entrance = new FakeAnimation(1000, 1, 850);
    const spinner = new FakeAnimation(1000, Infinity, 900);
    animations.push(placeholder, entrance, spinner);
    h.elapse(AMBIENT_COVERED_WATCH_MS);
    expect(placeholder.playState).toBe('paused');
    expect(entrance.playState).toBe('finished');
    // A fast loop (a spinner) is neither held nor finished: it would show its steps when shown again.
    expect(spinner.playState).toBe('running');

    clock.setObscured(false);
    h.elapse(1000 / AMBIENT_FRAMES_PER_SECOND);
    expect(placeholder.currentTime).toBeCloseTo(1000 + 1000 / AMBIENT_FRAMES_PER_SECOND);
  });
});
