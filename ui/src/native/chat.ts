import type { ChatMessage, WireChatMessage } from './types';

export const MESSAGE_ID_INVALID_TEXT = 'Некорректный ID сообщения. Обновите диалог.';

const DECIMAL_ID = /^[1-9][0-9]*$/;
const LARGEST_EXACT_ID = 2n ** 53n - 1n;

/**
 * Reads a message id given as a number or its decimal text. Only ids a double holds
 * exactly (1 to 2^53 - 1) pass; the comparison is made on the text, so an id just
 * above the limit cannot round down into range.
 */
export function parseMessageId(value: unknown): number {
  if (typeof value !== 'number' && typeof value !== 'string') throw new Error(MESSAGE_ID_INVALID_TEXT);
  const text = String(value);
  if (!DECIMAL_ID.test(text) || BigInt(text) > LARGEST_EXACT_ID) throw new Error(MESSAGE_ID_INVALID_TEXT);
  return Number(text);
}

/**
 * A project chat message in the page's form, or null when its body is not a text: the page shows
 * texts only, and such a message is left out. Fails when its id does not read.
 */
export function readChatMessage(wire: unknown): ChatMessage | null {
  const message = (wire !== null && typeof wire === 'object' ? wire : {}) as Partial<WireChatMessage>;
  const id = String(parseMessageId(message.id));
  if (typeof message.body !== 'string') return null;
  return {
    id,
    author_id: message.sender_id as string,
    author_name: message.sender_id as string,
    body: message.body,
    created_at: message.created_at as string,
    read_at: message.read_at ?? null,
  };
}
