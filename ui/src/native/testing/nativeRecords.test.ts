// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../../../e2e/fakeBridge.mjs';
import { nativeRefusal } from '../../../e2e/nativeCheck.mjs';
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
const CODE = 'abcdefghijABCDEFGHIJ0123456789_-abcdefghijk';

// Every operation of the page's table that sends a command, with arguments the launcher reads.
const operations: (() => Promise<unknown>)[] = [
  () => LauncherApi.status(),
  () => LauncherApi.restore(),
  () => LauncherApi.login('steve', 'correct horse'),
  () => LauncherApi.register('steve_2', 'steve@example.test', 'correct horse'),
  () => LauncherApi.logout(),
  () => LauncherApi.servers(),
  () => LauncherApi.query('news'),
  () => LauncherApi.action('friend_remove', { user_id: ID }),
  () => LauncherApi.play(ID, preferences),
  () => LauncherApi.repair(ID),
  () => LauncherApi.stop(),
  () => LauncherApi.checkUpdate('stable'),
  () => LauncherApi.installUpdate('stable'),
  () => LauncherApi.cancel(),
  () => LauncherApi.setDownloads(1, 0),
  () => LauncherApi.microsoftBegin(),
  () => LauncherApi.microsoftComplete(),
  () => LauncherApi.microsoftCancel(),
  () => LauncherApi.microsoftUnlink(),
  () => LauncherApi.verifyCode('email', CODE),
  () => LauncherApi.requestPasswordReset('steve@example.test'),
  () => LauncherApi.resetPassword(CODE, 'correct horse'),
  () => LauncherApi.changePassword('old', 'correct horse'),
  () => LauncherApi.resendVerification(),
  () => LauncherApi.skin(),
  () => LauncherApi.uploadSkin('classic', 'iVBORw0KGgo='),
  () => LauncherApi.deleteSkin(),
  () => LauncherApi.diagnostics(),
  () => LauncherApi.crashPreview(),
  () => LauncherApi.sendCrashReport(REPORT, true),
];

describe('the page and the contract', () => {
  it('the page sends exactly the contract\'s commands, each as the launcher reads it', async () => {
    const shell = installFakeShell(() => ok({ items: [] }));
    for (const operation of operations) await operation().catch(() => undefined);
    const sent = new Set(shell.calls.map((call) => call.command));
    expect(new Set(Object.keys(NATIVE.commands))).toEqual(sent);
    expect(Object.keys(NATIVE.commands).filter((name) => NATIVE.commands[name]!.sync).sort()).toEqual(['cancel_operation', 'microsoft_cancel', 'native_status', 'run_diagnostics', 'set_download_settings']);
    expect(shell.calls.map((call) => [call.command, nativeRefusal(NATIVE, call.command, call.args)]).filter(([, refusal]) => refusal !== null)).toEqual([]);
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
