// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { OperationSnapshot, PageServer, User } from '../native/types';
import { renderStrict } from '../testing/render';
import type { Rendered } from '../testing/render';
import { LaunchBar } from './LaunchBar';

const user = { id: 'u1', username: 'Steve' } as User;
const server = { id: 's1', name: 'Выживание', status: 'online' } as PageServer;
const idle = { play: false, repair: false, cancel: false, stop: false };

// The page's clock; the engine stamps input events on a clock of its own, seconds ahead of it.
let clock = 10_000;
vi.spyOn(performance, 'now').mockImplementation(() => clock);

type Handlers = { onPlay?: () => void; onStop?: () => void; onCancel?: () => void; onRepair?: () => void };

function bar(state: string, handlers: Handlers = {}, message = '', pending = idle, more: { code?: string; user?: User | null } = {}) {
  const snapshot: OperationSnapshot = { state, completedBytes: 0, totalBytes: 0, message, code: more.code ?? null };
  return (
    <LaunchBar
      snapshot={snapshot}
      user={more.user === undefined ? user : more.user}
      server={server}
      configured
      playBlocked={state === 'running' || state === 'checking'}
      pending={pending}
      onPlay={handlers.onPlay ?? (() => undefined)}
      onRepair={handlers.onRepair ?? (() => undefined)}
      onCancel={handlers.onCancel ?? (() => undefined)}
      onStop={handlers.onStop ?? (() => undefined)}
    />
  );
}

// A click as the engine hands it over: the desktop's click count (0 for a key or a script's
// click), and an event time on the engine's clock, `ahead` ms past the page's.
async function clickOn(view: Rendered, label: string, detail: number, ahead = 0) {
  const button = [...view.container.querySelectorAll('button')].find((b) => b.textContent?.includes(label) || b.title === label);
  expect(button, label).toBeDefined();
  const event = new MouseEvent('click', { bubbles: true, detail });
  Object.defineProperty(event, 'timeStamp', { value: clock + ahead });
  await act(async () => {
    button!.dispatchEvent(event);
  });
}

let view: Rendered | undefined;
afterEach(async () => {
  await view?.unmount();
  view = undefined;
});

const REPAIR = 'Проверить и восстановить файлы';

interface HandOverCase {
  /** The bar before the change; a single click on `first` there, when given, starts the series. */
  from: string;
  first?: string;
  /** The bar after the change; `fromPending` and `toPending` say which of its buttons were held. */
  to: string;
  fromPending?: Partial<typeof idle>;
  /** The press after the change: where, its click count, and how long after the change it is handled. */
  press: string;
  detail: number;
  late: number;
  /** How far the event's time is ahead of the page's clock. */
  ahead: number;
  handler: keyof Handlers;
  counts: boolean;
}

describe('LaunchBar: a double-click is one intent, a single press always counts', () => {
  it.each<[string, HandOverCase]>([
    ['the second click on "Отменить" that replaced "Играть"', { from: 'idle', first: 'Играть', to: 'checking', press: 'Отменить', detail: 2, late: 60, ahead: 4200, handler: 'onCancel', counts: false }],
    ['the second click on "Отменить", handled 900 ms late by a busy page', { from: 'idle', first: 'Играть', to: 'checking', press: 'Отменить', detail: 2, late: 900, ahead: 1500, handler: 'onCancel', counts: false }],
    ['the second click on "Играть" that replaced "Завершить игру", handled 900 ms late', { from: 'running', first: 'Завершить игру', to: 'exited', press: 'Играть', detail: 2, late: 900, ahead: 4200, handler: 'onPlay', counts: false }],
    ['the third click of a triple-click on the new button', { from: 'running', first: 'Завершить игру', to: 'exited', press: 'Играть', detail: 3, late: 300, ahead: 0, handler: 'onPlay', counts: false }],
    ['the second click on the same button, nothing changed', { from: 'idle', first: 'Играть', to: 'idle', press: 'Играть', detail: 2, late: 200, ahead: 4200, handler: 'onPlay', counts: true }],
    ['the second click whose first landed on the disabled button it became', { from: 'failed', to: 'failed', fromPending: { repair: true }, press: REPAIR, detail: 2, late: 10, ahead: 0, handler: 'onRepair', counts: false }],
    ['a single click on "Играть" the moment it replaced "Завершить игру"', { from: 'running', to: 'exited', press: 'Играть', detail: 1, late: 10, ahead: 4200, handler: 'onPlay', counts: true }],
    ['a single click on "Отменить" the moment it replaced "Играть"', { from: 'idle', first: 'Играть', to: 'checking', press: 'Отменить', detail: 1, late: 0, ahead: 1500, handler: 'onCancel', counts: true }],
    ['a single click on the repair button the moment it is back after a failure', { from: 'checking', to: 'failed', press: REPAIR, detail: 1, late: 0, ahead: 4200, handler: 'onRepair', counts: true }],
    ['a single click on the repair button the moment it is enabled', { from: 'failed', to: 'failed', fromPending: { repair: true }, press: REPAIR, detail: 1, late: 0, ahead: 4200, handler: 'onRepair', counts: true }],
    ['a single click on "Повторить запуск" the moment a launch failed', { from: 'checking', to: 'failed', press: 'Повторить запуск', detail: 1, late: 5, ahead: -200, handler: 'onPlay', counts: true }],
    ['a key on "Играть" the moment it replaced "Завершить игру"', { from: 'running', first: 'Завершить игру', to: 'exited', press: 'Играть', detail: 0, late: 0, ahead: 4200, handler: 'onPlay', counts: true }],
  ])('%s', async (_name, c) => {
    const pressed = vi.fn();
    view = await renderStrict(bar(c.from, {}, '', { ...idle, ...c.fromPending }));
    clock += 1000;
    if (c.first) await clickOn(view, c.first, 1, c.ahead);
    clock += 10;
    await view.rerender(bar(c.to, { [c.handler]: pressed }));
    clock += c.late;
    await clickOn(view, c.press, c.detail, c.ahead);
    expect(pressed).toHaveBeenCalledTimes(c.counts ? 1 : 0);
  });

  it('after a dropped second click the next single click counts, however soon', async () => {
    const cancel = vi.fn();
    view = await renderStrict(bar('idle'));
    await clickOn(view, 'Играть', 1, 4200);
    await view.rerender(bar('checking', { onCancel: cancel }));
    await clickOn(view, 'Отменить', 2, 4200);
    expect(cancel).not.toHaveBeenCalled();
    clock += 20;
    await clickOn(view, 'Отменить', 1, 4200);
    expect(cancel).toHaveBeenCalledTimes(1);
  });
});

describe('LaunchBar: a key held down is one press', () => {
  // Enter on the focused button as the engine hands it over: the key, then the click it makes
  // there (count 0). Held down, the desktop repeats the key on whatever has the focus by then.
  async function enter(repeat: boolean) {
    const target = document.activeElement as HTMLElement;
    await act(async () => {
      target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', repeat, bubbles: true }));
      target.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 0 }));
    });
    return target.textContent?.trim();
  }

  it.each<[string, string, string, string, string, string]>([
    ['Enter held on "Играть" does not cancel the launch it started', 'idle', 'Играть', 'checking', 'Отменить', 'cancel'],
    ['Enter held on "Завершить игру" does not start the game again', 'running', 'Завершить игру', 'exited', 'Играть', 'play'],
  ])('%s; the next press of the key does', async (_name, from, first, to, next, nextAction) => {
    const done: string[] = [];
    const handlers: Handlers = { onPlay: () => done.push('play'), onCancel: () => done.push('cancel'), onStop: () => done.push('stop') };
    view = await renderStrict(bar(from, handlers));
    const pressed = [...view.container.querySelectorAll('button')].find((b) => b.textContent?.includes(first))!;
    await act(async () => pressed.focus());
    expect(await enter(false)).toBe(first);
    const firstAction = [...done];
    expect(firstAction).toHaveLength(1);
    // The operation moves on while the key is still down: the next button takes the spot and the focus.
    await view.rerender(bar(to, handlers));
    for (let i = 0; i < 3; i++) expect(await enter(true)).toBe(next);
    expect(done).toEqual(firstAction);
    await act(async () => {
      document.activeElement!.dispatchEvent(new KeyboardEvent('keyup', { key: 'Enter', bubbles: true }));
    });
    expect(await enter(false)).toBe(next);
    expect(done).toEqual([...firstAction, nextAction]);
  });
});

describe('LaunchBar: why a launch stopped', () => {
  it.each<[string, string, string, string | undefined, string | null]>([
    ['a failed launch keeps its reason', 'failed', 'Обязательный VarnJoinProof mod не подключился к локальному launch transport.', 'JOIN_PROOF_MISSING', 'Обязательный VarnJoinProof mod не подключился к локальному launch transport.'],
    ['a cancelled launch says so', 'cancelled', 'Операция остановлена.', undefined, 'Операция остановлена.'],
    ['a lost connection reads as the error line words its code', 'failed', 'Не удалось выполнить запрос с проверкой TLS.', 'NETWORK_ERROR', 'Не удалось подключиться. Повторите попытку позже.'],
    ['a refused signature reads in the page\'s words without a native message', 'failed', '', 'MANIFEST_SIGNATURE_INVALID', 'Подпись сборки не прошла проверку. Запуск остановлен.'],
    ['a finished game shows the note', 'exited', 'Minecraft завершён.', undefined, null],
    ['a failure without a message shows the note', 'failed', '', undefined, null],
  ])('%s', async (_name, state, message, code, shown) => {
    view = await renderStrict(bar(state, {}, message, idle, { code }));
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

  it('the reason goes when the account changes, stays gone through a refresh, and the next failure shows again', async () => {
    const AUTH = 'Войдите в аккаунт, чтобы продолжить.';
    const reason = () => view!.container.querySelector('.launchbar-status [role=status]')?.textContent ?? null;
    const steve = { id: 'u2', username: 'steve' } as User;
    view = await renderStrict(bar('failed', {}, 'Войдите в аккаунт проекта.', idle, { code: 'AUTH_REQUIRED', user: null }));
    expect(reason()).toBe(AUTH);
    await view.rerender(bar('failed', {}, 'Войдите в аккаунт проекта.', idle, { code: 'AUTH_REQUIRED' }));
    expect(reason()).toBeNull();
    // A refresh hands the bar a new copy of the same snapshot.
    await view.rerender(bar('failed', {}, 'Войдите в аккаунт проекта.', idle, { code: 'AUTH_REQUIRED' }));
    expect(reason()).toBeNull();
    await view.rerender(bar('checking'));
    await view.rerender(bar('failed', {}, 'Войдите в аккаунт проекта.', idle, { code: 'AUTH_REQUIRED' }));
    expect(reason()).toBe(AUTH);
    await view.rerender(bar('failed', {}, 'Войдите в аккаунт проекта.', idle, { code: 'AUTH_REQUIRED', user: steve }));
    expect(reason()).toBeNull();
  });
});

describe('LaunchBar: the keyboard stays in the bar', () => {
  const focused = () => (document.activeElement as HTMLElement | null)?.textContent?.trim() || (document.activeElement as HTMLElement | null)?.title || document.activeElement?.tagName;

  it('the button that takes the focused one\'s place takes the focus, through a wait while it is disabled', async () => {
    view = await renderStrict(bar('idle'));
    const play = [...view.container.querySelectorAll('button')].find((b) => b.textContent?.includes('Играть'))!;
    await act(async () => play.focus());
    const steps: [string, string, Partial<typeof idle>?][] = [
      ['downloading', 'Пауза'],
      ['cancelled', 'Продолжить'],
      // Pressed: "Продолжить" waits for its reply, disabled; the focus goes on with the next button.
      ['cancelled', 'Продолжить', { play: true }],
      ['checking', 'Отменить'],
      ['running', 'Завершить игру'],
      ['exited', 'Играть'],
    ];
    const seen: string[] = [];
    for (const [state, , pending] of steps) {
      await view.rerender(bar(state, {}, '', { ...idle, ...pending }));
      const active = document.activeElement as HTMLButtonElement;
      seen.push(view.container.contains(active) && !active.disabled ? focused()! : `${focused()} (nowhere to type)`);
    }
    expect(seen).toEqual(['Пауза', 'Продолжить', 'Продолжить (nowhere to type)', 'Отменить', 'Завершить игру', 'Играть']);
  });

  it('leaves the focus where the player moved it', async () => {
    const elsewhere = document.createElement('button');
    elsewhere.textContent = 'Другое';
    document.body.append(elsewhere);
    try {
      view = await renderStrict(bar('idle'));
      const play = [...view.container.querySelectorAll('button')].find((b) => b.textContent?.includes('Играть'))!;
      await act(async () => play.focus());
      await act(async () => elsewhere.focus());
      await view.rerender(bar('checking'));
      expect(document.activeElement).toBe(elsewhere);
    } finally {
      elsewhere.remove();
    }
  });
});
