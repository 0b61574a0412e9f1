import { afterEach, describe, expect, it, vi } from 'vitest';
import { listen } from './bridge';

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
