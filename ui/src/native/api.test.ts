import { afterEach, describe, expect, it, vi } from 'vitest';
import { LauncherApi, REPLY_UNREADABLE_TEXT, readSkin } from './api';
import { MESSAGE_ID_INVALID_TEXT } from './chat';
import { CommandError, GENERIC_REFUSAL_TEXT, NOT_IN_LAUNCHER_TEXT, errorCodeOf } from './commands';
import { installFakeShell, ok } from './testing/fakeShell';
import type { Responder } from './testing/fakeShell';

afterEach(() => {
  vi.unstubAllGlobals();
});

// A whole preference record: only the four launch settings may reach the native record,
// which refuses unknown keys.
const preferences = {
  theme: 'varn-dark',
  season: 'auto',
  memoryMb: 6144,
  width: 1920,
  height: 1080,
  fullscreen: true,
  channel: 'stable',
  reducedMotion: false,
  downloadConcurrency: 4,
  downloadLimitKib: 0,
};

describe('LauncherApi argument objects', () => {
  const calls: [string, () => Promise<unknown>, string, unknown][] = [
    ['status', () => LauncherApi.status(), 'native_status', {}],
    ['restore', () => LauncherApi.restore(), 'restore_session', {}],
    ['login', () => LauncherApi.login('steve', 'pw'), 'authenticate_project', { request: { identifier: 'steve', password: 'pw' } }],
    ['register', () => LauncherApi.register('steve', 's@x.ru', 'pw'), 'register_project', { request: { username: 'steve', email: 's@x.ru', password: 'pw' } }],
    ['logout', () => LauncherApi.logout(), 'logout', {}],
    ['query', () => LauncherApi.query('news'), 'api_get', { resource: 'news' }],
    ['action', () => LauncherApi.action('friend_remove', { user_id: 'u1' }), 'api_action', { action: 'friend_remove', payload: { user_id: 'u1' } }],
    ['action with a null payload', () => LauncherApi.action('telegram_unlink', null), 'api_action', { action: 'telegram_unlink', payload: null }],
    ['play', () => LauncherApi.play('srv-1', preferences), 'launch_game', { request: { serverId: 'srv-1', memoryMb: 6144, width: 1920, height: 1080, fullscreen: true } }],
    ['repair', () => LauncherApi.repair('srv-1'), 'prepare_build', { request: { serverId: 'srv-1' } }],
    ['stop', () => LauncherApi.stop(), 'stop_game', {}],
    ['checkUpdate', () => LauncherApi.checkUpdate('beta'), 'check_update', { channel: 'beta' }],
    ['installUpdate', () => LauncherApi.installUpdate('stable'), 'install_update', { channel: 'stable' }],
    ['cancel', () => LauncherApi.cancel(), 'cancel_operation', {}],
    ['setDownloads', () => LauncherApi.setDownloads(3, 2048), 'set_download_settings', { request: { concurrency: 3, limitKibPerSecond: 2048 } }],
    ['microsoftBegin', () => LauncherApi.microsoftBegin(), 'microsoft_begin', {}],
    ['microsoftComplete', () => LauncherApi.microsoftComplete(), 'microsoft_complete', {}],
    ['microsoftCancel', () => LauncherApi.microsoftCancel(), 'microsoft_cancel', {}],
    ['microsoftUnlink', () => LauncherApi.microsoftUnlink(), 'microsoft_unlink', {}],
    ['verifyCode', () => LauncherApi.verifyCode('device', 'c'.repeat(43)), 'verify_account_code', { request: { purpose: 'device', code: 'c'.repeat(43) } }],
    ['requestPasswordReset', () => LauncherApi.requestPasswordReset('s@x.ru'), 'password_reset', { request: { email: 's@x.ru' } }],
    ['resetPassword', () => LauncherApi.resetPassword('code', 'new password 12'), 'password_reset', { request: { code: 'code', password: 'new password 12' } }],
    ['changePassword', () => LauncherApi.changePassword('old', 'new password 12'), 'change_password', { request: { current: 'old', new: 'new password 12' } }],
    ['resendVerification', () => LauncherApi.resendVerification(), 'resend_email_verification', {}],
    ['skin', () => LauncherApi.skin(), 'get_skin', {}],
    ['uploadSkin', () => LauncherApi.uploadSkin('slim', 'iVBORw0KGgo='), 'upload_skin', { request: { model: 'slim', pngBase64: 'iVBORw0KGgo=' } }],
    ['deleteSkin', () => LauncherApi.deleteSkin(), 'delete_skin', {}],
    ['diagnostics', () => LauncherApi.diagnostics(), 'run_diagnostics', {}],
    ['crashPreview', () => LauncherApi.crashPreview(), 'crash_preview', {}],
    ['sendCrashReport', () => LauncherApi.sendCrashReport('r-1', true), 'send_crash_report', { request: { reportId: 'r-1', consent: true } }],
  ];

  it.each(calls)('%s sends exactly its command and arguments', async (_name, call, command, args) => {
    const shell = installFakeShell(() => ok(null));
    // What is sent is the point here, not how a null answer reads.
    await call().catch(() => undefined);
    expect(shell.calls).toHaveLength(1);
    expect(shell.calls[0]?.command).toBe(command);
    expect(shell.calls[0]?.args).toStrictEqual(args);
  });

  it('reaches every one of the 29 native commands', async () => {
    const shell = installFakeShell(() => ok({ items: [] }));
    for (const [, call] of calls) await call().catch(() => undefined);
    await LauncherApi.servers();
    expect(new Set(shell.calls.map((call) => call.command)).size).toBe(29);
  });

  it('hands unreshaped replies over unchanged', async () => {
    const reply = { items: [{ id: 'n1', title: 'Новости', pinned: true }], extra: { kept: 1 } };
    installFakeShell(() => ok(reply));
    await expect(LauncherApi.query('config')).resolves.toEqual(reply);
    await expect(LauncherApi.action('friend_request', { username: 'alex' })).resolves.toEqual(reply);
    await expect(LauncherApi.status()).resolves.toEqual(reply);
  });
});

function replying(replies: Record<string, unknown>): Responder {
  return (command, args) => {
    const key = command === 'api_get' ? `api_get:${(args as { resource: string }).resource}` : command === 'api_action' ? `api_action:${(args as { action: string }).action}` : command;
    return ok(replies[key] ?? null);
  };
}

describe('LauncherApi reshaping', () => {
  it('servers gives the plain list, each server with its keys and the short names', async () => {
    installFakeShell(
      replying({
        list_servers: {
          items: [
            { id: 's1', name: 'Один', status: 'online', players_online: 12, players_max: 100, latency_ms: 40, image_url: null },
            { id: 's2', name: 'Два', status: 'offline', players_online: null, players_max: null },
          ],
        },
      }),
    );
    expect(await LauncherApi.servers()).toEqual([
      { id: 's1', name: 'Один', status: 'online', maintenance: false, players_online: 12, players_max: 100, latency_ms: 40, image_url: null, players: 12, max_players: 100, ping_ms: 40 },
      { id: 's2', name: 'Два', status: 'offline', maintenance: false, players_online: null, players_max: null, players: null, max_players: null, ping_ms: null },
    ]);
  });

  it('friends adds the presence as status and names each request by its other side', async () => {
    installFakeShell(
      replying({
        'api_get:friends': {
          items: [{ id: 'f1', username: 'alex', presence: 'playing', server_name: 'Один' }],
          requests: [
            { id: 'r1', direction: 'incoming', sender_username: 'bob', recipient_username: 'me', created_at: 't' },
            { id: 'r2', direction: 'outgoing', sender_username: 'me', recipient_username: 'carol' },
          ],
        },
      }),
    );
    expect(await LauncherApi.query('friends')).toStrictEqual({
      items: [{ id: 'f1', username: 'alex', presence: 'playing', server_name: 'Один', status: 'playing' }],
      requests: [
        { id: 'r1', username: 'bob', direction: 'incoming' },
        { id: 'r2', username: 'carol', direction: 'outgoing' },
      ],
    });
  });

  it('friends without pending requests gives an empty request list', async () => {
    installFakeShell(replying({ 'api_get:friends': { items: [] } }));
    expect(await LauncherApi.query('friends')).toStrictEqual({ items: [], requests: [] });
  });

  it('conversations are reduced to id, name and unread', async () => {
    installFakeShell(
      replying({ 'api_get:conversations': { items: [{ peer_id: 'p1', username: 'alex', unread: 3, last_message: 'x' }] } }),
    );
    expect(await LauncherApi.query('conversations')).toStrictEqual({ items: [{ id: 'p1', name: 'alex', unread: 3 }] });
  });

  it('chat_history turns the page around into page messages; a missing cursor is null', async () => {
    installFakeShell(
      replying({
        'api_action:chat_history': {
          items: [
            { id: 3, sender_id: 'a', body: 'три', created_at: 't3' },
            { id: '2', sender_id: 'b', body: 'два', created_at: 't2', read_at: 'r2' },
          ],
        },
      }),
    );
    expect(await LauncherApi.action('chat_history', { conversation_id: 'c' })).toStrictEqual({
      items: [
        { id: '2', author_id: 'b', author_name: 'b', body: 'два', created_at: 't2', read_at: 'r2' },
        { id: '3', author_id: 'a', author_name: 'a', body: 'три', created_at: 't3', read_at: null },
      ],
      next_cursor: null,
    });
  });

  it('chat_history keeps the cursor the project sent', async () => {
    installFakeShell(replying({ 'api_action:chat_history': { items: [], next_cursor: 120 } }));
    expect((await LauncherApi.action('chat_history', { conversation_id: 'c' })).next_cursor).toBe(120);
  });

  it('chat_send gives the stored message in page form', async () => {
    installFakeShell(replying({ 'api_action:chat_send': { id: 9, sender_id: 'me', body: 'hi', created_at: 't' } }));
    expect(await LauncherApi.action('chat_send', { conversation_id: 'c', body: 'hi' })).toStrictEqual({
      id: '9', author_id: 'me', author_name: 'me', body: 'hi', created_at: 't', read_at: null,
    });
  });

  it('a message id that does not read fails the whole operation, without a code', async () => {
    installFakeShell(
      replying({
        'api_action:chat_history': {
          items: [
            { id: 1, sender_id: 'a', body: 'ok', created_at: 't' },
            { id: '9007199254740992', sender_id: 'a', body: 'too big', created_at: 't' },
          ],
        },
      }),
    );
    const failure = await LauncherApi.action('chat_history', { conversation_id: 'c' }).catch((e: unknown) => e);
    expect((failure as Error).message).toBe(MESSAGE_ID_INVALID_TEXT);
    expect(errorCodeOf(failure)).toBe('');
  });

  it('drops community rows that are no record or carry no id, and names the unnamed "Игрок"', async () => {
    installFakeShell(
      replying({
        'api_get:friends': { items: [7, { username: 'noid' }, { id: 'f1', username: null, presence: 5 }, { id: 'f2', username: 'alex', presence: 'playing', server_name: 'Долина' }], requests: [null, { id: 'r1', direction: 'incoming', sender_username: '  ' }] },
        'api_get:conversations': { items: [{ peer_id: 'p1', username: 42, unread: 'many' }, { username: 'noid', unread: 1 }] },
      }),
    );
    expect(await LauncherApi.query('friends')).toStrictEqual({
      items: [
        { id: 'f1', username: 'Игрок', presence: undefined, status: undefined, server_name: null },
        { id: 'f2', username: 'alex', presence: 'playing', status: 'playing', server_name: 'Долина' },
      ],
      requests: [{ id: 'r1', username: 'Игрок', direction: 'incoming' }],
    });
    expect(await LauncherApi.query('conversations')).toStrictEqual({ items: [{ id: 'p1', name: 'Игрок', unread: 0 }] });
  });

  // Each list the page shows, with rows of every kind it must leave out around the rows it keeps.
  const NOT_RECORDS = [null, 7, 'row', [], true];
  const lists: [string, () => Promise<unknown[]>, Record<string, unknown>, unknown[]][] = [
    [
      'servers',
      () => LauncherApi.servers(),
      { list_servers: { items: [...NOT_RECORDS, { name: 'без id' }, { id: 's0', name: '' }, { id: 's1', name: 'Долина', status: 'online', players_online: 3, players_max: 'many', latency_ms: 9, mode: { x: 1 } }, { id: 7, name: 'число' }, { id: 's2', name: 'Горы' }] } },
      [
        { id: 's1', name: 'Долина', status: 'online', maintenance: false, players_online: 3, players_max: 'many', latency_ms: 9, players: 3, max_players: null, ping_ms: 9 },
        { id: 's2', name: 'Горы', status: '', maintenance: false, players: null, max_players: null, ping_ms: null },
      ],
    ],
    [
      'news',
      async () => (await LauncherApi.query('news')).items,
      { 'api_get:news': { items: [...NOT_RECORDS, { title: 'без id' }, { id: 'n0', summary: 'без заголовка' }, { id: 'n1', title: 'Сезон', summary: 's', body: 'b', published_at: 't', pinned: true, extra: 1 }, { id: 'n2', title: 'Турнир', summary: { x: 1 }, pinned: 'yes', body: null }] } },
      [
        { id: 'n1', title: 'Сезон', summary: 's', body: 'b', published_at: 't', pinned: true, extra: 1 },
        { id: 'n2', title: 'Турнир', summary: '', published_at: '', pinned: false },
      ],
    ],
    [
      'store products',
      async () => (await LauncherApi.query('store')).items ?? [],
      { 'api_get:store': { enabled: true, items: [...NOT_RECORDS, { id: 'p0', name: 'без цены', currency: 'RUB' }, { id: 'p0', name: 'дробь', price_minor: 1.5, currency: 'RUB' }, { id: 'p0', name: 'без валюты', price_minor: 100 }, { name: 'без id', price_minor: 100, currency: 'RUB' }, { id: 'p1', kind: 'rank', name: 'Фермер+', price_minor: 49900, currency: 'RUB', grant_rank: 'farmer', description: 5 }, { id: 'p2', name: 'Монеты', price_minor: 9900, currency: 'RUB', grant_balance: '100' }] } },
      [
        { id: 'p1', kind: 'rank', name: 'Фермер+', description: null, price_minor: 49900, currency: 'RUB', grant_rank: 'farmer' },
        { id: 'p2', kind: '', name: 'Монеты', description: null, price_minor: 9900, currency: 'RUB' },
      ],
    ],
    [
      'store providers',
      async () => (await LauncherApi.query('store')).providers ?? [],
      { 'api_get:store': { providers: [...NOT_RECORDS, { id: 'yookassa' }, { title: 'без id' }, { id: 'yookassa', title: 'Карта', extra: 1 }, { id: 'cloudpayments', title: 'CloudPayments' }] } },
      [
        { id: 'yookassa', title: 'Карта' },
        { id: 'cloudpayments', title: 'CloudPayments' },
      ],
    ],
    [
      'orders',
      async () => (await LauncherApi.query('orders')).items,
      { 'api_get:orders': { items: [...NOT_RECORDS, { id: 'o0', currency: 'RUB' }, { id: 'o0', total_minor: 100 }, { total_minor: 100, currency: 'RUB' }, { id: 'o1', product: 'Фермер+', created_at: 't', total_minor: 49900, currency: 'RUB', status: 'paid' }, { id: 'o2', product: 7, total_minor: 100, currency: 'RUB', status: null }] } },
      [
        { id: 'o1', product: 'Фермер+', created_at: 't', total_minor: 49900, currency: 'RUB', status: 'paid' },
        { id: 'o2', product: null, created_at: '', total_minor: 100, currency: 'RUB', status: '' },
      ],
    ],
    [
      'friends',
      async () => (await LauncherApi.query('friends')).items,
      { 'api_get:friends': { items: [...NOT_RECORDS, { username: 'без id' }, { id: 'f1', username: 'alex', presence: 'playing' }, { id: 'f2' }] } },
      [
        { id: 'f1', username: 'alex', presence: 'playing', status: 'playing', server_name: null },
        { id: 'f2', username: 'Игрок', server_name: null },
      ],
    ],
    [
      'friend requests',
      async () => (await LauncherApi.query('friends')).requests,
      { 'api_get:friends': { items: [], requests: [...NOT_RECORDS, { direction: 'incoming' }, { id: 'r1', direction: 'outgoing', recipient_username: 'bob' }] } },
      [{ id: 'r1', username: 'bob', direction: 'outgoing' }],
    ],
    [
      'conversations',
      async () => (await LauncherApi.query('conversations')).items,
      { 'api_get:conversations': { items: [...NOT_RECORDS, { id: 'p0', username: 'not a peer id' }, { peer_id: 'p1', username: 'alex', unread: 2 }, { peer_id: 'p2', unread: -1 }] } },
      [
        { id: 'p1', name: 'alex', unread: 2 },
        { id: 'p2', name: 'Игрок', unread: 0 },
      ],
    ],
    [
      'blocks',
      async () => (await LauncherApi.query('blocks')).items,
      { 'api_get:blocks': { items: [...NOT_RECORDS, { username: 'без id' }, { id: 'b1', username: 'grief' }] } },
      [{ id: 'b1', username: 'grief' }],
    ],
    [
      'devices',
      async () => (await LauncherApi.query('devices')).items,
      { 'api_get:devices': { items: [...NOT_RECORDS, { name: 'без id' }, { id: 'd1', name: 'ПК', current: true }, { id: 'd2' }] } },
      [
        { id: 'd1', name: 'ПК', current: true, revoked_at: null },
        { id: 'd2', name: '', current: false, revoked_at: null },
      ],
    ],
    [
      'chat history',
      async () => (await LauncherApi.action('chat_history', { conversation_id: 'c' })).items,
      { 'api_action:chat_history': { items: [...NOT_RECORDS, { id: 2, sender_id: 'b', body: 'два', created_at: 't2' }, { id: 1, sender_id: 'a', body: 'раз', created_at: 't1' }] } },
      [
        { id: '1', author_id: 'a', author_name: 'a', body: 'раз', created_at: 't1', read_at: null },
        { id: '2', author_id: 'b', author_name: 'b', body: 'два', created_at: 't2', read_at: null },
      ],
    ],
  ];

  it.each(lists)('%s: rows that are no record or lack what the page shows are left out, the rest kept in order', async (_name, call, replies, expected) => {
    installFakeShell(replying(replies));
    expect(await call()).toEqual(expected);
  });

  // A reply that is not the record it should be, or whose list is something else, is broken: a
  // clear error, so the lists on screen stay as they were. A list that is missing reads as empty.
  const wholeReplies: unknown[] = [null, 'text', 42, [], { items: 'x', requests: {}, providers: 5 }];
  it.each(lists.map(([name, call]) => [name, call] as const))('%s: a reply of another shape fails with the unreadable-reply text and no code', async (_name, call) => {
    for (const reply of wholeReplies) {
      installFakeShell(() => ok(reply));
      const failure = await call().catch((e: unknown) => e);
      expect(failure).not.toBeInstanceOf(CommandError);
      expect((failure as Error).message).toBe(REPLY_UNREADABLE_TEXT);
    }
  });
  it.each(lists.map(([name, call]) => [name, call] as const))('%s: a reply without its list reads as no rows', async (_name, call) => {
    installFakeShell(() => ok({ enabled: true }));
    expect(await call()).toEqual([]);
  });

  const unreadableSignIns: [string, unknown][] = [
    ['null', null],
    ['a record without an id', { username: 'steve' }],
    ['an empty id', { id: '', username: 'steve' }],
    ['a list', [{ id: 'u', username: 'steve' }]],
  ];
  it.each(unreadableSignIns)('a sign-in or registration answered with %s fails: it never signs in nobody', async (_name, reply) => {
    installFakeShell(replying({ authenticate_project: reply, register_project: reply }));
    for (const signIn of [() => LauncherApi.login('steve', 'pw'), () => LauncherApi.register('steve', 's@example.org', 'a long password 1')]) {
      const failure = await signIn().then(() => 'signed in', (e: unknown) => e);
      expect((failure as Error).message).toBe(GENERIC_REFUSAL_TEXT);
      expect(errorCodeOf(failure)).toBe('');
    }
  });

  it('the store reads its flags strictly and a list it does not carry as empty', async () => {
    installFakeShell(replying({ 'api_get:store': { enabled: true, checkout_available: 'yes', providers: null } }));
    expect(await LauncherApi.query('store')).toStrictEqual({ enabled: true, checkout_available: false, providers: [], items: [] });
  });
});

describe('LauncherApi events', () => {
  it('passes each payload of its own event to the handler until removed', async () => {
    const shell = installFakeShell();
    const states: unknown[] = [];
    const realtime: unknown[] = [];
    const removeState = await LauncherApi.events((snapshot) => states.push(snapshot));
    const removeRealtime = await LauncherApi.realtime((event) => realtime.push(event));

    const snapshot = { state: 'downloading', completedBytes: 10, totalBytes: 20, bytesPerSecond: 5, etaSeconds: 2, message: 'm', code: null, processId: null };
    shell.emit('launcher://state', snapshot);
    shell.emit('launcher://realtime', { type: 'presence', user_id: 'u', presence: 'playing' });
    removeState();
    shell.emit('launcher://state', { ...snapshot, state: 'idle' });
    shell.emit('launcher://realtime', { type: 'resync_required' });
    removeRealtime();
    shell.emit('launcher://realtime', { type: 'friend_request' });

    expect(states).toEqual([snapshot]);
    expect(realtime).toEqual([{ type: 'presence', user_id: 'u', presence: 'playing' }, { type: 'resync_required' }]);
  });
});

describe('LauncherApi outside the launcher', () => {
  it('is not present, fails commands with the launcher-only text and subscribes to nothing', async () => {
    expect(LauncherApi.present()).toBe(false);
    const failure = await LauncherApi.status().catch((e: unknown) => e);
    expect((failure as Error).message).toBe(NOT_IN_LAUNCHER_TEXT);
    expect(errorCodeOf(failure)).toBe('');
    await expect(LauncherApi.servers()).rejects.toThrow(NOT_IN_LAUNCHER_TEXT);

    const seen: unknown[] = [];
    const removeState = await LauncherApi.events((payload) => seen.push(payload));
    const removeRealtime = await LauncherApi.realtime((payload) => seen.push(payload));
    expect(() => {
      removeState();
      removeRealtime();
    }).not.toThrow();

    // A shell that appears later does not deliver to the handlers given while it was absent.
    const shell = installFakeShell();
    shell.emit('launcher://state', { state: 'idle' });
    shell.emit('launcher://realtime', { type: 'resync_required' });
    expect(seen).toEqual([]);
  });
});

describe('readSkin', () => {
  const SKIN = { png_base64: 'iVBORw0KGgo=', model: 'slim', source: 'upload' };
  it.each([
    ['a skin record', SKIN, SKIN],
    ['null', null, null],
    ['a flag', true, null],
    ['a text', 'iVBORw0KGgo=', null],
    ['a list', [SKIN], null],
    ['a number', 7, null],
    ['a record without the skin\'s text', { model: 'slim' }, null],
    ['a record whose skin is no text', { png_base64: 42 }, null],
    ['a record with an empty skin', { png_base64: '' }, null],
  ])('%s reads as %j', (_name, reply, read) => {
    expect(readSkin(reply)).toEqual(read);
  });
});
