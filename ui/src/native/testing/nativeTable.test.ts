// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../../../e2e/fakeBridge.mjs';
import { DISPATCHER_PATH, parseCommandTable, parseNotAvailableRefusal, readNativeTable } from '../../../e2e/nativeTable.mjs';
import { LauncherApi } from '../api';
import { CommandError, invokeCommand } from '../commands';
import { NATIVE, installFakeShell, installNativeShell, ok } from './fakeShell';

afterEach(() => {
  vi.unstubAllGlobals();
  delete (window as { webkit?: unknown }).webkit;
});

const preferences = { theme: 'varn-dark', season: 'auto', memoryMb: 4096, width: 1280, height: 720, fullscreen: false, channel: 'stable', reducedMotion: false, downloadConcurrency: 4, downloadLimitKib: 0 } as const;

// Every operation of the page's table that sends a command.
const operations: (() => Promise<unknown>)[] = [
  () => LauncherApi.status(),
  () => LauncherApi.restore(),
  () => LauncherApi.login('a', 'b'),
  () => LauncherApi.register('a', 'b', 'c'),
  () => LauncherApi.logout(),
  () => LauncherApi.servers(),
  () => LauncherApi.query('news'),
  () => LauncherApi.action('friend_remove', { user_id: 'u' }),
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
  () => LauncherApi.sendCrashReport('r', true),
];

describe('the native command table read from the dispatcher', () => {
  it('names exactly the commands the page sends, each once', async () => {
    const shell = installFakeShell(() => ok({ items: [] }));
    for (const operation of operations) await operation().catch(() => undefined);
    const sent = new Set(shell.calls.map((call) => call.command));
    const names = parseCommandTable(readFileSync(DISPATCHER_PATH, 'utf8')).map((row) => row.name);
    expect(names).toHaveLength(29);
    expect(new Set(names)).toEqual(sent);
    // The five commands the dispatcher answers inline.
    expect(NATIVE.rows.filter((row) => row.sync).map((row) => row.name).sort()).toEqual(['cancel_operation', 'microsoft_cancel', 'native_status', 'run_diagnostics', 'set_download_settings']);
  });

  it('takes the refusal of an unbuilt command from the dispatcher itself', () => {
    expect(NATIVE.refusal).toEqual(parseNotAvailableRefusal(readFileSync(DISPATCHER_PATH, 'utf8')));
    expect(NATIVE.refusal.code).toBe('NOT_AVAILABLE');
    expect(NATIVE.refusal.message.length).toBeGreaterThan(0);
  });

  // How rows read: a body makes a command built unless it is one of the "not available" bodies;
  // a row without one takes its helper's default. Brackets, commas and calls inside strings,
  // comments and lambdas do not count.
  const source = String.raw`
    CommandSpec sync_command(std::string_view name, ArgumentCheck arguments, SyncBody body) { return {}; }
    CommandSpec async_command(std::string_view name, ArgumentCheck arguments, AsyncBody body = async_not_available()) { return {}; }
    Result<Json> not_available(const CallingWindow& window) {
      return fail(launcher_error_new("NOT_AVAILABLE", "Нет \"этой\" функции (пока)."));
    }
    table = {
      sync_command("native_status", kNoArguments,
                   [](DesktopApp& app, const CallingWindow& window, const CommandArguments&) {
                     return reply_with(native_status(window, *app.state()), "a, b) c");
                   }),
      sync_command("run_diagnostics", kNoArguments, sync_not_available()),
      // async_command("ghost", kNoArguments, ghost_body),
      /* async_command("phantom", kNoArguments), */
      async_command("list_servers", kNoArguments, list_servers_body),
      async_command("api_get", reads(read_resource)),
      async_command("api_action",
                    [](const CommandArguments& args, std::string_view command) -> std::optional<std::string> {
                      if (auto action = read_action(args, command); !action) return std::move(action.error());
                      return std::nullopt;
                    }),
      async_command("stop_game", kNoArguments, async_not_available()),
      async_command("crash_preview", kNoArguments, account_body([](DesktopApp& app, const CommandArguments&) { return preview(app, ")"); })),
    };`;

  it('reads each row of a table as built or not', () => {
    expect(parseCommandTable(source)).toEqual([
      { name: 'native_status', sync: true, built: true },
      { name: 'run_diagnostics', sync: true, built: false },
      { name: 'list_servers', sync: false, built: true },
      { name: 'api_get', sync: false, built: false },
      { name: 'api_action', sync: false, built: false },
      { name: 'stop_game', sync: false, built: false },
      { name: 'crash_preview', sync: false, built: true },
    ]);
    expect(parseNotAvailableRefusal(source)).toEqual({ code: 'NOT_AVAILABLE', message: 'Нет "этой" функции (пока).', recoverable: false });
  });

  it('lets a local run assume a command built, and no other', () => {
    const assumed = readNativeTable(DISPATCHER_PATH, 'api_get');
    expect(assumed.unbuilt).not.toContain('api_get');
    expect(assumed.unbuilt).toEqual(readNativeTable(DISPATCHER_PATH, '').unbuilt.filter((name) => name !== 'api_get'));
    expect(readNativeTable(DISPATCHER_PATH, 'all').unbuilt).toEqual([]);
  });
});

describe('fakes that answer like the launcher', () => {
  const table = { ...readNativeTable(DISPATCHER_PATH, ''), unbuilt: ['api_get'] };

  it('the page-flow shell refuses every unbuilt command with the launcher\'s record, and answers the rest', async () => {
    installNativeShell(() => ok({ items: [{ id: 'fake' }] }));
    for (const command of NATIVE.unbuilt) {
      const failure = await invokeCommand(command, {}).catch((error: unknown) => error);
      expect(failure).toBeInstanceOf(CommandError);
      expect(failure).toMatchObject({ code: 'NOT_AVAILABLE', message: NATIVE.refusal.message });
    }
    for (const row of NATIVE.rows.filter((r) => r.built)) expect(await invokeCommand(row.name, {})).toEqual({ items: [{ id: 'fake' }] });
  });

  it('the browser bridge refuses an unbuilt command whatever the scenario replies', async () => {
    installFakeBridge({ native: table, replies: { 'api_get:news': { ok: { items: [] } }, list_servers: { ok: { items: [] } } } });
    await expect(LauncherApi.query('news')).rejects.toMatchObject({ code: 'NOT_AVAILABLE', message: table.refusal.message });
    await expect(LauncherApi.servers()).resolves.toEqual([]);
    expect(() => installFakeBridge({ replies: {} })).toThrow('native table');
  });
});

