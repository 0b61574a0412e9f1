import { afterEach, describe, expect, it, vi } from 'vitest';
import { listen, postCommand, readAnswer } from './bridge';

const removers: (() => void)[] = [];

function track(remove: () => void): () => void {
  removers.push(remove);
  return remove;
}

afterEach(() => {
  for (const remove of removers.splice(0)) remove();
  vi.restoreAllMocks();
});

function deliver(name: unknown, payloadText: unknown): void {
  globalThis.__varnEvent?.(name, payloadText);
}

describe('event delivery', () => {
  it('installs the sink the shell calls and parses each payload once per listener', () => {
    const seen: unknown[] = [];
    track(listen('launcher://state', (payload) => seen.push(payload)));
    expect(typeof globalThis.__varnEvent).toBe('function');

    deliver('launcher://state', '{"state":"running","processId":4242}');
    expect(seen).toEqual([{ state: 'running', processId: 4242 }]);
  });

  it('drops events it cannot use without disturbing later ones', () => {
    const seen: unknown[] = [];
    track(listen('launcher://realtime', (payload) => seen.push(payload)));

    deliver('launcher://realtime', 'not json');
    deliver('launcher://realtime', { type: 'presence' });
    deliver('launcher://other', '{"type":"presence"}');
    deliver(undefined, '{"type":"presence"}');
    deliver('launcher://realtime', '{"type":"chat_read","id":5}');

    expect(seen).toEqual([{ type: 'chat_read', id: 5 }]);
  });

  it('removes one registration at a time, also for the same handler given twice', () => {
    const seen: unknown[] = [];
    const handler = (payload: unknown) => seen.push(payload);
    const first = track(listen('launcher://state', handler));
    track(listen('launcher://state', handler));

    first();
    first();
    deliver('launcher://state', '1');
    expect(seen).toEqual([1]);
  });

  it('keeps delivering to the other listeners when one throws', () => {
    const reported = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    track(
      listen('launcher://state', () => {
        throw new Error('listener broke');
      }),
    );
    track(listen('launcher://state', (payload) => seen.push(payload)));

    expect(() => deliver('launcher://state', '"x"')).not.toThrow();
    expect(seen).toEqual(['x']);
    expect(reported).toHaveBeenCalledOnce();
  });

  it('gives nothing to a listener that an earlier listener removed during the same event', () => {
    const seen: string[] = [];
    let removeSecond = () => {};
    track(
      listen('launcher://state', () => {
        seen.push('first');
        removeSecond();
      }),
    );
    removeSecond = track(listen('launcher://state', () => seen.push('second')));

    deliver('launcher://state', '{}');
    deliver('launcher://state', '{}');
    expect(seen).toEqual(['first', 'first']);
  });
});

describe('answers', () => {
  // The shell sends each answer as the message of the promise's rejection.
  const rows: [string, Parameters<typeof readAnswer>[0], unknown][] = [
    ['a result, as the shell sends it', { failure: new Error('{"ok":{"b":1,"a":[2]}}') }, { ok: { b: 1, a: [2] } }],
    ['a refusal record, as the shell sends it', { failure: new Error('{"error":{"code":"AUTH_REQUIRED"}}') }, { error: { code: 'AUTH_REQUIRED' } }],
    ['a refusal of the shell\'s own text', { failure: new Error('{"error":"command x not found"}') }, { error: 'command x not found' }],
    ['a rejection of WebKit\'s own', { failure: new Error('InvalidAccessError') }, { error: 'InvalidAccessError' }],
    ['a rejection whose message is JSON but no answer', { failure: new Error('[1]') }, { error: '[1]' }],
    ['a rejection that is no error', { failure: 'gone' }, { error: 'gone' }],
    ['a resolved answer text', { value: '{"ok":null}' }, { ok: null }],
    ['WebKit\'s undefined for a call left unanswered', { value: undefined }, { error: null }],
    ['a resolved text that is no answer', { value: 'not json' }, { error: null }],
  ];
  it.each(rows)('%s', (_name, settled, expected) => {
    expect(readAnswer(settled)).toEqual(expected);
  });

  it('keeps the member order of a result', () => {
    const reply = readAnswer({ failure: new Error('{"ok":{"version":"1","api":true,"platform":"linux"}}') });
    expect(Object.keys((reply as { ok: object }).ok)).toEqual(['version', 'api', 'platform']);
  });

  it('reads a command\'s answer from the rejection the shell sends', async () => {
    vi.stubGlobal('window', {
      webkit: { messageHandlers: { varn: { postMessage: () => Promise.reject(new Error('{"ok":{"items":[]}}')) } } },
    });
    try {
      await expect(postCommand('list_servers', {})).resolves.toEqual({ ok: { items: [] } });
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
