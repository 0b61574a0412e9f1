import { describe, expect, it } from 'vitest';
import { SKIN_MAX_BYTES, skinDimensionsAcceptable, skinFileAcceptable } from './readSkinFile';

describe('skin file checks', () => {
  it.each([
    ['a PNG of exactly the limit', 'image/png', SKIN_MAX_BYTES, true],
    ['a PNG one byte over', 'image/png', SKIN_MAX_BYTES + 1, false],
    ['another type, even small', 'image/jpeg', 100, false],
    ['no type', '', 100, false],
  ])('%s', (_name, type, size, ok) => {
    expect(skinFileAcceptable({ type, size })).toBe(ok);
  });

  it.each([
    [64, 64, true],
    [64, 32, true],
    [128, 128, false],
    [32, 64, false],
    [64, 48, false],
  ])('%s × %s', (width, height, ok) => {
    expect(skinDimensionsAcceptable(width, height)).toBe(ok);
  });
});
