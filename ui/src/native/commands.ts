import { hasCommandBridge, hasWindowBridge, postCommand, postWindowOperation } from './bridge';
import type { BridgeReply, WindowOperation } from './bridge';

export const NOT_IN_LAUNCHER_TEXT = 'Действие доступно в установленном лаунчере.';
export const GENERIC_REFUSAL_TEXT = 'Не удалось выполнить действие. Повторите попытку.';
/** The launcher's own text for INTERNAL_ERROR, shown where the page itself failed. */
export const INTERNAL_ERROR_TEXT = 'Внутренняя ошибка лаунчера. Повторите действие; если ошибка повторяется, перезапустите лаунчер.';

// Codes whose text the page shows instead of the native message.
const PAGE_MESSAGES: ReadonlyMap<string, string> = new Map([
  ['SOURCE_NOT_CONFIGURED', 'Сервер проекта ещё не настроен.'],
  ['AUTH_REQUIRED', 'Войдите в аккаунт, чтобы продолжить.'],
  ['MANIFEST_SIGNATURE_INVALID', 'Подпись сборки не прошла проверку. Запуск остановлен.'],
  ['SOURCE_NOT_APPROVED', 'Источник загрузки не разрешён владельцем.'],
  ['NETWORK_ERROR', 'Не удалось подключиться. Повторите попытку позже.'],
  ['DEVICE_UNTRUSTED', 'Новое устройство требует подтверждения.'],
]);

/**
 * The text the player reads for a native failure, wherever it shows (the error line, the launch
 * bar): the page's own for the codes it words itself, else the native message; `undefined` when
 * neither is known.
 */
export function failureMessage(code: string | null | undefined, native: string | undefined): string | undefined {
  return (code ? PAGE_MESSAGES.get(code) : undefined) ?? native;
}

/** A refused native command: the text for the player and the refusal's code ("" when none). */
export class CommandError extends Error {
  readonly code: string;

  constructor(message: string, code: string) {
    super(message);
    this.name = 'CommandError';
    this.code = code;
  }
}

/** True while the page runs inside the launcher's own window; asked afresh each time. */
export function isNativeHost(): boolean {
  return hasCommandBridge();
}

export function errorCodeOf(error: unknown): string {
  return error instanceof CommandError ? error.code : '';
}

/** Turns a refusal value into the page's error: a record's code and message, else the generic text. */
export function refusalToError(refusal: unknown): CommandError {
  const record: Record<string, unknown> =
    refusal !== null && typeof refusal === 'object' ? (refusal as Record<string, unknown>) : {};
  const code = typeof record.code === 'string' ? record.code : '';
  // Any message the refusal carries is shown, even an empty one; only a missing one is replaced.
  const native = record.message === undefined || record.message === null ? undefined : String(record.message);
  return new CommandError(failureMessage(code, native) ?? GENERIC_REFUSAL_TEXT, code);
}

function settle(reply: BridgeReply): unknown {
  if ('error' in reply) throw refusalToError(reply.error);
  return reply.ok;
}

/** Calls a native command with an argument object and completes with its reply. */
export async function invokeCommand(name: string, args: object = {}): Promise<unknown> {
  if (!isNativeHost()) throw new Error(NOT_IN_LAUNCHER_TEXT);
  return settle(await postCommand(name, args));
}

/** One of the shell's window operations on the page's own window. */
export async function windowOperation(operation: WindowOperation): Promise<void> {
  if (!hasWindowBridge()) throw new Error(NOT_IN_LAUNCHER_TEXT);
  settle(await postWindowOperation(operation));
}
