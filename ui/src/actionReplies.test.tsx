// @vitest-environment jsdom
// Answers that come while the page has moved on, for actions as for loads: each flow holds an
// answer, makes the second event come while it waits (another account, another page, a change,
// the command's time limit), then lets the answer go or never answers.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ok, refused } from './native/testing/fakeShell';
import type { FakeShell } from './native/testing/fakeShell';
import { COMMAND_TIME_LIMIT_MS } from './state/useInFlight';
import { escapeDialog, typeInto } from './testing/events';
import { STEVE } from './testing/fixtures';
import { ALEX, MIRA, closePage, held, nav, never, openPage as open, refreshButton } from './testing/lateReplyPage';

// The web view decodes the chosen file; the test document cannot, so the file reads as this skin.
vi.mock('./profile/readSkinFile', () => ({ readSkinFile: async () => 'iVBORw0KGgo=' }));

const STRANGER = '5f8e3b1a-2c4d-4e6f-8a9b-0c1d2e3f4a09';
const P1 = '6b8f2d40-0000-4000-8000-000000000001';
const ADDRESS_REFUSED = refused({ code: 'CHECKOUT_URL_REJECTED', message: 'Платёжная страница не прошла проверку адреса.', recoverable: false });
const SKIN = { png_base64: 'iVBORw0KGgo=', model: 'classic', source: 'upload' };

afterEach(closePage);

const refresh = (page: HTMLElement) => act(async () => refreshButton(page).click());
const buttonNamed = (root: ParentNode, name: string) =>
  [...root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === name || b.getAttribute('aria-label') === name);
const reads = (s: FakeShell, resource: string) => s.calls.filter((c) => c.command === 'api_get' && (c.args as { resource: string }).resource === resource).length;

describe('a friends list asked while the friends change lands', () => {
  const LIST = { items: [{ id: ALEX, username: 'alex', presence: 'offline' }], requests: [] };
  const rows = (page: HTMLElement) => [...page.querySelectorAll('.friend')].map((row) => row.textContent);

  it.each([
    ['the home page', 1],
    ['the friends page', 3],
  ])('%s: five rounds of a read and a presence event show the friends at the first answer, and "Обновить" is free', async (_name, at) => {
    const friends = held();
    const { shell: s, page } = await open(() => STEVE, { 'api_get:friends': () => friends.reply(), 'api_get:blocks': () => ok({ items: [] }) });
    if (at !== 1) await nav(page, at);
    const asked = reads(s, 'friends');
    expect(friends.count()).toBeGreaterThan(0);
    for (let round = 0; round < 5; round += 1) {
      // A busy evening: a friend starts playing and a player not in the list goes offline while the read waits.
      await act(async () => s.emit('launcher://realtime', { type: 'presence', user_id: round === 0 ? ALEX : STRANGER, presence: round === 0 ? 'playing' : 'offline' }));
      await act(async () => friends.releaseAll(ok(LIST)));
    }
    expect(rows(page)).toHaveLength(1);
    // The reply was asked before alex started playing: the change stays on it.
    expect(rows(page)[0]).toContain('Играет');
    expect(refreshButton(page).disabled).toBe(false);
    expect(reads(s, 'friends')).toBe(asked);
  });

  it('a presence event of a player not in the list asks for nothing again', async () => {
    const friends = held();
    let holding = false;
    const { shell: s, page } = await open(() => STEVE, { 'api_get:friends': () => (holding ? friends.reply() : ok(LIST)), 'api_get:blocks': () => ok({ items: [] }) });
    await nav(page, 3);
    holding = true;
    await act(async () => s.emit('launcher://realtime', { type: 'friend_request' }));
    const asked = reads(s, 'friends');
    holding = false;
    await act(async () => s.emit('launcher://realtime', { type: 'presence', user_id: STRANGER, presence: 'online' }));
    await act(async () => friends.releaseAll(ok({ ...LIST, requests: [{ id: '7a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c01', direction: 'incoming', sender_username: 'bob' }] })));
    expect(reads(s, 'friends')).toBe(asked);
    expect(page.querySelectorAll('.request')).toHaveLength(1);
  });
});

describe('a checkout belongs to the account that pressed "Купить"', () => {
  const STORE = {
    enabled: true,
    checkout_available: true,
    providers: [{ id: 'yookassa', title: 'Банковская карта' }],
    items: [{ id: P1, kind: 'rank', name: 'Фермер+', price_minor: 49900, currency: 'RUB', grant_rank: 'Фермер+' }],
  };
  const buy = (page: HTMLElement) => page.querySelector<HTMLButtonElement>('.product .primary')!;

  it.each([
    ['opened', ok({ order_id: 'c2a1f7e0-0000-4000-8000-000000000001', opened: true })],
    ['refused', ADDRESS_REFUSED],
  ])('steve\'s checkout %s after mira signed in changes nothing of hers, and her "Купить" is free at once', async (_name, answer) => {
    let user: unknown = STEVE;
    const checkout = held();
    const { page } = await open(() => user, { 'api_get:store': () => ok(STORE), 'api_action:store_checkout': () => checkout.reply() });
    await nav(page, 5);
    await act(async () => buy(page).click());
    expect(checkout.count()).toBe(1);
    expect(buy(page).disabled).toBe(true);
    // steve's session is found gone; mira signs in on the store page.
    user = null;
    await refresh(page);
    user = MIRA;
    await refresh(page);
    expect(page.querySelector('.account strong')?.textContent).toBe('mira');
    expect(buy(page).disabled).toBe(false);
    await act(async () => checkout.releaseAll(answer));
    expect(page.querySelector('.toast')).toBeNull();
    expect(page.querySelector('.content [role="alert"]')).toBeNull();
    expect(buy(page).disabled).toBe(false);
  });

  it('steve signing out on the settings page while his checkout waits keeps "Вы вышли из аккаунта."', async () => {
    const checkout = held();
    const { page } = await open(() => STEVE, { 'api_get:store': () => ok(STORE), 'api_action:store_checkout': () => checkout.reply() });
    await nav(page, 5);
    await act(async () => buy(page).click());
    await nav(page, 7);
    await act(async () => buttonNamed(page.querySelector('.content')!, 'Выйти из аккаунта')!.click());
    expect(page.querySelector('.toast')?.textContent).toBe('Вы вышли из аккаунта.');
    await act(async () => checkout.releaseAll(ok({ order_id: 'c2a1f7e0-0000-4000-8000-000000000001', opened: true })));
    expect(page.querySelector('.toast')?.textContent).toBe('Вы вышли из аккаунта.');
  });

  it('a checkout that never answers ends at the command\'s time limit, and the provider dialog can be closed', async () => {
    const twoProviders = { ...STORE, providers: [...STORE.providers, { id: 'cloudpayments', title: 'CloudPayments' }] };
    const { page } = await open(() => STEVE, { 'api_get:store': () => ok(twoProviders), 'api_action:store_checkout': never });
    await nav(page, 5);
    await act(async () => buy(page).click());
    const dialog = page.querySelector<HTMLDialogElement>('dialog.provider-dialog')!;
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await act(async () => buttonNamed(dialog, 'CloudPayments')!.click());
    const controls = () => [buttonNamed(dialog, 'Закрыть')!, ...dialog.querySelectorAll<HTMLButtonElement>('.provider-option'), buy(page)].map((b) => b.disabled);
    await act(async () => vi.advanceTimersByTime(COMMAND_TIME_LIMIT_MS - 1));
    expect(controls()).toEqual([true, true, true, true]);
    await escapeDialog(dialog);
    expect(dialog.open).toBe(true);
    await act(async () => vi.advanceTimersByTime(1));
    expect(controls()).toEqual([false, false, false, false]);
    await escapeDialog(dialog);
    expect(dialog.open).toBe(false);
  });
});

describe('the skin: every read through the rule, and a reply read', () => {
  const sidebarHead = (page: HTMLElement) => page.querySelector('.account canvas[aria-label="Голова скина"]');

  it('"Удалить" while the sidebar\'s first read waits: the sidebar keeps the initials when that read lands', async () => {
    const first = held();
    let panelShown = false;
    // The sidebar's reads at sign-in wait; the panel's answers at once.
    const { page } = await open(() => STEVE, { get_skin: () => (panelShown ? ok(SKIN) : first.reply()), delete_skin: () => ok(null) });
    expect(first.count()).toBeGreaterThan(0);
    panelShown = true;
    await nav(page, 7);
    const panel = page.querySelector('.content')!;
    expect(panel.textContent).toContain('Загруженный скин');
    await act(async () => buttonNamed(panel, 'Удалить')!.click());
    expect(panel.textContent).toContain('Используется стандартный скин');
    expect(sidebarHead(page)).toBeNull();
    await act(async () => first.releaseAll(ok(SKIN)));
    expect(sidebarHead(page)).toBeNull();
    expect(page.querySelector('.account .avatar')?.textContent).toBe('ST');
    expect(panel.textContent).toContain('Используется стандартный скин');
  });

  it('an upload while the sidebar\'s and the panel\'s first reads wait: neither falls back when they land', async () => {
    const first = held();
    let uploaded = false;
    const NEW_SKIN = { ...SKIN, png_base64: 'iVBORw0KGgoAAAAA', model: 'slim' };
    const { page } = await open(() => STEVE, {
      get_skin: () => (uploaded ? ok(NEW_SKIN) : first.reply()),
      upload_skin: () => {
        uploaded = true;
        return ok(null);
      },
    });
    await nav(page, 7);
    const panel = page.querySelector('.content')!;
    expect(panel.textContent).toContain('Используется стандартный скин');
    const input = panel.querySelector<HTMLInputElement>('input[type="file"]')!;
    Object.defineProperty(input, 'files', { configurable: true, value: [new File(['png'], 'skin.png', { type: 'image/png' })] });
    await act(async () => input.dispatchEvent(new Event('change', { bubbles: true })));
    expect(page.querySelector('.toast')?.textContent).toBe('Скин обновлён.');
    const shown = () => [panel.textContent?.includes('Загруженный скин'), sidebarHead(page) !== null];
    expect(shown()).toEqual([true, true]);
    await act(async () => first.releaseAll(ok(null)));
    expect(shown()).toEqual([true, true]);
  });

  it.each([
    ['a flag', true],
    ['a text', 'iVBORw0KGgo='],
    ['a list', [SKIN]],
    ['a number', 7],
  ])('a skin reply that is %s reads as no skin, in the panel and the sidebar', async (_name, reply) => {
    const { page } = await open(() => STEVE, { get_skin: () => ok(reply) });
    await nav(page, 7);
    const panel = page.querySelector('.content')!;
    expect(panel.textContent).toContain('Используется стандартный скин');
    expect(buttonNamed(panel, 'Удалить')).toBeUndefined();
    expect(sidebarHead(page)).toBeNull();
  });
});

describe('the chat: a message that is not a text is left out, and a history read ends', () => {
  const wire = (id: number, body: unknown = `сообщение ${id}`) => ({ id, sender_id: ALEX, body, created_at: '2026-12-01T10:00:00Z', read_at: null });
  const FRIENDS = { items: [{ id: ALEX, username: 'alex', presence: 'online' }], requests: [] };
  const bodies = (page: HTMLElement) => [...page.querySelectorAll('.message p')].map((p) => p.textContent);
  const openAlex = async (page: HTMLElement) => {
    await nav(page, 3);
    await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
  };

  it.each([
    ['a record', { text: 'привет' }],
    ['a list', ['привет']],
  ])('a body that is %s: left out of the history, of the realtime messages and of the send\'s answer', async (_name, body) => {
    const { shell: s, page } = await open(() => STEVE, {
      'api_get:friends': () => ok(FRIENDS),
      'api_action:chat_history': () => ok({ items: [wire(12), wire(11, body), wire(10)] }),
      'api_action:chat_send': () => ok({ id: 30, sender_id: STEVE.id, body, created_at: '2026-12-01T10:05:00Z', read_at: null }),
    });
    await openAlex(page);
    expect(page.querySelector('.page-failure')).toBeNull();
    expect(bodies(page)).toEqual(['сообщение 10', 'сообщение 12']);
    await act(async () => s.emit('launcher://realtime', { type: 'chat_message', message: wire(20, body) }));
    await typeInto(page.querySelector<HTMLInputElement>('input[aria-label="Сообщение"]')!, 'привет');
    await act(async () => page.querySelector<HTMLFormElement>('.chat-compose')!.requestSubmit());
    expect(page.querySelector('.page-failure')).toBeNull();
    expect(bodies(page)).toEqual(['сообщение 10', 'сообщение 12']);
    expect(page.querySelector('.content [role="alert"]')).toBeNull();
  });

  it('a history read that never answers ends at the command\'s time limit and frees its controls', async () => {
    const { page } = await open(() => STEVE, { 'api_get:friends': () => ok(FRIENDS), 'api_action:chat_history': never });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await openAlex(page);
    const controls = () => ['Обновить сообщения', 'Заблокировать собеседника'].map((name) => buttonNamed(page, name)!.disabled);
    await act(async () => vi.advanceTimersByTime(COMMAND_TIME_LIMIT_MS - 1));
    expect(page.textContent).toContain('Загружаем сообщения…');
    expect(controls()).toEqual([true, true]);
    await act(async () => vi.advanceTimersByTime(1));
    expect(page.textContent).not.toContain('Загружаем сообщения…');
    expect(controls()).toEqual([false, false]);
  });
});

describe('an action\'s late answer stays where it was asked', () => {
  it.each([
    ['the servers page', 2],
    ['the chat page', 4],
  ])('a friend request refused after the player went to %s shows no error there', async (_name, to) => {
    const request = held();
    const { page } = await open(() => STEVE, { 'api_action:friend_request': () => request.reply() });
    await nav(page, 3);
    await typeInto(page.querySelector<HTMLInputElement>('input[aria-label="Имя игрока"]')!, 'nobody');
    await act(async () => page.querySelector<HTMLFormElement>('form.search-form')!.requestSubmit());
    expect(request.count()).toBe(1);
    await nav(page, to);
    await act(async () => request.releaseAll(refused({ code: 'NOT_FOUND', message: 'Игрок не найден.', recoverable: false })));
    expect(page.querySelector('.content [role="alert"]')).toBeNull();
    expect(page.textContent).not.toContain('Игрок не найден.');
  });

  it('a start-up refresh that times out after the sign-in\'s refresh loaded everything leaves the page live', async () => {
    localStorage.setItem('varnolet.offline.v1', JSON.stringify({ servers: [{ id: 's1', name: 'Долина', status: 'online' }], news: [], at: 1 }));
    try {
      const first = held();
      let listed = 0;
      let user: unknown = null;
      const { page } = await open(() => user, {
        list_servers: () => {
          listed += 1;
          return listed === 1 ? first.reply() : ok({ items: [{ id: 's1', name: 'Долина', status: 'online' }] });
        },
        authenticate_project: () => {
          user = STEVE;
          return ok(STEVE);
        },
      });
      expect(first.count()).toBe(1);
      await act(async () => page.querySelector<HTMLButtonElement>('.account')!.click());
      const dialog = page.querySelector<HTMLDialogElement>('dialog.auth-dialog')!;
      await typeInto(dialog.querySelector<HTMLInputElement>('input[autocomplete="username"]')!, 'steve');
      await typeInto(dialog.querySelector<HTMLInputElement>('input[type="password"]')!, 'secret');
      await act(async () => dialog.querySelector('form')!.requestSubmit());
      expect(page.querySelector('.account strong')?.textContent).toBe('steve');
      const live = () => [page.querySelector('.connection')?.textContent?.includes('Подключено'), page.textContent?.includes('Нет связи с сервером'), page.querySelector('.content [role="alert"]')];
      expect(live()).toEqual([true, false, null]);
      await act(async () => first.releaseAll(refused({ code: 'NETWORK_TIMEOUT', message: 'Сервер не ответил вовремя.', recoverable: true })));
      expect(live()).toEqual([true, false, null]);
    } finally {
      localStorage.clear();
    }
  });
});
