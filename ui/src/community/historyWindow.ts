import type { ChatMessage } from '../native/types';

/** Messages of the open conversation in the page while the reader is at the newest one. */
export const HISTORY_WINDOW = 200;
/** Messages brought back at a time when the reader asks for earlier ones. */
export const HISTORY_STEP = 200;

/**
 * The index of the first message shown. `from` is that message's id; null keeps the newest
 * `HISTORY_WINDOW`; the empty text shows from the first one loaded. An id no longer loaded (the
 * conversation was loaded again) falls back to the newest window.
 */
export function historyWindow(messages: readonly ChatMessage[], from: string | null): number {
  const newest = Math.max(0, messages.length - HISTORY_WINDOW);
  if (from === null) return newest;
  if (from === '') return 0;
  const index = messages.findIndex((message) => message.id === from);
  return index < 0 ? newest : index;
}
