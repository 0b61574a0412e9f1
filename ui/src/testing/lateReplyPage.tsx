// The whole launcher over the contract-checking fake shell, for the tests of answers that land
// after the page moved on: each command keyed as `api_get:<resource>` / `api_action:<action>`
// answers as the flow says, and answers can be held until the flow lets them go.
import { act } from 'react';
import { expect, vi } from 'vitest';
import { LauncherApp } from '../LauncherApp';
import { installNativeShell, ok } from '../native/testing/fakeShell';
import type { FakeShell } from '../native/testing/fakeShell';
import { nativeStatus } from './fixtures';
import { renderStrict } from './render';
import type { Rendered } from './render';

export const MIRA = { id: 'a0d1e2f3-0000-4000-8000-000000000002', username: 'mira', rank: 'Игрок', balance: 0 };
export const ALEX = '5f8e3b1a-2c4d-4e6f-8a9b-0c1d2e3f4a01';

export type Reply = (args: { resource?: string; action?: string; payload?: Record<string, unknown> }) => unknown;

/** Answers that wait until the test lets them go, each with the answer it is given then. */
export function held() {
  const waiting: ((reply: unknown) => void)[] = [];
  return {
    reply: () => new Promise((resolve) => waiting.push(resolve)),
    count: () => waiting.length,
    releaseAll: (reply: unknown) => waiting.splice(0).forEach((resolve) => resolve(reply)),
  };
}
export const never = () => new Promise(() => undefined);

let shell: FakeShell | undefined;
let rendered: Rendered | undefined;

/** The page as `user()` finds it at start-up (signed in, or not when it gives null). */
export async function openPage(user: () => unknown, replies: Record<string, Reply>) {
  const status = nativeStatus();
  shell = installNativeShell((command, args) => {
    const a = args as { resource?: string; action?: string };
    const key = command === 'api_get' ? `api_get:${a.resource}` : command === 'api_action' ? `api_action:${a.action}` : command;
    if (replies[key]) return replies[key]!(args as never);
    if (command === 'native_status') return ok(status);
    if (command === 'restore_session') return ok(user());
    if (command === 'list_servers') return ok({ items: [{ id: 's1', name: 'Долина', status: 'online' }] });
    if (command === 'api_get') return ok(a.resource === 'config' ? { store_enabled: true } : { items: [] });
    return ok(null);
  });
  rendered = await renderStrict(<LauncherApp />);
  return { shell, page: rendered.container };
}

/** The fake shell of the page open now, for events a flow sends it. */
export function pageShell(): FakeShell {
  if (!shell) throw new Error('no page is open');
  return shell;
}

/** For each test's afterEach: the page unmounted, the clock real again, and no contract fault seen. */
export async function closePage() {
  const faults = shell?.faults ?? [];
  shell = undefined;
  await rendered?.unmount();
  rendered = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
  expect(faults).toEqual([]);
}

export const nav = (page: HTMLElement, n: number) =>
  act(async () => (page.querySelector(`.nav-item:nth-child(${n})`) as HTMLButtonElement).click());
export const refreshButton = (page: HTMLElement) => page.querySelector<HTMLButtonElement>('button[title="Обновить"]')!;
