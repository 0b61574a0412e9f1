// @vitest-environment jsdom
// Replies that land after the page has moved on: another account, another page, a change since
// the list was asked. Each flow holds a reply, makes the second event come while it waits, then
// lets the reply go.
import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { ok } from './native/testing/fakeShell';
import { STEVE } from './testing/fixtures';
import { ALEX, MIRA, closePage, held, nav, openPage as open, pageShell, refreshButton } from './testing/lateReplyPage';

const BOB = '5f8e3b1a-2c4d-4e6f-8a9b-0c1d2e3f4a02';
const MIRA_PEER = '5f8e3b1a-2c4d-4e6f-8a9b-0c1d2e3f4a03';
const REQ_BOB = '7a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c01';

afterEach(closePage);

describe('one account\'s replies never reach the next', () => {
  it('steve\'s slow orders are never shown as mira\'s purchases', async () => {
    let user: unknown = STEVE;
    const steveOrders = held();
    const STORE = { enabled: true, checkout_available: true, providers: [], items: [] };
    const { page } = await open(() => user, {
      'api_get:store': () => ok(STORE),
      'api_get:orders': () => (user === STEVE ? steveOrders.reply() : ok({ items: [] })),
    });
    await nav(page, 5);
    expect(steveOrders.count()).toBeGreaterThan(0);
    // steve's refresh finds the session gone; mira signs in.
    user = null;
    await act(async () => refreshButton(page).click());
    user = MIRA;
    await act(async () => refreshButton(page).click());
    expect(page.querySelector('.account')?.getAttribute('aria-label')).toBe('Настройки аккаунта');
    await act(async () =>
      steveOrders.releaseAll(ok({ items: [{ id: 'o1', product: 'Ранг Фермер+ для steve', created_at: '2026-12-01T10:00:00Z', total_minor: 49900, currency: 'RUB', status: 'paid' }] })),
    );
    expect(page.textContent).not.toContain('для steve');
    expect(page.querySelector('.order')).toBeNull();
  });
});

describe('a page left while its data load runs', () => {
  it.each([
    ['the home page\'s friends', 1, 'api_get:friends'],
    ['the friends page\'s blocks', 3, 'api_get:blocks'],
    ['the settings page\'s devices', 7, 'api_get:devices'],
  ])('%s: the servers page shows its servers and "Обновить" is free', async (_name, from, slow) => {
    const load = held();
    const { page } = await open(() => STEVE, { [slow]: () => load.reply() });
    if (from !== 1) await nav(page, from);
    expect(load.count()).toBeGreaterThan(0);
    expect(refreshButton(page).disabled).toBe(true);
    await nav(page, 2);
    expect(refreshButton(page).disabled).toBe(false);
    expect(page.querySelector('.server-skeleton')).toBeNull();
    expect(page.querySelector('.server-card h2')?.textContent).toBe('Долина');
    await act(async () => load.releaseAll(ok({ items: [] })));
    expect(refreshButton(page).disabled).toBe(false);
  });
});

describe('a list asked before a change never undoes it', () => {
  const wire = (id: number, sender: string) => ({ id, sender_id: sender, body: `сообщение ${id}`, created_at: '2026-12-01T10:00:00Z', read_at: null });

  it('the conversations asked before a realtime message keep its badge and the open conversation\'s read', async () => {
    // What the project counts: alex's message is read once the page marks it; mira's stays unread.
    let counts = { alex: 0, mira: 0 };
    const lists = held();
    let holding = false;
    const list = () => ok({ items: [{ peer_id: ALEX, username: 'alex', unread: counts.alex }, { peer_id: MIRA_PEER, username: 'mira', unread: counts.mira }] });
    const { page } = await open(() => STEVE, {
      'api_get:friends': () => ok({ items: [{ id: ALEX, username: 'alex', presence: 'online' }], requests: [] }),
      'api_get:conversations': () => (holding ? lists.reply() : list()),
      'api_action:chat_history': () => ok({ items: [] }),
      'api_action:chat_read': () => {
        counts = { ...counts, alex: 0 };
        return ok(null);
      },
    });
    await nav(page, 3);
    await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
    holding = true;
    // Leaving and coming back asks for the conversations again; that list waits.
    await nav(page, 1);
    await nav(page, 4);
    expect(lists.count()).toBeGreaterThan(0);
    holding = false;
    // The project stored both messages before it answered the list that waits.
    counts = { alex: 1, mira: 1 };
    const before = { alex: 1, mira: 0 };
    await act(async () => pageShell().emit('launcher://realtime', { type: 'chat_message', message: wire(40, ALEX) }));
    await act(async () => pageShell().emit('launcher://realtime', { type: 'chat_message', message: wire(41, MIRA_PEER) }));
    await act(async () => lists.releaseAll(ok({ items: [{ peer_id: ALEX, username: 'alex', unread: before.alex }, { peer_id: MIRA_PEER, username: 'mira', unread: before.mira }] })));
    const badges = () => [...page.querySelectorAll('.conversation')].map((c) => [c.textContent?.includes('alex') ? 'alex' : 'mira', c.querySelector('.badge')?.textContent ?? null]);
    expect(badges()).toEqual([
      ['alex', null],
      ['mira', '1'],
    ]);
    expect([...page.querySelectorAll('.message p')].map((p) => p.textContent)).toEqual(['сообщение 40']);
  });

  // The friends as the project has them after each change, and the change made while the older reply waits.
  const OLD = {
    items: [{ id: ALEX, username: 'alex', presence: 'offline' }],
    requests: [{ id: REQ_BOB, direction: 'incoming', sender_username: 'bob' }],
  };
  const friendsRow = (page: HTMLElement) => [...page.querySelectorAll('.friend')].map((row) => row.textContent);
  const requestButtons = (page: HTMLElement) => [...page.querySelectorAll('.request button')].map((b) => b.textContent);
  const changes: [string, (page: HTMLElement, now: { friends: unknown }) => Promise<void>, (page: HTMLElement) => void][] = [
    [
      'alex starts playing',
      async (_page, now) => {
        now.friends = { ...OLD, items: [{ id: ALEX, username: 'alex', presence: 'playing', server_name: 'Долина' }] };
        await act(async () => pageShell().emit('launcher://realtime', { type: 'presence', user_id: ALEX, presence: 'playing' }));
      },
      (page) => expect(friendsRow(page)[0]).toContain('Играет'),
    ],
    [
      'the player removes alex',
      async (page, now) => {
        now.friends = { ...OLD, items: [] };
        await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Удалить alex из друзей"]')!.click());
        await act(async () => page.querySelector<HTMLFormElement>('dialog.safety-dialog form')!.requestSubmit());
      },
      (page) => expect(friendsRow(page)).toEqual([]),
    ],
    [
      'the player accepts bob',
      async (page, now) => {
        now.friends = { items: [...OLD.items, { id: BOB, username: 'bob', presence: 'online' }], requests: [] };
        await act(async () => [...page.querySelectorAll<HTMLButtonElement>('.request button')].find((b) => b.textContent === 'Принять')!.click());
      },
      (page) => {
        expect(requestButtons(page)).toEqual([]);
        expect(friendsRow(page)).toHaveLength(2);
      },
    ],
  ];

  it.each(changes)('a friends reload asked before %s does not undo it', async (_name, change, holds) => {
    const now: { friends: unknown } = { friends: OLD };
    const older = held();
    let holding = false;
    const { page } = await open(() => STEVE, {
      'api_get:friends': () => (holding ? older.reply() : ok(now.friends)),
      'api_get:blocks': () => ok({ items: [] }),
    });
    await nav(page, 3);
    expect(friendsRow(page)[0]).toContain('Не в сети');
    // A friend request comes: the friends are asked again, and that reply waits.
    holding = true;
    await act(async () => pageShell().emit('launcher://realtime', { type: 'friend_request' }));
    expect(older.count()).toBe(1);
    holding = false;
    await change(page, now);
    holds(page);
    await act(async () => older.releaseAll(ok(OLD)));
    holds(page);
  });

  it('a removal asks for the friends again', async () => {
    let friends: unknown = OLD;
    const { shell: s, page } = await open(() => STEVE, { 'api_get:friends': () => ok(friends), 'api_get:blocks': () => ok({ items: [] }) });
    await nav(page, 3);
    const asked = () => s.calls.filter((c) => c.command === 'api_get' && (c.args as { resource: string }).resource === 'friends').length;
    const before = asked();
    friends = { ...OLD, items: [] };
    await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Удалить alex из друзей"]')!.click());
    await act(async () => page.querySelector<HTMLFormElement>('dialog.safety-dialog form')!.requestSubmit());
    expect(asked()).toBe(before + 1);
    expect(friendsRow(page)).toEqual([]);
  });
});
