// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { OperationSnapshot, PageServer, User } from '../native/types';
import { renderStrict } from '../testing/render';
import type { Rendered } from '../testing/render';
import { LaunchBar } from './LaunchBar';
import { HAND_OVER_MS } from './useHandOver';

const user = { id: 'u1', username: 'Steve' } as User;
const server = { id: 's1', name: 'Выживание', status: 'online' } as PageServer;
const idle = { play: false, repair: false, cancel: false, stop: false };

let clock = 10_000;
vi.spyOn(performance, 'now').mockImplementation(() => clock);

function bar(state: string, handlers: { onPlay?: () => void; onStop?: () => void; onCancel?: () => void } = {}, message = '') {
  const snapshot: OperationSnapshot = { state, completedBytes: 0, totalBytes: 0, message };
  return (
    <LaunchBar
      snapshot={snapshot}
      user={user}
      server={server}
      configured
      playBlocked={state === 'running' || state === 'checking'}
      pending={idle}
      onPlay={handlers.onPlay ?? (() => undefined)}
      onRepair={() => undefined}
      onCancel={handlers.onCancel ?? (() => undefined)}
      onStop={handlers.onStop ?? (() => undefined)}
    />
  );
}

// A pointer's click: a real one carries its click count, and the time it was made (by default,
// when it is handled).
async function pointerClick(view: Rendered, label: string, madeAt = clock) {
  const button = [...view.container.querySelectorAll('button')].find((b) => b.textContent?.includes(label));
  expect(button, label).toBeDefined();
  const event = new MouseEvent('click', { bubbles: true, detail: 1 });
  Object.defineProperty(event, 'timeStamp', { value: madeAt });
  await act(async () => {
    button!.dispatchEvent(event);
  });
}

let view: Rendered | undefined;
afterEach(async () => {
  await view?.unmount();
  view = undefined;
});

describe('LaunchBar: a double-click is one intent', () => {
  it.each<[string, string, string, 'onPlay' | 'onCancel']>([
    ['"Играть" that replaced "Завершить игру"', 'running', 'exited', 'onPlay'],
    ['"Отменить" that replaced "Играть"', 'idle', 'checking', 'onCancel'],
  ])('%s ignores the pointer for the double-click time, then takes presses', async (_name, before, after, handler) => {
    const pressed = vi.fn();
    view = await renderStrict(bar(before));
    clock += 1000;
    const changed = clock;
    await view.rerender(bar(after, { [handler]: pressed }));
    const label = handler === 'onPlay' ? 'Играть' : 'Отменить';
    for (const later of [60, 250, 450]) {
      clock = changed + later;
      await pointerClick(view, label);
    }
    expect(pressed).not.toHaveBeenCalled();
    clock = changed + HAND_OVER_MS;
    await pointerClick(view, label);
    expect(pressed).toHaveBeenCalledTimes(1);
  });

  it('the second click of a double-click handled late, long after the new button showed, is still ignored', async () => {
    const stop = vi.fn();
    const play = vi.fn();
    view = await renderStrict(bar('running', { onStop: stop }));
    clock += 1000;
    await pointerClick(view, 'Завершить игру');
    expect(stop).toHaveBeenCalledTimes(1);
    // The game ended at once; the second click, made 450 ms after the first, is handled 900 ms
    // after it by a page that was busy.
    const first = clock;
    clock += 10;
    await view.rerender(bar('exited', { onPlay: play }));
    clock = first + 900;
    await pointerClick(view, 'Играть', first + 450);
    expect(play).not.toHaveBeenCalled();
    clock += 1000;
    await pointerClick(view, 'Играть');
    expect(play).toHaveBeenCalledTimes(1);
  });

  it('a button that was there all along takes the first press, and the keyboard is never held', async () => {
    const play = vi.fn();
    view = await renderStrict(bar('idle', { onPlay: play }));
    await pointerClick(view, 'Играть');
    expect(play).toHaveBeenCalledTimes(1);

    const stop = vi.fn();
    clock += 1000;
    await view.rerender(bar('running', { onStop: stop }));
    const button = [...view.container.querySelectorAll('button')].find((b) => b.textContent?.includes('Завершить игру'));
    await act(async () => {
      button!.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 0 }));
    });
    expect(stop).toHaveBeenCalledTimes(1);
  });
});

describe('LaunchBar: why a launch stopped', () => {
  it.each<[string, string, string, string | null]>([
    ['a failed launch keeps its reason', 'failed', 'Обязательный VarnJoinProof mod не подключился к локальному launch transport.', 'Обязательный VarnJoinProof mod не подключился к локальному launch transport.'],
    ['a cancelled launch says so', 'cancelled', 'Операция остановлена.', 'Операция остановлена.'],
    ['a finished game shows the note', 'exited', 'Minecraft завершён.', null],
    ['a failure without a message shows the note', 'failed', '', null],
  ])('%s', async (_name, state, message, shown) => {
    view = await renderStrict(bar(state, {}, message));
    const status = view.container.querySelector('.launchbar-status');
    if (shown === null) {
      expect(status?.querySelector('[role=status]')).toBeNull();
      expect(status?.textContent).toContain('Файлы будут проверены перед запуском');
    } else {
      expect(status?.querySelector('[role=status]')?.textContent).toBe(shown);
    }
  });

  it('the reason goes when the next operation starts', async () => {
    view = await renderStrict(bar('failed', {}, 'Не удалось проверить файлы.'));
    await view.rerender(bar('checking'));
    expect(view.container.textContent).not.toContain('Не удалось проверить файлы.');
  });
});
