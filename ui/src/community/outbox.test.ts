import { describe, expect, it } from 'vitest';
import { messageBody, messageLength, nextToSend, outboxReducer, shownStates } from './outbox';
import type { OutboxEvent, OutgoingMessage } from './outbox';

const STEVE = 'steve';
const MIRA_ACCOUNT = 'mira-account';
const entered = (key: number, peer = 'alex', account = STEVE): OutboxEvent => ({ type: 'entered', key, account, peer, body: `m${key}` });
const sending = (key: number): OutboxEvent => ({ type: 'sending', key });
const failed = (key: number, attempt = 1): OutboxEvent => ({ type: 'failed', key, attempt });
const delivered = (key: number): OutboxEvent => ({ type: 'delivered', key });
const retried = (key: number): OutboxEvent => ({ type: 'retried', key });
const discarded = (key: number): OutboxEvent => ({ type: 'discarded', key });

const after = (events: OutboxEvent[]) => events.reduce<readonly OutgoingMessage[]>(outboxReducer, []);
const shown = (list: readonly OutgoingMessage[]) => {
  const states = shownStates(list);
  return list.map((entry) => `${entry.key}:${states.get(entry.key)}`).join(' ');
};

// Each row: what happened, then what the player sees and which message goes next for steve.
describe('the chat outbox', () => {
  it.each<[string, OutboxEvent[], string, number | undefined]>([
    ['messages wait in the order entered', [entered(1), entered(2)], '1:sending 2:sending', 1],
    ['one at a time per account', [entered(1), sending(1), entered(2, 'mira')], '1:sending 2:sending', undefined],
    ['a delivered one makes way for the next', [entered(1), sending(1), entered(2), delivered(1)], '2:sending', 2],
    ['one not sent holds the later ones of its conversation', [entered(1), sending(1), entered(2), entered(3), failed(1)], '1:failed 2:held 3:held', undefined],
    ['but not those of another conversation', [entered(1), sending(1), entered(2), entered(3, 'mira'), failed(1)], '1:failed 2:held 3:sending', 3],
    ['"Повторить" sends it again before the later ones', [entered(1), sending(1), entered(2), failed(1), retried(1)], '1:sending 2:sending', 1],
    ['giving it up lets the later ones go', [entered(1), sending(1), entered(2), failed(1), discarded(1)], '2:sending', 2],
    ['one retried behind another not sent still waits', [entered(1), sending(1), failed(1), entered(2), sending(2), failed(2), retried(2)], '1:failed 2:held', undefined],
    ['an answer to an earlier try does not fail the next one', [entered(1), sending(1), failed(1), retried(1), sending(1), failed(1, 1)], '1:sending', undefined],
    ['the current try can fail', [entered(1), sending(1), failed(1), retried(1), sending(1), failed(1, 2)], '1:failed', undefined],
    ['a delivery answered after the time limit takes it off the list', [entered(1), sending(1), failed(1), delivered(1)], '', undefined],
    ['a delivery answered after "Повторить" takes it off before it goes twice', [entered(1), sending(1), failed(1), retried(1), delivered(1)], '', undefined],
    ['only a message not sent can be given up or retried', [entered(1), discarded(1), retried(1)], '1:sending', 1],
    ['another account\'s messages are its own queue', [entered(1, 'alex', MIRA_ACCOUNT), sending(1), entered(2)], '1:sending 2:sending', 2],
    ['another account\'s message not sent holds nothing of steve\'s', [entered(1, 'alex', MIRA_ACCOUNT), sending(1), failed(1), entered(2)], '1:failed 2:sending', 2],
    ['a blocked player\'s messages go, for that account only', [entered(1), entered(2, 'alex', MIRA_ACCOUNT), entered(3, 'mira'), { type: 'peerGone', account: STEVE, peer: 'alex' }], '2:sending 3:sending', 3],
  ])('%s', (_name, events, seen, next) => {
    const list = after(events);
    expect(shown(list)).toBe(seen);
    expect(nextToSend(list, STEVE)?.key).toBe(next);
  });
});

describe('a message body as the launcher takes it', () => {
  it.each<[string, string, string, number]>([
    ['trimmed at both ends', '  привет \n', 'привет', 6],
    ['trimmed of every Unicode white space, U+0085 too', '\u0085\u3000привет\u2029', 'привет', 6],
    ['keeping U+FEFF, which the launcher does not trim', '\ufeffпривет', '\ufeffпривет', 7],
    ['counting a letter outside the basic plane once', '😀😀', '😀😀', 2],
    ['empty when only white space', ' \t\u00a0', '', 0],
  ])('%s', (_name, text, body, length) => {
    expect(messageBody(text)).toBe(body);
    expect(messageLength(messageBody(text))).toBe(length);
  });
});
