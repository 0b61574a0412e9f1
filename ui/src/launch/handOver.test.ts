import { describe, expect, it } from 'vitest';
import { EMPTY_SPOT, pressIntent } from './handOver';
import type { SpotEvent, SpotMemory } from './handOver';

// The spot's buttons, and an element elsewhere on the page.
type Element = 'play' | 'cancel' | 'stop' | 'field';
type Event = SpotEvent<Element>;

const replaced: Event = { type: 'replaced' };
const blur: Event = { type: 'blur' };
const click = (detail: number, target: Element): Event => ({ type: 'click', detail, target });
const down = (key: string, target: Element, repeat = false): Event => ({ type: 'keydown', key, repeat, target });
const up = (key: string): Event => ({ type: 'keyup', key });
// What the engine makes of Enter going down on a focused button: the key, then its click.
const enter = (target: Element, repeat = false): Event[] => [down('Enter', target, repeat), click(0, target)];

describe('pressIntent', () => {
  // Each row: what the spot sees in order, and whether each click in it is acted on.
  it.each<[string, Event[], boolean[]]>([
    ['a single click', [click(1, 'play')], [true]],
    ['a single click on a button that just took the spot', [replaced, click(1, 'cancel')], [true]],
    ['the second click on the button the first one pressed', [click(1, 'play'), click(2, 'play')], [true, true]],
    ['the second click on the button that took the first one\'s place', [click(1, 'play'), replaced, click(2, 'cancel')], [true, false]],
    ['the third click on the button that took the first one\'s place', [click(1, 'stop'), replaced, click(2, 'play'), click(3, 'play')], [true, false, false]],
    ['the third click on the button the first one pressed', [click(1, 'play'), click(2, 'play'), click(3, 'play')], [true, true, true]],
    ['a second click whose first was not seen here (it landed on a disabled button)', [click(2, 'play')], [false]],
    ['a single click after a dropped second click', [click(1, 'play'), replaced, click(2, 'cancel'), click(1, 'cancel')], [true, false, true]],
    ['a script\'s click', [click(0, 'play')], [true]],
    ['a script\'s click on a button that just took the spot', [click(1, 'play'), replaced, click(0, 'cancel')], [true, true]],
    ['Enter pressed on a button', enter('play'), [true]],
    ['Enter pressed on a button that just took the spot', [replaced, ...enter('play')], [true]],
    ['Enter pressed after the first click of a double-click', [click(1, 'play'), replaced, ...enter('cancel')], [true, true]],
    ['Enter held: its repeats on the button that took the pressed one\'s place', [...enter('play'), replaced, ...enter('cancel', true), ...enter('cancel', true)], [true, false, false]],
    ['Enter held on "Завершить игру": its repeats on "Играть"', [...enter('stop'), replaced, ...enter('play', true)], [true, false]],
    ['Enter held on a button that stays: one press is one action', [...enter('play'), ...enter('play', true)], [true, false]],
    ['Enter let go and pressed again after a repeat run', [...enter('play'), replaced, ...enter('cancel', true), up('Enter'), ...enter('cancel')], [true, false, true]],
    ['a fresh Enter press whose keyup before it was never seen', [...enter('play'), replaced, ...enter('cancel', true), ...enter('cancel')], [true, false, true]],
    ['Space held: the engine clicks once, on its release', [down(' ', 'play'), down(' ', 'play', true), down(' ', 'play', true), up(' '), click(0, 'play')], [true]],
    ['a script\'s click after a repeat run ended', [...enter('play'), replaced, ...enter('cancel', true), up('Enter'), click(0, 'cancel')], [true, false, true]],
    ['a script\'s click after a repeat run whose keyup went to another window', [...enter('cancel', true), blur, click(0, 'cancel')], [false, true]],
    ['a script\'s click while Enter repeats elsewhere on the page', [down('Enter', 'field', true), click(0, 'play')], [true]],
    ['a script\'s click while another key repeats on the button', [down('Tab', 'play', true), click(0, 'play')], [true]],
    ['another key let go leaves the repeat run', [...enter('play'), replaced, down('Enter', 'cancel', true), up('a'), click(0, 'cancel')], [true, false]],
    ['a mouse click while Enter repeats', [...enter('play'), replaced, down('Enter', 'cancel', true), click(1, 'cancel')], [true, true]],
  ])('%s', (_name, events, presses) => {
    let memory: SpotMemory<Element> = EMPTY_SPOT;
    const acted: boolean[] = [];
    for (const event of events) {
      const next = pressIntent(memory, event);
      memory = next.memory;
      if (event.type === 'click') acted.push(next.press);
      else expect(next.press).toBe(false);
    }
    expect(acted).toEqual(presses);
  });
});
