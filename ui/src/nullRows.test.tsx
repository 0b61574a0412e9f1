// @vitest-environment jsdom
// A reply row the page cannot show (null, here) is left out, and every page still shows the rest.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { LauncherApp } from './LauncherApp';
import { INTERNAL_ERROR_TEXT } from './native/commands';
import { installNativeShell, ok } from './native/testing/fakeShell';
import type { FakeShell } from './native/testing/fakeShell';
import { STEVE, nativeStatus } from './testing/fixtures';
import { renderStrict } from './testing/render';
import type { Rendered } from './testing/render';

const P1 = '6b8f2d40-0000-4000-8000-000000000001';
const P2 = '6b8f2d40-0000-4000-8000-000000000002';

const NATIVE_STATUS = nativeStatus({ configured: true });

const news = (id: string, title: string) => ({ id, title, summary: `${title}: кратко`, published_at: '2026-12-01T10:00:00Z', pinned: false });
const product = (id: string, name: string) => ({ id, kind: 'balance', name, price_minor: 9900, currency: 'RUB', grant_balance: 100 });
const order = (id: string, name: string) => ({ id, product: name, created_at: '2026-12-01T10:00:00Z', total_minor: 9900, currency: 'RUB', status: 'paid' });

// A null at the head, in the middle and at the end of every list the three pages show.
const REPLIES: Record<string, unknown> = {
  servers: { items: [null, { id: 's1', name: 'Долина', status: 'online' }, null] },
  news: { items: [null, news('n1', 'Сезон'), null, news('n2', 'Турнир'), null] },
  store: { enabled: true, checkout_available: true, providers: [null, { id: 'yookassa', title: 'Карта' }], items: [null, product(P1, 'Монеты'), null, product(P2, 'Сундук'), null] },
  orders: { items: [null, order('o1', 'Монеты'), null, order('o2', 'Сундук'), null] },
  config: { store_enabled: true },
};

let shell: FakeShell | undefined;
let rendered: Rendered | undefined;

afterEach(async () => {
  expect(shell?.faults ?? []).toEqual([]);
  shell = undefined;
  await rendered?.unmount();
  rendered = undefined;
  vi.unstubAllGlobals();
  localStorage.clear();
});

async function start(): Promise<HTMLElement> {
  shell = installNativeShell((command, args) => {
    if (command === 'native_status') return ok(NATIVE_STATUS);
    if (command === 'restore_session') return ok(STEVE);
    if (command === 'list_servers') return ok(REPLIES.servers);
    if (command === 'api_get') return ok(REPLIES[(args as { resource: string }).resource] ?? { items: [] });
    return ok(null);
  });
  rendered = await renderStrict(<LauncherApp />);
  return rendered.container;
}

async function open(page: HTMLElement, label: string): Promise<void> {
  const tab = [...page.querySelectorAll<HTMLButtonElement>('.nav-item')].find((item) => item.textContent?.includes(label));
  await act(async () => tab!.click());
}

const texts = (page: HTMLElement, selector: string) => [...page.querySelectorAll(selector)].map((element) => element.textContent);

describe('a null row in a list', () => {
  it('leaves the other news on the home and news pages, the products and the orders in the store', async () => {
    const page = await start();
    const failed = () => page.querySelector('.page-failure')?.textContent ?? null;

    expect(failed()).toBeNull();
    expect(texts(page, '.news-card h3')).toEqual(['Сезон', 'Турнир']);
    expect(page.querySelector('.launchbar-info')?.textContent).toContain('Долина');

    await open(page, 'Новости');
    expect(failed()).toBeNull();
    expect(texts(page, '.news-card h3')).toEqual(['Сезон', 'Турнир']);

    await open(page, 'Магазин');
    expect(failed()).toBeNull();
    expect(texts(page, '.product h3')).toEqual(['Монеты', 'Сундук']);
    expect(texts(page, '.order strong')).toEqual(['Монеты', 'Сундук']);
    expect(page.textContent).not.toContain(INTERNAL_ERROR_TEXT);
  });
});
