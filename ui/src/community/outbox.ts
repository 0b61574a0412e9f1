// The chat's messages that the player entered and the project has not stored yet, and the one
// table of what happens to them. Every entry belongs to the account that typed it and to the
// conversation it was typed in; nothing here looks at which conversation or account is shown.

/** Most characters a message may have, counted as the launcher counts them (code points, trimmed). */
export const MESSAGE_MAX_CHARACTERS = 2000;

// Unicode White_Space, as the launcher trims a message (String.prototype.trim keeps U+0085 and
// drops U+FEFF, so a text it passes could still be refused).
const EDGE_WHITE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;

/** The message a field's text makes: trimmed as the launcher trims it. */
export function messageBody(text: string): string {
  return text.replace(EDGE_WHITE_SPACE, '');
}

/** The body's length as the launcher counts it. */
export function messageLength(body: string): number {
  return Array.from(body).length;
}

export interface OutgoingMessage {
  key: number;
  account: string;
  peer: string;
  body: string;
  /** waiting: not yet sent; sending: asked, no answer yet; failed: not sent, until the player acts. */
  state: 'waiting' | 'sending' | 'failed';
  /** Which sending the answer is for: an answer to an earlier try changes nothing but a delivery. */
  attempt: number;
}

export type OutboxEvent =
  | { type: 'entered'; key: number; account: string; peer: string; body: string }
  | { type: 'sending'; key: number }
  /** The project stored it (an answer to any try: the message is there, so it goes). */
  | { type: 'delivered'; key: number }
  /** The try `attempt` failed or ran out of time. */
  | { type: 'failed'; key: number; attempt: number }
  /** "Повторить": it goes again in its own place, before the later ones of its conversation. */
  | { type: 'retried'; key: number }
  /** The player gave it up: the later ones of its conversation may go. */
  | { type: 'discarded'; key: number }
  /** A blocked player: what was typed to them cannot be delivered. */
  | { type: 'peerGone'; account: string; peer: string };

export function outboxReducer(list: readonly OutgoingMessage[], event: OutboxEvent): readonly OutgoingMessage[] {
  const change = (key: number, when: (entry: OutgoingMessage) => boolean, next: (entry: OutgoingMessage) => OutgoingMessage | null) => {
    const index = list.findIndex((entry) => entry.key === key);
    const entry = list[index];
    if (!entry || !when(entry)) return list;
    const replaced = next(entry);
    return replaced ? list.map((other, i) => (i === index ? replaced : other)) : list.filter((_, i) => i !== index);
  };
  switch (event.type) {
    case 'entered':
      return [...list, { key: event.key, account: event.account, peer: event.peer, body: event.body, state: 'waiting', attempt: 0 }];
    case 'sending':
      return change(event.key, (e) => e.state === 'waiting', (e) => ({ ...e, state: 'sending', attempt: e.attempt + 1 }));
    case 'delivered':
      return change(event.key, () => true, () => null);
    case 'failed':
      return change(event.key, (e) => e.state === 'sending' && e.attempt === event.attempt, (e) => ({ ...e, state: 'failed' }));
    case 'retried':
      return change(event.key, (e) => e.state === 'failed', (e) => ({ ...e, state: 'waiting' }));
    case 'discarded':
      return change(event.key, (e) => e.state === 'failed', () => null);
    case 'peerGone':
      return list.filter((entry) => entry.account !== event.account || entry.peer !== event.peer);
  }
}

/**
 * The account's next message to send, or none: one at a time per account, and in each
 * conversation in the order entered, so nothing goes past one that is sending or not sent.
 */
export function nextToSend(list: readonly OutgoingMessage[], account: string): OutgoingMessage | undefined {
  if (list.some((entry) => entry.account === account && entry.state === 'sending')) return undefined;
  const stopped = new Set<string>();
  for (const entry of list) {
    if (entry.account !== account || stopped.has(entry.peer)) continue;
    if (entry.state === 'waiting') return entry;
    stopped.add(entry.peer);
  }
  return undefined;
}

/** What the player sees of an entry: on its way, held behind a not-sent one, or not sent. */
export type ShownState = 'sending' | 'held' | 'failed';

export function shownStates(list: readonly OutgoingMessage[]): Map<number, ShownState> {
  const shown = new Map<number, ShownState>();
  const blocked = new Set<string>();
  for (const entry of list) {
    const conversation = `${entry.account}\n${entry.peer}`;
    if (entry.state === 'failed') {
      shown.set(entry.key, 'failed');
      blocked.add(conversation);
    } else {
      shown.set(entry.key, blocked.has(conversation) ? 'held' : 'sending');
    }
  }
  return shown;
}
