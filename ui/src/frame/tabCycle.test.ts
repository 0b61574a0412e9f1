// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { nextStop, tabStops } from './tabCycle';

afterEach(() => {
  document.body.replaceChildren();
});

const label = (element: Element | null) => (element === null ? null : element.id || element.tagName.toLowerCase());

describe('tabStops', () => {
  it('lists the usable controls in order, and of each radio group the one Tab enters it by', () => {
    document.body.innerHTML = `
      <button id="a">a</button><button id="off" disabled>off</button><button id="skip" tabindex="-1">skip</button>
      <input id="r1" type="radio" name="model"><input id="r2" type="radio" name="model" checked>
      <input id="s1" type="radio" name="size"><input id="s2" type="radio" name="size">
      <dialog><button id="closed">closed dialog</button></dialog><a id="link" href="#x">x</a><h1 id="h" tabindex="-1">h</h1><input id="i">`;
    expect(tabStops(document.body).map(label)).toEqual(['a', 'r2', 's1', 'link', 'i']);
  });
});

describe('nextStop', () => {
  // From which element, backwards, inside a dialog: where the keyboard goes (null: the engine moves it).
  const cases: [string, string | null, boolean, boolean, string | null][] = [
    ['Tab past the last stop goes to the first', 'c', false, false, 'a'],
    ['Shift+Tab before the first goes to the last', 'a', true, false, 'c'],
    ['between two stops the engine moves', 'b', false, false, null],
    ['Shift+Tab between two stops, the engine too', 'b', true, false, null],
    ['from the page itself Tab goes to the first', 'body', false, false, 'a'],
    ['from the page itself Shift+Tab to the last', 'body', true, false, 'c'],
    ['from the dialog element itself, the first', 'dialog', false, true, 'a'],
    ['from a heading given the keyboard in the window, the engine moves', 'h', false, false, null],
    ['from a heading in a dialog, the stop after it', 'h', false, true, 'b'],
    ['from a heading in a dialog, Shift+Tab the stop before it', 'h', true, true, 'a'],
    ['with nothing focused, the first', null, false, false, 'a'],
  ];
  it.each(cases)('%s', (_name, from, backwards, inDialog, expected) => {
    document.body.innerHTML = '<dialog open><button id="a">a</button><h2 id="h" tabindex="-1">h</h2><button id="b">b</button><button id="c">c</button></dialog>';
    const stops = tabStops(document.body);
    const current = from === null ? null : from === 'body' ? document.body : from === 'dialog' ? document.querySelector('dialog') : document.getElementById(from);
    expect(label(nextStop(stops, current, backwards, inDialog))).toBe(expected);
  });

  it('leaves a window without stops to the engine', () => {
    expect(nextStop([], document.body, false, false)).toBeNull();
  });
});
