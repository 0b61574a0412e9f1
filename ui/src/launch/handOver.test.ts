import { describe, expect, it } from 'vitest';
import { pressCounts } from './handOver';

describe('pressCounts', () => {
  it.each<[string, number, boolean, boolean]>([
    ['a key or a script\'s click on a button that just took the spot', 0, false, true],
    ['a key on a button that was there all along', 0, true, true],
    ['a single click on a button that just took the spot', 1, false, true],
    ['a single click on a button that was there all along', 1, true, true],
    ['the second click on the button the first one pressed', 2, true, true],
    ['the second click on the button that took the first one\'s place', 2, false, false],
    ['the third click on the button that took the first one\'s place', 3, false, false],
    ['the third click on the button the first one pressed', 3, true, true],
  ])('%s', (_name, clickCount, sameButtonAsFirstClick, counts) => {
    expect(pressCounts({ clickCount, sameButtonAsFirstClick })).toBe(counts);
  });
});
