import { describe, expect, it } from 'vitest';
import type { ChatMessage } from '../native/types';
import { applyReadEvent, applyReadMarks, mergeMessages, olderCursor, unreadIncoming } from './messages';

const msg = (id: string, read_at: string | null = null, author_id = 'peer', body = `m${id}`): ChatMessage => ({
  id, author_id, author_name: author_id, body, created_at: 't', read_at,
});

describe('mergeMessages', () => {
  it('orders by the numeric id, not the text', () => {
    expect(mergeMessages([msg('10'), msg('9')], [msg('100'), msg('2')]).map((m) => m.id)).toEqual(['2', '9', '10', '100']);
  });

  it('replaces a known message but keeps its read mark when the new copy has none', () => {
    const merged = mergeMessages([msg('1', 'r1'), msg('2')], [msg('1', null, 'peer', 'edited'), msg('2', 'r2')]);
    expect(merged).toEqual([msg('1', 'r1', 'peer', 'edited'), msg('2', 'r2')]);
  });

  it.each([
    ['newer ones join the end', ['1', '5'], ['7', '9'], ['1', '5', '7', '9']],
    ['an older one goes in its place', ['1', '5'], ['9', '3'], ['1', '3', '5', '9']],
    ['a copy of the newest replaces it', ['1', '5'], ['5', '6'], ['1', '5', '6']],
    ['into an empty conversation', [], ['4', '2'], ['2', '4']],
  ])('%s', (_, known, incoming, ids) => {
    const merged = mergeMessages(known.map((id) => msg(id)), incoming.map((id) => msg(id)));
    expect(merged.map((m) => m.id)).toEqual(ids);
    expect(merged.every((m) => m.read_at === null)).toBe(true);
  });

  it('leaves its inputs as they were', () => {
    const known = [msg('2'), msg('1')];
    mergeMessages(known, [msg('3')]);
    expect(known.map((m) => m.id)).toEqual(['2', '1']);
  });
});

describe('unreadIncoming', () => {
  it('keeps only the other side\'s messages without a read mark', () => {
    const list = [msg('1'), msg('2', 'r'), msg('3', null, 'me'), msg('4', '')];
    expect(unreadIncoming(list, 'me').map((m) => m.id)).toEqual(['1', '4']);
  });
});

describe('older messages and read marks', () => {
  it.each([
    [[1], 120, 120],
    [[1], 0, null],
    [[1], null, null],
    [[1], '120', null],
    [[1], 1.5, null],
    [[1], 2 ** 53, null],
    [[], 120, null],
  ])('olderCursor(%o, %o) is %o', (items, next, cursor) => {
    expect(olderCursor(items, next)).toBe(cursor);
  });

  it('marks only the messages whose read mark succeeded', () => {
    const at = (id: string, read_at: string | null) => ({ id, author_id: 'f', author_name: 'f', body: 'b', created_at: 't', read_at });
    expect(applyReadMarks([at('1', null), at('2', null), at('3', 'earlier')], new Set(['1', '3']), 'now')).toEqual([at('1', 'now'), at('2', null), at('3', 'earlier')]);
  });
});

describe('applyReadEvent', () => {
  it.each([
    ['a message already read keeps its own time, whatever the event says', 'earlier', 'later', 'earlier'],
    ['an unread one takes the event\'s time', null, 'later', 'later'],
    ['an unread one takes now when the event has no time', null, undefined, 'now'],
    ['an empty event time counts as none', null, '', 'now'],
  ])('%s', (_name, own, event, expected) => {
    const list = applyReadEvent([msg('1', own), msg('2', null)], '1', event, 'now');
    expect(list.map((m) => m.read_at)).toEqual([expected, null]);
  });
});
