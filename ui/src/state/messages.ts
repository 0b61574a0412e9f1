import type { ChatMessage } from '../native/types';

/**
 * Merges incoming chat messages into the known ones (in ascending id order, as this returns
 * them) by id. A message that arrives again without a read mark keeps the mark already known;
 * the result is in ascending id order.
 */
export function mergeMessages(messages: readonly ChatMessage[], incoming: readonly ChatMessage[]): ChatMessage[] {
  // A realtime message is newer than every known one: it goes at the end, without indexing and
  // sorting an evening's conversation again for each message of a burst.
  const newer = appendable(messages, incoming);
  if (newer) return [...messages, ...newer];
  const byId = new Map<string, ChatMessage>();
  for (const message of messages) byId.set(message.id, message);
  for (const message of incoming) {
    const known = byId.get(message.id);
    byId.set(message.id, { ...message, read_at: message.read_at || known?.read_at || null });
  }
  return [...byId.values()].sort((a, b) => Number(a.id) - Number(b.id));
}

/** The incoming messages as they join the end, or null when any of them is not newer than the one before. */
function appendable(messages: readonly ChatMessage[], incoming: readonly ChatMessage[]): ChatMessage[] | null {
  let last = messages.length > 0 ? Number(messages[messages.length - 1]!.id) : -Infinity;
  const newer: ChatMessage[] = [];
  for (const message of incoming) {
    const id = Number(message.id);
    if (!(id > last)) return null;
    last = id;
    newer.push({ ...message, read_at: message.read_at || null });
  }
  return newer;
}

/** The other side's messages that carry no read mark yet. */
export function unreadIncoming(messages: readonly ChatMessage[], accountId: string | null): ChatMessage[] {
  return messages.filter((message) => message.author_id !== accountId && !message.read_at);
}

/** The cursor of older messages: only a positive safe integer after a page that had items. */
export function olderCursor(items: readonly unknown[], next: unknown): number | null {
  return items.length > 0 && typeof next === 'number' && Number.isSafeInteger(next) && next > 0 ? next : null;
}

/** Read marks that succeeded: each such message gets its own time, or `now` when it had none. */
export function applyReadMarks(messages: readonly ChatMessage[], read: ReadonlySet<string>, now: string): ChatMessage[] {
  return messages.map((message) => (read.has(message.id) ? { ...message, read_at: message.read_at || now } : message));
}

/** A realtime read mark: the message keeps its own read time; without one it gets the event's, else `now`. */
export function applyReadEvent(messages: readonly ChatMessage[], id: string, readAt: unknown, now: string): ChatMessage[] {
  return applyReadMarks(messages, new Set([id]), typeof readAt === 'string' && readAt !== '' ? readAt : now);
}
