import { describe, expect, it } from 'vitest';
import { replyApplies } from './session';
import type { SessionMark } from './session';

const at = (account: string | null, epoch: number): SessionMark => ({ account, epoch });

describe('replyApplies', () => {
  it.each<[string, SessionMark, SessionMark, boolean]>([
    ['the same session, signed in', at('steve', 3), at('steve', 3), true],
    ['the same session, signed out', at(null, 0), at(null, 0), true],
    ['asked for steve, mira signed in since', at('steve', 3), at('mira', 5), false],
    ['asked signed out, mira signed in since', at(null, 0), at('mira', 2), false],
    ['asked for steve, signed out since', at('steve', 3), at(null, 4), false],
    ['asked for steve, signed out and in as steve again', at('steve', 3), at('steve', 5), false],
    ['asked signed out, a sign-in asked since', at(null, 0), at(null, 1), false],
  ])('%s', (_name, asked, now, applies) => {
    expect(replyApplies(asked, now)).toBe(applies);
  });
});
