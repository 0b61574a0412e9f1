import { errorCodeOf } from '../native/commands';

export const ACTION_FAILED_TEXT = 'Не удалось выполнить действие.';

/** What a sign-in refused for its name or password says: the account's own refusal, not a session's. */
export const CREDENTIALS_REFUSED_TEXT = 'Неверное имя игрока, email или пароль.';

/** The message of a failure for the player, or the given text when it is no error object. */
export function failureText(failure: unknown, fallback: string = ACTION_FAILED_TEXT): string {
  return failure instanceof Error ? failure.message : fallback;
}

/**
 * The message of a failed sign-in or registration. A sign-in answered "unauthorised" was refused
 * for what was typed: no session was asked for, so the general "sign in to go on" would send the
 * player round in a circle.
 */
export function signInFailureText(failure: unknown, registering: boolean): string {
  if (!registering && errorCodeOf(failure) === 'AUTH_REQUIRED') return CREDENTIALS_REFUSED_TEXT;
  return failureText(failure, 'Ошибка авторизации.');
}
