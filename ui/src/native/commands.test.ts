import { afterEach, describe, expect, it } from 'vitest';
import { vi } from 'vitest';
import {
  CommandError,
  GENERIC_REFUSAL_TEXT,
  NOT_IN_LAUNCHER_TEXT,
  errorCodeOf,
  invokeCommand,
  isNativeHost,
  windowOperation,
} from './commands';
import { installFakeShell, ok, refused } from './testing/fakeShell';

afterEach(() => {
  vi.unstubAllGlobals();
});

async function failureOf(promise: Promise<unknown>): Promise<unknown> {
  try {
    await promise;
  } catch (failure) {
    return failure;
  }
  throw new Error('expected the call to fail');
}

describe('invokeCommand', () => {
  it('sends the command name with its arguments as JSON text and completes with the ok value', async () => {
    const shell = installFakeShell((command) => ok(command === 'native_status' ? { platform: 'linux', api: true } : null));

    await expect(invokeCommand('native_status')).resolves.toEqual({ platform: 'linux', api: true });
    await expect(invokeCommand('cancel_operation', { request: { serverId: 'x' } })).resolves.toBeNull();

    expect(shell.calls.map((call) => [call.command, call.argsText])).toEqual([
      ['native_status', '{}'],
      ['cancel_operation', '{"request":{"serverId":"x"}}'],
    ]);
  });

  it('keeps the member order of a reply', async () => {
    installFakeShell(() => '{"ok":{"zeta":1,"alpha":2,"mid":3}}');
    expect(Object.keys((await invokeCommand('run_diagnostics')) as object)).toEqual(['zeta', 'alpha', 'mid']);
  });

  const refusals: [string, unknown, string, string][] = [
    ['AUTH_REQUIRED shows the page text', { code: 'AUTH_REQUIRED', message: 'native', recoverable: true }, 'Войдите в аккаунт, чтобы продолжить.', 'AUTH_REQUIRED'],
    ['NETWORK_ERROR shows the page text', { code: 'NETWORK_ERROR', message: 'curl said no', recoverable: true }, 'Не удалось подключиться. Повторите попытку позже.', 'NETWORK_ERROR'],
    ['SOURCE_NOT_CONFIGURED shows the page text', { code: 'SOURCE_NOT_CONFIGURED', message: 'x', recoverable: false }, 'Сервер проекта ещё не настроен.', 'SOURCE_NOT_CONFIGURED'],
    ['MANIFEST_SIGNATURE_INVALID shows the page text', { code: 'MANIFEST_SIGNATURE_INVALID', message: 'x', recoverable: false }, 'Подпись сборки не прошла проверку. Запуск остановлен.', 'MANIFEST_SIGNATURE_INVALID'],
    ['SOURCE_NOT_APPROVED shows the page text', { code: 'SOURCE_NOT_APPROVED', message: 'x', recoverable: false }, 'Источник загрузки не разрешён владельцем.', 'SOURCE_NOT_APPROVED'],
    ['NETWORK_TIMEOUT keeps the native message', { code: 'NETWORK_TIMEOUT', message: 'Сервер не ответил вовремя.', recoverable: true }, 'Сервер не ответил вовремя.', 'NETWORK_TIMEOUT'],
    ['API_ERROR keeps the native message', { code: 'API_ERROR', message: 'Ошибка API.', recoverable: true }, 'Ошибка API.', 'API_ERROR'],
    ['DEVICE_NOT_TRUSTED keeps the native message', { code: 'DEVICE_NOT_TRUSTED', message: 'Новое устройство. Введите код из письма, отправленного на email аккаунта.', recoverable: false }, 'Новое устройство. Введите код из письма, отправленного на email аккаунта.', 'DEVICE_NOT_TRUSTED'],
    ['a message without a code', { message: 'Только текст.' }, 'Только текст.', ''],
    ['a code that names an Object member is not a table entry', { code: 'toString', message: 'свой текст' }, 'свой текст', 'toString'],
    ['a code without a message', { code: 'SOME_CODE' }, GENERIC_REFUSAL_TEXT, 'SOME_CODE'],
    ['a null message', { code: 'SOME_CODE', message: null }, GENERIC_REFUSAL_TEXT, 'SOME_CODE'],
    ['an empty message is still the refusal\'s own', { code: 'SOME_CODE', message: '' }, '', 'SOME_CODE'],
    ['a code that is not text', { code: 401, message: 'x' }, 'x', ''],
    ['an empty record', {}, GENERIC_REFUSAL_TEXT, ''],
    ['the shell\'s own text for an unknown command', 'command not_a_command not found', GENERIC_REFUSAL_TEXT, ''],
    ['the shell\'s own text for unreadable arguments', 'invalid args `request` for command `prepare_build`: missing field', GENERIC_REFUSAL_TEXT, ''],
    ['a null refusal', null, GENERIC_REFUSAL_TEXT, ''],
  ];

  it.each(refusals)('turns a refusal into a CommandError: %s', async (_name, refusal, message, code) => {
    installFakeShell(() => refused(refusal));
    const failure = await failureOf(invokeCommand('restore_session'));
    expect(failure).toBeInstanceOf(CommandError);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as CommandError).message).toBe(message);
    expect(errorCodeOf(failure)).toBe(code);
  });

  const brokenReplies: [string, () => unknown][] = [
    ['text that is not JSON', () => 'not json'],
    ['JSON with neither ok nor error', () => '{"value":1}'],
    ['a JSON array', () => '[1]'],
    ['an object instead of JSON text', () => ({ ok: 1 })],
    ['no reply at all', () => undefined],
    ['a rejected reply promise', () => Promise.reject(new Error('handler failed'))],
  ];

  it.each(brokenReplies)('treats %s as a refusal without a record', async (_name, reply) => {
    installFakeShell(reply);
    const failure = await failureOf(invokeCommand('logout'));
    expect(failure).toBeInstanceOf(CommandError);
    expect((failure as Error).message).toBe(GENERIC_REFUSAL_TEXT);
    expect(errorCodeOf(failure)).toBe('');
  });

  it('fails with a plain error and sends nothing outside the launcher', async () => {
    const failure = await failureOf(invokeCommand('native_status'));
    expect(failure).toBeInstanceOf(Error);
    expect(failure).not.toBeInstanceOf(CommandError);
    expect((failure as Error).message).toBe(NOT_IN_LAUNCHER_TEXT);
    expect(errorCodeOf(failure)).toBe('');
  });

  it('fails when the arguments cannot be written as JSON, without sending', async () => {
    const shell = installFakeShell();
    await expect(invokeCommand('api_action', { payload: 1n })).rejects.toThrow();
    expect(shell.calls).toEqual([]);
  });
});

describe('isNativeHost', () => {
  it('answers from the page as it is now, never from an earlier answer', () => {
    expect(isNativeHost()).toBe(false);
    installFakeShell();
    expect(isNativeHost()).toBe(true);
    vi.unstubAllGlobals();
    expect(isNativeHost()).toBe(false);
    vi.stubGlobal('window', { webkit: { messageHandlers: { varnWindow: { postMessage: () => '' } } } });
    expect(isNativeHost()).toBe(false);
  });
});

describe('errorCodeOf', () => {
  it('knows only the code of a CommandError', () => {
    expect(errorCodeOf(new CommandError('m', 'RATE_LIMITED'))).toBe('RATE_LIMITED');
    expect(errorCodeOf(Object.assign(new Error('m'), { code: 'ENOENT' }))).toBe('');
    expect(errorCodeOf({ code: 'AUTH_REQUIRED' })).toBe('');
    expect(errorCodeOf(undefined)).toBe('');
  });
});

describe('windowOperation', () => {
  it('posts the operation name to the window handler, not to the command handler', async () => {
    const shell = installFakeShell();
    await windowOperation('toggle_maximize');
    await windowOperation('close');
    expect(shell.windowCalls).toEqual(['toggle_maximize', 'close']);
    expect(shell.calls).toEqual([]);
  });

  it('turns the shell\'s refusal into the generic text', async () => {
    const shell = installFakeShell();
    shell.windowReply = refused('not allowed');
    const failure = await failureOf(windowOperation('minimize'));
    expect(failure).toBeInstanceOf(CommandError);
    expect((failure as Error).message).toBe(GENERIC_REFUSAL_TEXT);
  });

  it('fails outside the launcher', async () => {
    await expect(windowOperation('close')).rejects.toThrow(NOT_IN_LAUNCHER_TEXT);
  });
});
