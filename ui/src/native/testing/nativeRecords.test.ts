// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../../../e2e/fakeBridge.mjs';
import { nativeRefusal, replyFault } from '../../../e2e/nativeCheck.mjs';
import { DISPATCHER_PATH, parseCommandTable } from '../../../e2e/nativeRecords.mjs';
import { LauncherApi } from '../api';
import { CommandError, GENERIC_REFUSAL_TEXT } from '../commands';
import { NATIVE, installFakeShell, installNativeShell, ok } from './fakeShell';

afterEach(() => {
  vi.unstubAllGlobals();
  delete (window as { webkit?: unknown }).webkit;
});

const preferences = { theme: 'varn-dark', season: 'auto', memoryMb: 4096, width: 1280, height: 720, fullscreen: false, channel: 'stable', reducedMotion: false, downloadConcurrency: 4, downloadLimitKib: 0 } as const;
const ID = '0f8fad5b-d9cb-469f-a165-70867728950e';
const REPORT = '7c9e6679-7425-40de-944b-e07fc1f90ae7';

// Every operation of the page's table that sends a command, with arguments the launcher reads.
const operations: (() => Promise<unknown>)[] = [
  () => LauncherApi.status(),
  () => LauncherApi.restore(),
  () => LauncherApi.login('a', 'b'),
  () => LauncherApi.register('a', 'b', 'c'),
  () => LauncherApi.logout(),
  () => LauncherApi.servers(),
  () => LauncherApi.query('news'),
  () => LauncherApi.action('friend_remove', { user_id: ID }),
  () => LauncherApi.play('s', preferences),
  () => LauncherApi.repair('s'),
  () => LauncherApi.stop(),
  () => LauncherApi.checkUpdate('stable'),
  () => LauncherApi.installUpdate('stable'),
  () => LauncherApi.cancel(),
  () => LauncherApi.setDownloads(1, 0),
  () => LauncherApi.microsoftBegin(),
  () => LauncherApi.microsoftComplete(),
  () => LauncherApi.microsoftCancel(),
  () => LauncherApi.microsoftUnlink(),
  () => LauncherApi.verifyCode('email', 'c'),
  () => LauncherApi.requestPasswordReset('e'),
  () => LauncherApi.resetPassword('c', 'p'),
  () => LauncherApi.changePassword('a', 'b'),
  () => LauncherApi.resendVerification(),
  () => LauncherApi.skin(),
  () => LauncherApi.uploadSkin('classic', 'AA=='),
  () => LauncherApi.deleteSkin(),
  () => LauncherApi.diagnostics(),
  () => LauncherApi.crashPreview(),
  () => LauncherApi.sendCrashReport(REPORT, true),
];

describe('the launcher records read from its sources', () => {
  it('name exactly the commands the page sends, each once, and the page sends each as the launcher reads it', async () => {
    const shell = installFakeShell(() => ok({ items: [] }));
    for (const operation of operations) await operation().catch(() => undefined);
    const sent = new Set(shell.calls.map((call) => call.command));
    const names = parseCommandTable(readFileSync(DISPATCHER_PATH, 'utf8')).map((row) => row.name);
    expect(names).toHaveLength(29);
    expect(new Set(names)).toEqual(sent);
    expect(Object.keys(NATIVE.commands).filter((name) => NATIVE.commands[name]!.sync).sort()).toEqual(['cancel_operation', 'microsoft_cancel', 'native_status', 'run_diagnostics', 'set_download_settings']);
    expect(shell.calls.map((call) => [call.command, nativeRefusal(NATIVE, call.command, call.args)]).filter(([, refusal]) => refusal !== null)).toEqual([]);
  });

  it('give every action a branch, and the fake knows every refusal a branch makes before its request', () => {
    const actionNames = NATIVE.commands.api_action!.reads.find((read) => read.key === 'action')!.names!;
    expect(Object.keys(NATIVE.actions).sort()).toEqual([...actionNames].sort());
    // The checks the fake makes beyond the records; a new refusal in a branch fails here until the fake makes it too.
    const known: Record<string, string[]> = {
      friend_request: ['USERNAME_INVALID'],
      chat_history: ['INVALID_RESOURCE_ID'],
      chat_send: ['CHAT_MESSAGE_INVALID'],
      chat_read: ['INVALID_RESOURCE_ID'],
      chat_report: ['CHAT_REPORT_INVALID'],
      store_checkout: ['PROVIDER_UNKNOWN'],
    };
    for (const [name, action] of Object.entries(NATIVE.actions)) expect([name, Object.keys(action.refusals).sort()]).toEqual([name, known[name] ?? []]);
    expect(Object.keys(NATIVE.crashRefusals)).toEqual(expect.arrayContaining(['INVALID_RESOURCE_ID', 'CONSENT_REQUIRED', 'CRASH_REPORT_UNAVAILABLE']));
  });
});

describe('a call checked as the launcher checks it', () => {
  const action = (name: string, payload: unknown) => ['api_action', { action: name, payload }] as const;
  const bare = (key: string, command: string) => expect.stringMatching(new RegExp(`^invalid args \`${key}\` for command \`${command}\`: `));
  const coded = (code: string, message?: string) => (message === undefined ? expect.objectContaining({ code }) : { code, message, recoverable: false });
  const uuid = coded('INVALID_RESOURCE_ID', 'Требуется UUID выбранного ресурса.');
  const payload = coded('INVALID_RESPONSE', 'Ответ не соответствует ожидаемому формату.');
  const cases: [string, readonly [string, unknown], unknown][] = [
    ['a record with an unknown key is a bare argument fault', ['change_password', { request: { current: 'a', new: 'b', extra: 1 } }], bare('request', 'change_password')],
    ['the login record skips unknown keys', ['authenticate_project', { request: { identifier: 'a', password: 'b', remember: true } }], null],
    ['a missing argument is a bare fault', ['check_update', {}], bare('channel', 'check_update')],
    ['a field of the wrong type', ['set_download_settings', { request: { concurrency: -1, limitKibPerSecond: 0 } }], bare('request', 'set_download_settings')],
    ['a code purpose outside the list', ['verify_account_code', { request: { purpose: 'phone', code: '1' } }], bare('request', 'verify_account_code')],
    ['a resource outside the list', ['api_get', { resource: 'users' }], bare('resource', 'api_get')],
    ['an action without a payload', ['api_action', { action: 'telegram_link' }], bare('payload', 'api_action')],
    ['an action outside the list', action('friend_poke', {}), bare('action', 'api_action')],
    ['a request id that is no UUID', action('friend_accept', { request_id: 'r1' }), uuid],
    ['a request id that is one', action('friend_reject', { request_id: ID.toUpperCase() }), null],
    ['a friend to remove by a short id', action('friend_remove', { user_id: 'f1' }), uuid],
    ['a payload with another record\'s key', action('friend_remove', { request_id: ID }), payload],
    ['a payload as the array of its values', action('user_unblock', [ID]), null],
    ['the Telegram link reads no payload', action('telegram_link', { anything: 1 }), null],
    ['the Telegram unlink neither', action('telegram_unlink', []), null],
    ['a Telegram page without its url', action('telegram_open', {}), payload],
    ['a provider the launcher does not know', action('store_checkout', { product_id: ID, provider: 'card' }), coded('PROVIDER_UNKNOWN', 'Неизвестный способ оплаты.')],
    ['a known provider and a product that is no UUID', action('store_checkout', { product_id: 'p1', provider: 'yookassa' }), uuid],
    ['a message id of 0', action('chat_read', { message_id: 0 }), coded('INVALID_RESOURCE_ID', 'Message ID должен быть безопасным положительным integer.')],
    ['a report with a message id given as text', action('chat_report', { message_id: '3', reason: 'x' }), payload],
    ['a blank message', action('chat_send', { conversation_id: ID, body: '  ' }), coded('CHAT_MESSAGE_INVALID')],
    ['a history cursor of -1', action('chat_history', { conversation_id: ID, before: -1 }), coded('INVALID_RESOURCE_ID', 'Неверный cursor истории сообщений.')],
    ['a friend request for a name with a space', action('friend_request', { username: 'a b c' }), coded('USERNAME_INVALID')],
    ['a crash report id that is no UUID', ['send_crash_report', { request: { reportId: 'r1', consent: true } }], coded('INVALID_RESOURCE_ID', 'Неверный ID отчёта.')],
    ['a crash report without consent', ['send_crash_report', { request: { reportId: REPORT, consent: false } }], coded('CONSENT_REQUIRED')],
    ['deleting the skin reads nothing', ['delete_skin', { whatever: 1 }], null],
  ];
  it.each(cases)('%s', (_name, [command, args], expected) => {
    expect(nativeRefusal(NATIVE, command, args)).toEqual(expected);
  });

  it.each([
    ['a checkout answering its page address', action('store_checkout', { product_id: ID, provider: 'yookassa' }), { url: 'https://pay.example/' }, 'store_checkout answers {opened, order_id}'],
    ['a checkout as the launcher answers', action('store_checkout', { product_id: ID, provider: 'yookassa' }), { order_id: ID, opened: true }, null],
    ['a sent crash report answering an id', ['send_crash_report', { request: { reportId: REPORT, consent: true } }], { id: REPORT }, 'send_crash_report answers null'],
    ['an acknowledged action answering a record', action('friend_accept', { request_id: ID }), { ok: true }, 'friend_accept answers null'],
    ['a relayed action answering a record', action('telegram_link', {}), { code: 'K7Q2' }, null],
  ] as const)('replies: %s', (_name, [command, args], reply, expected) => {
    expect(replyFault(NATIVE, command, args, reply)).toBe(expected);
  });
});

describe('fakes that answer like the launcher', () => {
  it('the page-flow shell refuses as the launcher does before the scenario is asked, and keeps the replies it could not send', async () => {
    const respond = vi.fn(() => ok({ url: 'https://pay.example/' }));
    const shell = installNativeShell(respond);
    const bare = await LauncherApi.query('users' as never).catch((error: unknown) => error);
    expect(bare).toMatchObject({ code: '', message: GENERIC_REFUSAL_TEXT });
    await expect(LauncherApi.action('store_checkout', { product_id: 'p1', provider: 'card' })).rejects.toMatchObject({ code: 'PROVIDER_UNKNOWN', message: 'Неизвестный способ оплаты.' });
    expect(respond).not.toHaveBeenCalled();
    await LauncherApi.action('store_checkout', { product_id: ID, provider: 'yookassa' });
    expect(shell.faults).toEqual(['store_checkout answers {opened, order_id}']);
  });

  it('the browser bridge does the same whatever the scenario replies', async () => {
    installFakeBridge({ native: NATIVE, replies: { 'api_action:friend_accept': { ok: null }, send_crash_report: { ok: { id: REPORT } } } });
    const failure = await LauncherApi.action('friend_accept', { request_id: 'r1' }).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(CommandError);
    expect(failure).toMatchObject({ code: 'INVALID_RESOURCE_ID' });
    await expect(LauncherApi.action('friend_accept', { request_id: ID })).resolves.toBeNull();
    await LauncherApi.sendCrashReport(REPORT, true);
    expect((window as unknown as { __fake: { faults: string[] } }).__fake.faults).toEqual(['send_crash_report answers null']);
    expect(() => installFakeBridge({ replies: {} })).toThrow('native records');
  });
});
