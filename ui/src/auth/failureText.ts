export const ACTION_FAILED_TEXT = 'Не удалось выполнить действие.';

/** The message of a failure for the player, or the given text when it is no error object. */
export function failureText(failure: unknown, fallback: string = ACTION_FAILED_TEXT): string {
  return failure instanceof Error ? failure.message : fallback;
}
