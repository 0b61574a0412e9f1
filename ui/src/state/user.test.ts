import { describe, expect, it } from 'vitest';
import { asUser } from './user';

describe('asUser', () => {
  it.each([
    [null, null],
    [{ items: [] }, null],
    [{ id: '', username: 'x' }, null],
    [{ id: 7, username: 'x' }, null],
    [['u1', 'steve'], null],
    [{ id: 'u1', username: 'steve', rank: 'Игрок' }, { id: 'u1', username: 'steve', rank: 'Игрок' }],
  ])('%j reads as %j', (value, expected) => {
    expect(asUser(value)).toEqual(expected);
  });
});
