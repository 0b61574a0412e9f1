// @vitest-environment jsdom
import { act, useRef, useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderStrict } from '../testing/render';
import type { Rendered } from '../testing/render';
import { COMMAND_TIME_LIMIT_MS, useInFlight } from './useInFlight';
import type { InFlight } from './useInFlight';

let view: Rendered | undefined;
afterEach(async () => {
  await view?.unmount();
  view = undefined;
  vi.useRealTimers();
});

/** The hook under an account the test switches, as the root holds it. */
async function mountFlight() {
  const probe: { flight?: InFlight; sign?: (account: string | null) => void } = {};
  function Area() {
    const [account, setAccount] = useState<string | null>('a');
    const accountRef = useRef<string | null>('a');
    probe.sign = (next) => {
      accountRef.current = next;
      setAccount(next);
    };
    probe.flight = useInFlight(account, accountRef);
    return <span>{['send', 'window:close', 'install_update'].filter((key) => probe.flight!.held(key)).join(',')}</span>;
  }
  view = await renderStrict(<Area />);
  return { probe, shown: () => view!.container.textContent };
}

const never = () => new Promise<never>(() => undefined);

describe('useInFlight', () => {
  it('frees every key of the previous account when the account changes, and a late end leaves a new holder alone', async () => {
    const { probe, shown } = await mountFlight();
    let endFirst: () => void = () => undefined;
    await act(async () => void probe.flight!.run('send', () => new Promise<void>((resolve) => (endFirst = resolve))));
    await act(async () => void probe.flight!.run('window:close', never));
    expect(shown()).toBe('send,window:close');

    await act(async () => probe.sign!('b'));
    expect(shown()).toBe('');
    expect(probe.flight!.busy('send')).toBe(false);

    // The next account takes the key; the first account's work ending now does not free it.
    await act(async () => void probe.flight!.run('send', never));
    await act(async () => endFirst());
    expect(shown()).toBe('send');
    expect(probe.flight!.busy('send')).toBe(true);
  });

  it('keeps a key for the same account, and never past the command\'s time limit', async () => {
    vi.useFakeTimers();
    const { probe, shown } = await mountFlight();
    let work = 0;
    await act(async () => void probe.flight!.run('send', never));
    await act(async () => probe.sign!('a'));
    expect(shown()).toBe('send');
    await act(async () => void probe.flight!.run('send', async () => void (work += 1)));
    expect(work).toBe(0);

    await act(async () => vi.advanceTimersByTime(COMMAND_TIME_LIMIT_MS - 1));
    expect(shown()).toBe('send');
    await act(async () => vi.advanceTimersByTime(1));
    expect(shown()).toBe('');
    await act(async () => void probe.flight!.run('send', async () => void (work += 1)));
    expect(work).toBe(1);
  });

  it('holds a launcher-wide key through sign-in, sign-out and past the time limit, until its reply', async () => {
    vi.useFakeTimers();
    const { probe, shown } = await mountFlight();
    let finish: () => void = () => undefined;
    let installs = 0;
    const install = () =>
      probe.flight!.runForLauncher('install_update', () => {
        installs += 1;
        return new Promise<void>((resolve) => (finish = resolve));
      });
    await act(async () => void install());
    await act(async () => void probe.flight!.run('send', never));
    await act(async () => probe.sign!(null));
    expect(shown()).toBe('install_update');
    await act(async () => probe.sign!('b'));
    await act(async () => vi.advanceTimersByTime(COMMAND_TIME_LIMIT_MS * 3));
    expect(shown()).toBe('install_update');
    await act(async () => void install());
    expect(installs).toBe(1);

    await act(async () => finish());
    expect(shown()).toBe('');
    await act(async () => void install());
    expect(installs).toBe(2);
  });
});
