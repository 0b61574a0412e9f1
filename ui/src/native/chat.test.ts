import { describe, expect, it } from 'vitest';
import { MESSAGE_ID_INVALID_TEXT, parseMessageId, readChatMessage } from './chat';
import type { WireChatMessage } from './types';

describe('parseMessageId', () => {
  const accepted: [unknown, number][] = [
    [1, 1],
    ['1', 1],
    ['42', 42],
    [9007199254740991, 9007199254740991],
    ['9007199254740991', 9007199254740991],
  ];
  it.each(accepted)('accepts %j', (value, id) => {
    expect(parseMessageId(value)).toBe(id);
  });

  const refused: [string, unknown][] = [
    ['zero', 0],
    ['zero as text', '0'],
    ['a leading zero', '01'],
    ['a plus sign', '+1'],
    ['a minus sign', '-1'],
    ['a negative number', -5],
    ['a fraction as text', '1.5'],
    ['a fractional number', 1.5],
    ['a leading space', ' 1'],
    ['a trailing space', '1 '],
    ['an empty text', ''],
    ['2^53 as a number', 9007199254740992],
    ['2^53 as text', '9007199254740992'],
    ['2^53 + 1 as text', '9007199254740993'],
    ['a very long number as text', '123456789012345678901234567890'],
    ['a number that prints with an exponent', 1e21],
    ['an exponent written as text', '1e3'],
    ['hexadecimal', '0x10'],
    ['NaN', Number.NaN],
    ['Infinity', Number.POSITIVE_INFINITY],
    ['null', null],
    ['undefined', undefined],
    ['a flag', true],
    ['a list holding an id', [5]],
    ['an object', { id: 5 }],
  ];
  it.each(refused)('refuses %s', (_name, value) => {
    expect(() => parseMessageId(value)).toThrow(MESSAGE_ID_INVALID_TEXT);
  });
});

describe('readChatMessage', () => {
  const wire: WireChatMessage = {
    id: 77,
    sender_id: '6f1c2a3e-0000-4000-8000-000000000001',
    body: 'привет',
    created_at: '2025-01-02T03:04:05Z',
    read_at: '2025-01-02T03:05:00Z',
  };

  it('gives the page form with the id as decimal text and the sender as author', () => {
    expect(readChatMessage(wire)).toEqual({
      id: '77',
      author_id: wire.sender_id,
      author_name: wire.sender_id,
      body: 'привет',
      created_at: '2025-01-02T03:04:05Z',
      read_at: '2025-01-02T03:05:00Z',
    });
    expect(readChatMessage({ ...wire, id: '9007199254740991' })?.id).toBe('9007199254740991');
  });

  it('gives read_at null when it is absent or null', () => {
    const { read_at: _dropped, ...unread } = wire;
    expect(readChatMessage(unread)?.read_at).toBeNull();
    expect(readChatMessage({ ...wire, read_at: null })?.read_at).toBeNull();
  });

  it.each([0, '007', '', '-3'])('fails for the id %j', (id) => {
    expect(() => readChatMessage({ ...wire, id })).toThrow(MESSAGE_ID_INVALID_TEXT);
  });

  it('fails for a message without an id', () => {
    const { id: _dropped, ...noId } = wire;
    expect(() => readChatMessage(noId as WireChatMessage)).toThrow(MESSAGE_ID_INVALID_TEXT);
  });

  it.each([
    ['a record', { text: 'привет' }],
    ['a list', ['привет']],
    ['a number', 5],
    ['null', null],
    ['missing', undefined],
  ])('leaves out a message whose body is %s', (_name, body) => {
    expect(readChatMessage({ ...wire, body })).toBeNull();
  });

  it('reads an empty text as a message, and still fails for an id that does not read', () => {
    expect(readChatMessage({ ...wire, body: '' })?.body).toBe('');
    expect(() => readChatMessage({ ...wire, id: 0, body: { text: 'x' } })).toThrow(MESSAGE_ID_INVALID_TEXT);
  });
});
