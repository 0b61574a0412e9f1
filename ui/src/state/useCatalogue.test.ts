import { describe, expect, it } from 'vitest';
import { failureApplies } from './useCatalogue';

describe('a refresh\'s failure', () => {
  it.each([
    ['no refresh has loaded yet', 1, 0, true],
    ['an older refresh loaded', 3, 2, true],
    ['a newer refresh has loaded everything', 1, 2, false],
  ])('when %s: applies %s', (_name, started, lastLoaded, applies) => {
    expect(failureApplies(started, lastLoaded)).toBe(applies);
  });
});
