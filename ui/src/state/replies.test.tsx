// @vitest-environment jsdom
// The page's one rule for a reply that lands late, through the one way every page load goes.
import { act, useCallback, useState } from 'react';
import type { MutableRefObject } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderStrict } from '../testing/render';
import type { Rendered } from '../testing/render';
import { actionApplies, replyVerdict, useReplies } from './replies';
import type { Replies } from './replies';
import { useBusy } from './useBusy';
import { COMMAND_TIME_LIMIT_MS } from './useInFlight';
import { usePageLoad } from './usePageLoad';
import type { PageRun } from './usePageLoad';

interface Pending {
  resolve(value: string): void;
  reject(failure: Error): void;
}

/** The friends of one screen, loaded while it shows; what was applied, the busy flag and the error are in the DOM. */
function Screen({ shows, accountRef, asks, expose }: { shows: boolean; accountRef: MutableRefObject<string | null>; asks: Pending[]; expose: (r: Replies) => void }) {
  const replies = useReplies(accountRef);
  expose(replies);
  const busy = useBusy();
  const [applied, setApplied] = useState('');
  const [error, setError] = useState('');
  const load = useCallback(
    async (run: PageRun) => {
      await run.ask('friends', () => new Promise<string>((resolve, reject) => asks.push({ resolve, reject })), setApplied);
    },
    [asks],
  );
  usePageLoad(shows, { accountId: 'steve', accountRef, api: true, storeEnabled: false, busy, replies, setError }, load);
  return <p data-busy={String(busy.busy)} data-error={error}>{applied}</p>;
}

interface World {
  asks: Pending[];
  accountRef: MutableRefObject<string | null>;
  replies: Replies;
  view: Rendered;
  leave(): Promise<void>;
}

type Row = [
  name: string,
  meanwhile: (w: World) => Promise<void> | void,
  reply: (w: World) => void,
  expected: { applied: string; busy: boolean; error: string; asks: number },
];

const answer = (text: string) => (w: World) => w.asks.at(-1)!.resolve(text);
const fail = (w: World) => w.asks.at(-1)!.reject(new Error('нет связи'));

const rows: Row[] = [
  ['the reply of the current run is applied, and the flag ends with it', () => undefined, answer('alex'), { applied: 'alex', busy: false, error: '', asks: 1 }],
  [
    'a newer ask of the resource answers instead: the older reply is dropped',
    (w) => act(async () => void w.replies.ask('friends', async () => 'newer', () => undefined)),
    answer('older'),
    { applied: '', busy: false, error: '', asks: 1 },
  ],
  [
    'a change to the resource since it was asked: asked again, and the later reply applied',
    (w) => w.replies.changed('friends'),
    async (w) => {
      answer('before the change')(w);
      await act(async () => undefined);
      answer('after the change')(w);
    },
    { applied: 'after the change', busy: false, error: '', asks: 2 },
  ],
  [
    'changes the page can replay since it was asked: the reply lands at once with them on it',
    (w) => {
      w.replies.changed<string>('friends', (list) => `${list} и bob`);
      w.replies.changed<string>('friends', (list) => list.replace('alex', 'alex (играет)'));
    },
    answer('alex'),
    { applied: 'alex (играет) и bob', busy: false, error: '', asks: 1 },
  ],
  [
    'a change only the project knows before every reply: the second reply lands, with the replayable ones on it',
    (w) => w.replies.changed('friends'),
    async (w) => {
      answer('first')(w);
      await act(async () => undefined);
      w.replies.changed('friends');
      w.replies.changed<string>('friends', (list) => `${list} и bob`);
      answer('second')(w);
    },
    { applied: 'second и bob', busy: false, error: '', asks: 2 },
  ],
  ['another account signed in meanwhile: dropped', (w) => void (w.accountRef.current = 'mira'), answer('steve\'s'), { applied: '', busy: false, error: '', asks: 1 }],
  ['the screen that asked is left: dropped, and the flag ended at once', (w) => w.leave(), answer('alex'), { applied: '', busy: false, error: '', asks: 1 }],
  ['a failure of the current run is shown', () => undefined, fail, { applied: '', busy: false, error: 'нет связи', asks: 1 }],
  ['a failure after the screen was left is nobody\'s', (w) => w.leave(), fail, { applied: '', busy: false, error: '', asks: 1 }],
  [
    'a reply that never comes ends the flag at the command\'s time limit',
    async (w) => {
      await act(async () => vi.advanceTimersByTime(COMMAND_TIME_LIMIT_MS - 1));
      expect(w.view.container.querySelector('p')?.dataset.busy).toBe('true');
      await act(async () => vi.advanceTimersByTime(1));
    },
    () => undefined,
    { applied: '', busy: false, error: '', asks: 1 },
  ],
];

describe('a reply is applied only while its run is current, for its account, on the screen that asked', () => {
  let view: Rendered | undefined;
  beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }));
  afterEach(async () => {
    await view?.unmount();
    view = undefined;
    vi.useRealTimers();
  });

  it.each(rows)('%s', async (_name, meanwhile, reply, expected) => {
    const asks: Pending[] = [];
    const accountRef = { current: 'steve' as string | null };
    let replies: Replies | undefined;
    const expose = (r: Replies) => void (replies = r);
    view = await renderStrict(<Screen shows accountRef={accountRef} asks={asks} expose={expose} />);
    // Strict mode ran the load twice at mount; the first run was cleaned up at once and is dropped.
    asks.splice(0, asks.length - 1);
    const shown = view.container.querySelector('p')!;
    expect(shown.dataset.busy).toBe('true');
    const world: World = {
      asks,
      accountRef,
      replies: replies!,
      view,
      leave: async () => {
        await view!.rerender(<Screen shows={false} accountRef={accountRef} asks={asks} expose={expose} />);
        expect(shown.dataset.busy).toBe('false');
      },
    };
    await meanwhile(world);
    await act(async () => reply(world));
    await act(async () => undefined);
    expect({ applied: shown.textContent, busy: shown.dataset.busy === 'true', error: shown.dataset.error, asks: asks.length }).toEqual(expected);
  });

  // The decision itself, for the cases a screen cannot tell apart by what it shows.
  const at = (asks: number, changes: number, unknown: number, account: string | null = 'a') => ({ account, asks, changes, unknown });
  it.each([
    ['same account, ask and changes', at(1, 0, 0), at(1, 0, 0), true, false, 'apply'],
    ['signed out meanwhile', at(1, 0, 0), at(1, 0, 0, null), true, false, 'drop'],
    ['a newer ask and a change: the newer one answers', at(1, 0, 0), at(2, 1, 1), true, false, 'drop'],
    ['a change and the screen gone', at(1, 0, 0), at(1, 1, 0), false, false, 'drop'],
    ['changes the page can replay, however many', at(1, 0, 0), at(1, 40, 0), true, false, 'replay'],
    ['a change only the project knows', at(1, 3, 1), at(1, 5, 2), true, false, 'ask again'],
    ['a change only the project knows, on the second reply', at(2, 3, 1), at(2, 5, 2), true, true, 'replay'],
  ] as const)('%s', (_name, asked, now, shown, askedAgain, verdict) => {
    expect(replyVerdict(asked, now, shown, askedAgain)).toBe(verdict);
  });
});

describe('an action\'s answer', () => {
  it.each([
    ['for the account that sent it, on its screen, in time', 'a', 'a', true, false, true],
    ['after another account signed in', 'a', 'b', true, false, false],
    ['after its account signed out', 'a', null, true, false, false],
    ['sent signed out', null, null, true, false, false],
    ['after its screen was left', 'a', 'a', false, false, false],
    ['after the command\'s time limit', 'a', 'a', true, true, false],
  ] as const)('%s: applied %s', (_name, sent, now, shown, late, applies) => {
    expect(actionApplies(sent, now, shown, late)).toBe(applies);
  });
});
