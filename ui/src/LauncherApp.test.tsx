// @vitest-environment jsdom
import { act, useEffect } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { LauncherApp } from './LauncherApp';
import { readContract } from '../e2e/nativeRecords.mjs';
import { PageBoundary } from './frame/PageBoundary';
import { GENERIC_REFUSAL_TEXT, INTERNAL_ERROR_TEXT } from './native/commands';
import { installNativeShell as installShell, ok, refused } from './native/testing/fakeShell';
import type { FakeShell, Responder } from './native/testing/fakeShell';
import { renderStrict } from './testing/render';
import type { Rendered } from './testing/render';

// Ids as the launcher checks them: every id it names a resource by is a UUID.
const U1 = 'a0d1e2f3-0000-4000-8000-000000000001';
const U2 = 'a0d1e2f3-0000-4000-8000-000000000002';
const ALEX = '5f8e3b1a-2c4d-4e6f-8a9b-0c1d2e3f4a01';
const REQ1 = '7a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c01';
const REQ2 = '7a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c02';
const GRIEF = '3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e01';
const D1 = '9d3a0c61-0000-4000-8000-000000000001';
const D2 = '9d3a0c61-0000-4000-8000-000000000002';
const D3 = '9d3a0c61-0000-4000-8000-000000000003';
const P1 = '6b8f2d40-0000-4000-8000-000000000001';
const P2 = '6b8f2d40-0000-4000-8000-000000000002';
const REPORT1 = '5d0c1e5a-0000-4000-8000-000000000001';
const REPORT2 = '5d0c1e5a-0000-4000-8000-000000000002';

const NATIVE_STATUS = {
  platform: 'linux',
  configured: false,
  api: true,
  capabilities: ['project_auth', 'dpapi'],
  launch: { state: 'idle', completedBytes: 0, totalBytes: 0, bytesPerSecond: 0, etaSeconds: null, message: 'Выберите сервер после входа в аккаунт.', code: null, processId: null },
  physicalMemoryMb: 16384,
  downloadConcurrencyMax: 4,
  version: '0.1.1',
};

let shellInUse: FakeShell | undefined;
// Every flow runs against the launcher's checks, and no reply of a shape it never sends may pass.
const installNativeShell = (respond?: Responder) => (shellInUse = installShell(respond));
let rendered: Rendered | undefined;


afterEach(async () => {
  const faults = shellInUse?.faults ?? [];
  shellInUse = undefined;
  expect(faults).toEqual([]);
  await rendered?.unmount();
  rendered = undefined;
  vi.unstubAllGlobals();
});

async function mount(): Promise<HTMLElement> {
  rendered = await renderStrict(<LauncherApp />);
  return rendered.container;
}

function button(page: HTMLElement, name: string): HTMLButtonElement {
  const found = page.querySelector<HTMLButtonElement>(`button[aria-label="${name}"]`);
  if (!found) throw new Error(`no button ${name}`);
  return found;
}

describe('LauncherApp', () => {
  it('starts with the status, then the session, then servers, news and configuration, and follows the state event', async () => {
    const shell = installNativeShell((command, args) => {
      if (command === 'native_status') return ok({ ...NATIVE_STATUS, configured: true });
      if (command === 'restore_session') return ok({ id: U1, username: 'steve', rank: 'Игрок' });
      if (command === 'list_servers') return ok({ items: [{ id: 's1', name: 'Долина', status: 'online', mode: 'Выживание', minecraft_version: '1.21.1' }] });
      if (command === 'api_get') return ok((args as { resource: string }).resource === 'news' ? { items: [] } : {});
      return ok(null);
    });
    const page = await mount();

    const order = shell.calls.map((call) => (call.command === 'api_get' ? `api_get:${(call.args as { resource: string }).resource}` : call.command));
    // Strict mode runs the start-up twice, so only the order of first calls is fixed.
    const at = (name: string) => order.indexOf(name);
    expect(at('native_status')).toBe(0);
    expect(at('restore_session')).toBeGreaterThan(at('native_status'));
    for (const load of ['list_servers', 'api_get:news', 'api_get:config']) expect(at(load)).toBeGreaterThan(at('restore_session'));
    expect(page.querySelector('.connection')?.textContent).toBe('Подключено');
    expect(page.querySelector('.launchbar-info')?.textContent).toContain('Долина');
    expect(page.querySelector('.account')?.getAttribute('aria-label')).toBe('Настройки аккаунта');

    await act(async () => {
      shell.emit('launcher://state', { ...NATIVE_STATUS.launch, state: 'downloading', message: '', completedBytes: 100 * 1048576, totalBytes: 200 * 1048576, bytesPerSecond: 5 * 1048576, etaSeconds: 19.2 });
    });
    const status = page.querySelector('.launchbar-status')!;
    expect(status.textContent).toContain('Загрузка сборки');
    expect(status.textContent).toContain('50%');
    expect(status.textContent).toContain('100.0 МБ / 200.0 МБ • 5.0 МБ/с • ~20 сек.');
    expect(page.querySelector('.launchbar .secondary')?.textContent).toBe('Пауза');
  });

  // How a refresh reads its failures: which end signed out, which show, which fall back.
  const refreshCases: [string, Record<string, unknown>, { error: string | null; signedIn: boolean; offline: boolean; servers: number }][] = [
    ['a restore refused with ACCESS_DENIED signs out quietly', { restore_session: { code: 'ACCESS_DENIED', message: 'нет' } }, { error: null, signedIn: false, offline: false, servers: 1 }],
    ['a restore refused with NETWORK_ERROR shows the page text and the loads still run', { restore_session: { code: 'NETWORK_ERROR', message: 'raw' } }, { error: 'Не удалось подключиться. Повторите попытку позже.', signedIn: false, offline: false, servers: 1 }],
    ['a load timing out shows the snapshot offline', { list_servers: { code: 'NETWORK_TIMEOUT', message: 'timeout' } }, { error: null, signedIn: true, offline: true, servers: 2 }],
    ['a rate-limited load shows its message and keeps the lists', { list_servers: { code: 'RATE_LIMITED', message: 'Слишком много запросов.' } }, { error: 'Слишком много запросов.', signedIn: true, offline: false, servers: 0 }],
  ];

  it.each(refreshCases)('%s', async (_name, refusals, expected) => {
    localStorage.setItem('varnolet.offline.v1', JSON.stringify({ servers: [{ id: 'o1', name: 'Старый', status: 'online' }, { id: 'o2', name: 'Второй', status: 'online' }], news: [], at: 1 }));
    const shell = installNativeShell((command, args) => {
      if (refusals[command]) return refused(refusals[command]);
      if (command === 'native_status') return ok(NATIVE_STATUS);
      if (command === 'restore_session') return ok({ id: U1, username: 'steve' });
      if (command === 'list_servers') return ok({ items: [{ id: 's1', name: 'Долина', status: 'online' }] });
      if (command === 'api_get') return ok((args as { resource: string }).resource === 'config' ? {} : { items: [] });
      return ok(null);
    });
    const page = await mount();
    try {
      expect(page.querySelector('.content [role="alert"]')?.textContent ?? null).toBe(expected.error);
      expect(page.querySelector('.account')?.getAttribute('aria-label')).toBe(expected.signedIn ? 'Настройки аккаунта' : 'Войти в аккаунт');
      expect(page.querySelector('.remote-banner.warn') !== null).toBe(expected.offline);
      expect(shell.calls.some((call) => call.command === 'list_servers')).toBe(true);
      await act(async () => (page.querySelector('.nav-item:nth-child(2)') as HTMLButtonElement).click());
      expect(page.querySelectorAll('.server-card')).toHaveLength(expected.servers);
      if (expected.offline) expect(page.querySelector('.server-card')?.textContent).toContain('Недоступен');
    } finally {
      localStorage.clear();
    }
  });

  it('shows the update, outdated, maintenance and announcement banners from the status and configuration', async () => {
    const shell = installNativeShell((command, args) => {
      if (command === 'native_status') return ok(NATIVE_STATUS);
      if (command === 'check_update') return ok({ version: '0.2.0', channel: 'stable', size: 52428800 });
      if (command === 'restore_session') return ok(null);
      if (command === 'list_servers') return ok({ items: [] });
      if (command === 'api_get' && (args as { resource: string }).resource === 'config') {
        return ok({ minimum_launcher_version: '0.2.0', maintenance: true, maintenance_message: '', announcement: 'Турнир <b>в субботу</b>' });
      }
      return ok({ items: [] });
    });
    const page = await mount();
    const banners = [...page.querySelectorAll('.remote-banner')].map((b) => [b.className, b.getAttribute('role'), b.textContent]);
    expect(banners).toEqual([
      ['remote-banner', 'status', 'Доступна версия лаунчера 0.2.0 (50.0 МБ). Файл проверяется по подписи проекта и подписи издателя.Обновить'],
      ['remote-banner danger', 'alert', 'Эта версия лаунчера (0.1.1) устарела. Для игры нужна версия 0.2.0 или новее.'],
      ['remote-banner warn', 'status', 'Идут технические работы. Вход на серверы временно закрыт.'],
      ['remote-banner', 'status', 'Турнир <b>в субботу</b>'],
    ]);
    expect(shell.calls.find((call) => call.command === 'check_update')?.args).toEqual({ channel: 'stable' });

    const install = page.querySelector<HTMLButtonElement>('.remote-banner .primary')!;
    await act(async () => shell.emit('launcher://state', { ...NATIVE_STATUS.launch, state: 'checking' }));
    expect(install.disabled).toBe(true);
    await act(async () => shell.emit('launcher://state', { ...NATIVE_STATUS.launch, state: 'idle' }));
    await act(async () => install.click());
    expect(shell.calls.filter((call) => call.command === 'install_update').map((call) => call.args)).toEqual([{ channel: 'stable' }]);
  });

  it('hides the notice 6 s after it first appeared, even when the same text comes again', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    try {
      const shell = installNativeShell((command, args) => {
        if (command === 'native_status') return ok(NATIVE_STATUS);
        if (command === 'restore_session') return ok({ id: U1, username: 'steve' });
        if (command === 'list_servers') return ok({ items: [] });
        return ok((args as { resource?: string }).resource === 'config' ? {} : { items: [] });
      });
      const page = await mount();
      const toast = () => page.querySelector('.toast')?.textContent ?? null;
      await act(async () => shell.emit('launcher://realtime', { type: 'friend_request' }));
      expect(toast()).toBe('Новый запрос в друзья');
      await act(async () => vi.advanceTimersByTime(4000));
      await act(async () => shell.emit('launcher://realtime', { type: 'friend_request' }));
      await act(async () => vi.advanceTimersByTime(2001));
      expect(toast()).toBeNull();
      expect(page.querySelector('.bell')?.getAttribute('aria-label')).toBe('Уведомления: 2 новых');
      await act(async () => shell.emit('launcher://realtime', { type: 'friend_accepted' }));
      await act(async () => vi.advanceTimersByTime(5999));
      expect(toast()).toBe('Запрос в друзья принят');
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows a refused status in the error line as text', async () => {
    installNativeShell(() => refused({ code: 'IPC_ORIGIN_FORBIDDEN', message: '<b>Native commands</b> запрещены', recoverable: false }));
    const page = await mount();
    const alert = page.querySelector('[role="alert"]');
    expect(alert?.textContent).toBe('<b>Native commands</b> запрещены');
    expect(alert?.querySelector('b')).toBeNull();
  });

  it('sends the window buttons and the drag region to the window handler', async () => {
    const shell = installNativeShell((command) => (command === 'native_status' ? ok(NATIVE_STATUS) : ok(null)));
    const page = await mount();

    await act(async () => {
      button(page, 'Свернуть').click();
      button(page, 'Развернуть').click();
      page.querySelector('.version')!.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button: 0 }));
      button(page, 'Закрыть').dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button: 0 }));
      page.querySelector('.titlebar')!.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button: 2 }));
    });
    expect(shell.windowCalls).toEqual(['minimize', 'toggle_maximize', 'start_dragging']);

    // Moving the window is no action: it keeps the error line, and a refused drag adds nothing.
    shell.windowReply = refused({ code: 'WINDOW_BUSY', message: 'Окно занято.' });
    await act(async () => button(page, 'Свернуть').click());
    expect(page.querySelector('[role="alert"]')?.textContent).toBe('Окно занято.');
    shell.windowReply = ok(null);
    await act(async () => page.querySelector('.version')!.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button: 0 })));
    expect(shell.windowCalls.at(-1)).toBe('start_dragging');
    expect(page.querySelector('[role="alert"]')?.textContent).toBe('Окно занято.');
    shell.windowReply = refused({ code: 'WINDOW_GONE', message: 'Окна нет.' });
    await act(async () => page.querySelector('.version')!.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true, button: 0 })));
    expect(page.querySelector('[role="alert"]')?.textContent).toBe('Окно занято.');

    shell.windowReply = refused('not allowed');
    await act(async () => button(page, 'Закрыть').click());
    expect(shell.windowCalls.at(-1)).toBe('close');
    expect(page.querySelector('[role="alert"]')?.textContent).toBe(GENERIC_REFUSAL_TEXT);
  });

  it('outside the launcher shows the preview note, disables the window buttons and calls nothing', async () => {
    const page = await mount();
    expect(page.textContent).toContain('Ожидает подключения');
    expect(page.textContent).toContain('Просмотр интерфейса • подключение доступно в приложении');
    expect(button(page, 'Закрыть').disabled).toBe(true);
    expect(page.querySelector('[role="alert"]')).toBeNull();
  });

  describe('crash reports and the skin', () => {
    const USER = { id: U1, username: 'steve', rank: 'Игрок' };
    const preview = (id: string) => ({ id, buildId: 'b', exitCode: 0, createdAt: 1767225600, report: `отчёт ${id}\n<b>не разметка</b>` });
    const signedIn = (replies: Record<string, () => unknown>) =>
      installNativeShell((command) => {
        if (replies[command]) return replies[command]!();
        if (command === 'native_status') return ok(NATIVE_STATUS);
        if (command === 'restore_session') return ok(USER);
        if (command === 'list_servers') return ok({ items: [] });
        return ok(null);
      });
    const crashed = { ...NATIVE_STATUS.launch, state: 'crashed' };
    const idle = NATIVE_STATUS.launch;
    const dialog = (page: HTMLElement) => page.querySelector('dialog.crash-dialog');
    const named = (page: HTMLElement, text: string) => [...page.querySelectorAll<HTMLButtonElement>('dialog.crash-dialog button')].find((b) => b.textContent === text)!;

    it('shows a crash once per id, lets it be sent only after it was read, and sends it once', async () => {
      let id = REPORT1;
      let release: (() => void) | undefined;
      const shell = signedIn({
        crash_preview: () => ok(preview(id)),
        send_crash_report: () => new Promise((resolve) => (release = () => resolve(ok(null)))),
      });
      const page = await mount();
      await act(async () => shell.emit('launcher://state', crashed));
      expect(dialog(page)?.querySelector('h2')?.textContent).toBe('Игра неожиданно завершилась');
      expect(dialog(page)?.textContent).toContain(`Код завершения: 0 · ${new Date(1767225600000).toLocaleString('ru-RU')}`);
      const consent = dialog(page)!.querySelector<HTMLInputElement>('.crash-consent input')!;
      expect(consent.disabled).toBe(true);
      expect(named(page, 'Отправить отчёт').disabled).toBe(true);

      await act(async () => named(page, 'Посмотреть диагностику').click());
      expect(dialog(page)?.querySelector('.crash-output')?.textContent).toBe(`отчёт ${REPORT1}\n<b>не разметка</b>`);
      await act(async () => named(page, 'Скрыть диагностику').click());
      expect(dialog(page)?.querySelector('.crash-output')).toBeNull();
      await act(async () => consent.click());
      const form = dialog(page)!.querySelector('form')!;
      await act(async () => {
        form.requestSubmit();
        form.requestSubmit();
      });
      expect(named(page, 'Отправляем…').disabled).toBe(true);
      await act(async () => release!());
      expect(shell.calls.filter((c) => c.command === 'send_crash_report').map((c) => c.args)).toEqual([{ request: { reportId: REPORT1, consent: true } }]);
      expect(dialog(page)).toBeNull();
      expect(page.querySelector('.toast')?.textContent).toBe('Отчёт отправлен. Спасибо за помощь!');

      // The same report again: not shown twice. A new one: a fresh dialog, consent cleared.
      await act(async () => shell.emit('launcher://state', idle));
      await act(async () => shell.emit('launcher://state', crashed));
      expect(shell.calls.filter((c) => c.command === 'crash_preview')).toHaveLength(2);
      expect(dialog(page)).toBeNull();
      id = REPORT2;
      await act(async () => shell.emit('launcher://state', idle));
      await act(async () => shell.emit('launcher://state', crashed));
      expect(dialog(page)?.querySelector<HTMLInputElement>('.crash-consent input')?.checked).toBe(false);
    });

    it('keeps the dialog and the consent when sending fails', async () => {
      const shell = signedIn({
        crash_preview: () => ok(preview(REPORT1)),
        send_crash_report: () => refused({ code: 'CRASH_REPORT_UNAVAILABLE', message: 'Отчёт отсутствует или уже отправлен.' }),
      });
      const page = await mount();
      await act(async () => shell.emit('launcher://state', crashed));
      await act(async () => named(page, 'Посмотреть диагностику').click());
      await act(async () => dialog(page)!.querySelector<HTMLInputElement>('.crash-consent input')!.click());
      await act(async () => dialog(page)!.querySelector('form')!.requestSubmit());
      expect(dialog(page)?.querySelector('[role="alert"]')?.textContent).toBe('Отчёт отсутствует или уже отправлен.');
      expect(dialog(page)?.querySelector<HTMLInputElement>('.crash-consent input')?.checked).toBe(true);
      await act(async () => named(page, 'Закрыть без отправки').click());
      expect(dialog(page)).toBeNull();
    });

    it('asks for no preview while signed out, and shows a failed preview in the error line', async () => {
      let user: unknown = null;
      const shell = signedIn({ restore_session: () => ok(user), crash_preview: () => refused({ code: 'X', message: 'Нет отчёта.' }) });
      const page = await mount();
      await act(async () => shell.emit('launcher://state', crashed));
      expect(shell.calls.some((c) => c.command === 'crash_preview')).toBe(false);
      user = USER;
      await act(async () => page.querySelector<HTMLButtonElement>('button[title="Обновить"]')!.click());
      await act(async () => shell.emit('launcher://state', { ...crashed, message: 'again' }));
      expect(shell.calls.some((c) => c.command === 'crash_preview')).toBe(true);
      expect(dialog(page)).toBeNull();
      expect(page.querySelector('.content [role="alert"]')?.textContent).toBe('Нет отчёта.');
    });

    it('another account signing in closes the previous account\'s crash report', async () => {
      let user: unknown = USER;
      const shell = signedIn({ restore_session: () => ok(user), crash_preview: () => ok(preview(REPORT1)) });
      const page = await mount();
      await act(async () => shell.emit('launcher://state', crashed));
      expect(dialog(page)).not.toBeNull();
      user = { id: U2, username: 'alex' };
      await act(async () => page.querySelector<HTMLButtonElement>('button[title="Обновить"]')!.click());
      expect(dialog(page)).toBeNull();
    });

    it('a skin read for the previous account never becomes the next one\'s head', async () => {
      let user: unknown = USER;
      const late: ((reply: unknown) => void)[] = [];
      signedIn({
        restore_session: () => ok(user),
        get_skin: () => ((user as { id: string } | null)?.id === U1 ? new Promise((resolve) => late.push(resolve)) : ok(null)),
      });
      const page = await mount();
      await act(async () => (page.querySelector('.nav-item:nth-child(7)') as HTMLButtonElement).click());
      // The sidebar's read and the profile panel's read, both waiting.
      expect(late.length).toBeGreaterThanOrEqual(2);
      await act(async () => [...page.querySelectorAll<HTMLButtonElement>('.content button')].find((b) => b.textContent?.trim() === 'Выйти из аккаунта')!.click());
      user = { id: U2, username: 'alex' };
      await act(async () => page.querySelector<HTMLButtonElement>('button[title="Обновить"]')!.click());
      await act(async () => late.forEach((resolve) => resolve(ok({ png_base64: 'iVBORw0KGgo=', model: 'classic' }))));
      expect(page.querySelector('.account .avatar')?.textContent).toBe('AL');
      expect(page.querySelector('canvas.avatar-skin')).toBeNull();
    });

    it('draws the account\'s skin as its avatar and forgets it for another account', async () => {
      let user: unknown = USER;
      signedIn({ restore_session: () => ok(user), get_skin: () => ok((user as { id: string }).id === U1 ? { png_base64: 'iVBORw0KGgo=', model: 'classic' } : null) });
      const page = await mount();
      expect(page.querySelector('.account canvas.avatar.avatar-skin')?.getAttribute('aria-label')).toBe('Голова скина');
      user = { id: U2, username: 'alex' };
      await act(async () => page.querySelector<HTMLButtonElement>('button[title="Обновить"]')!.click());
      expect(page.querySelector('.account canvas')).toBeNull();
      expect(page.querySelector('.account .avatar')?.textContent).toBe('AL');
    });
  });

  describe('the settings page', () => {
    const USER = { id: U1, username: 'steve', rank: 'Игрок', email_verified: true, account_type: 'offline' };
    const DEVICES = {
      items: [
        { id: D1, name: 'Этот ПК', os: 'Linux', last_seen_at: '2026-12-01T10:00:00Z', current: true, trusted: true },
        { id: D2, name: 'Ноутбук', os: 'Windows 11', last_seen_at: '2026-11-01T10:00:00Z', trusted: true },
        { id: D3, name: 'Старый', os: 'Windows 10', last_seen_at: 'никогда', revoked_at: '2026-10-01T00:00:00Z' },
      ],
    };
    const open = async (replies: Record<string, (args: unknown) => unknown> = {}) => {
      const shell = installNativeShell((command, args) => {
        if (replies[command]) return replies[command]!(args);
        if (command === 'native_status') return ok(NATIVE_STATUS);
        if (command === 'restore_session') return ok(USER);
        if (command === 'list_servers') return ok({ items: [] });
        if (command === 'api_get') return ok((args as { resource: string }).resource === 'devices' ? DEVICES : {});
        return ok(null);
      });
      const page = await mount();
      await act(async () => (page.querySelector('.nav-item:nth-child(7)') as HTMLButtonElement).click());
      return { shell, page };
    };
    const pressed = (page: HTMLElement, text: string) => [...page.querySelectorAll<HTMLButtonElement>('.content button')].find((b) => b.textContent?.trim() === text)!;
    const change = async (element: HTMLInputElement | HTMLSelectElement, value: string) => {
      const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(element), 'value')!.set!;
      await act(async () => {
        setter.call(element, value);
        element.dispatchEvent(new Event(element instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
      });
    };

    it('edits the preferences, which the root applies, stores and sends on', async () => {
      localStorage.setItem('varn-preferences', JSON.stringify({ downloadConcurrency: 8 }));
      try {
        const { shell, page } = await open();
        expect(page.querySelector('.page-heading h1')?.textContent).toBe('Как тебе удобно');
        const memory = page.querySelector<HTMLInputElement>('input[aria-label="Оперативная память"]')!;
        expect([memory.min, memory.max, memory.step]).toEqual(['1024', '12288', '1024']);
        const concurrency = page.querySelector<HTMLInputElement>('input[aria-label="Параллельные загрузки"]')!;
        expect([concurrency.max, concurrency.value, concurrency.disabled]).toEqual(['4', '4', false]);
        expect(shell.calls.filter((c) => c.command === 'set_download_settings').at(-1)?.args).toEqual({ request: { concurrency: 4, limitKibPerSecond: 0 } });

        await act(async () => pressed(page, 'Varn Light').click());
        expect(document.documentElement.dataset.theme).toBe('varn-light');
        expect(page.querySelector('.theme-card.selected')?.textContent).toBe('Varn Light');
        await change(memory, '8192');
        expect(page.querySelector('.setting-value')?.textContent).toBe('8 ГБ');
        const [resolution, channel, limit] = [...page.querySelectorAll<HTMLSelectElement>('.content select')];
        await change(resolution!, '1920x1080');
        expect(channel!.disabled).toBe(true);
        expect(channel!.selectedOptions[0]?.textContent).toBe('Stable — стабильный');
        expect([...limit!.options].map((o) => o.textContent)).toEqual(['Без ограничения', '1 МБ/с', '2 МБ/с', '5 МБ/с', '10 МБ/с', '25 МБ/с']);
        await change(limit!, '5120');
        expect(shell.calls.filter((c) => c.command === 'set_download_settings').at(-1)?.args).toEqual({ request: { concurrency: 4, limitKibPerSecond: 5120 } });
        const stored = JSON.parse(localStorage.getItem('varn-preferences')!);
        expect(stored).toMatchObject({ theme: 'varn-light', memoryMb: 8192, width: 1920, height: 1080, downloadLimitKib: 5120 });
        expect(page.textContent).toContain('Сервер аккаунтов настроен');
        expect(page.textContent).toContain('Ожидают ключа подписи');
      } finally {
        localStorage.clear();
      }
    });

    it('a double press on "Выйти из аккаунта" signs out once, the button disabled meanwhile', async () => {
      let release: (() => void) | undefined;
      const { shell, page } = await open({ logout: () => new Promise((resolve) => (release = () => resolve(ok(null)))) });
      const out = pressed(page, 'Выйти из аккаунта');
      await act(async () => {
        out.click();
        out.click();
      });
      expect(out.disabled).toBe(true);
      await act(async () => release!());
      expect(shell.calls.filter((c) => c.command === 'logout')).toHaveLength(1);
      expect(page.querySelector('.toast')?.textContent).toBe('Вы вышли из аккаунта.');
    });

    it('signs out even when the server cannot be told, and says so', async () => {
      const { shell, page } = await open({ logout: () => refused({ code: 'NETWORK_ERROR', message: 'нет сети' }) });
      await act(async () => pressed(page, 'Выйти из аккаунта').click());
      expect(shell.calls.some((c) => c.command === 'logout')).toBe(true);
      expect(page.querySelector('.toast')?.textContent).toBe('Вы вышли на этом устройстве. Сервер недоступен — сессию можно отозвать позже в списке устройств.');
      expect(page.textContent).toContain('Войди, чтобы управлять своим профилем и устройствами.');
      expect(page.querySelector('.account')?.getAttribute('aria-label')).toBe('Войти в аккаунт');
      expect(page.querySelector('.content [role="alert"]')).toBeNull();
    });

    it('lists the devices with their standing and revokes only valid ones', async () => {
      const { page } = await open();
      const rows = [...page.querySelectorAll('.device')].map((row) => [row.querySelector('strong')?.textContent, row.querySelector('.pill')?.textContent, row.querySelector('button')?.getAttribute('aria-label') ?? null]);
      expect(rows).toEqual([
        ['Этот ПК', 'Это устройство', 'Отозвать устройство Этот ПК'],
        ['Ноутбук', 'Подтверждено', 'Отозвать устройство Ноутбук'],
        ['Старый', 'Отозвано', null],
      ]);
      expect(page.querySelectorAll('.device .muted')[2]?.textContent).toBe('Windows 10 • —');
    });

    it('revoking the current device signs out with the notice, even when sign-out fails', async () => {
      const { shell, page } = await open({ logout: () => refused({ code: 'NETWORK_ERROR', message: 'x' }) });
      await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Отозвать устройство Этот ПК"]')!.click());
      const dialog = page.querySelector('dialog.safety-dialog')!;
      expect(dialog.querySelector('#safety-title')?.textContent).toBe('Отозвать устройство');
      expect(dialog.querySelector('.muted')?.textContent).toBe('Сессии устройства «Этот ПК» и ещё не использованные билеты входа будут отозваны. Вы выйдете из аккаунта на этом устройстве.');
      await act(async () => dialog.querySelector('form')!.requestSubmit());
      expect(shell.calls.filter((c) => c.command === 'api_action').map((c) => c.args)).toEqual([{ action: 'device_revoke', payload: { device_id: D1 } }]);
      expect(page.querySelector('dialog.safety-dialog')).toBeNull();
      expect(page.querySelector('.toast')?.textContent).toBe('Устройство отозвано.');
      expect(page.querySelector('.account')?.getAttribute('aria-label')).toBe('Войти в аккаунт');
    });

    it('revoking another device reloads the list; a failed reload stays in the dialog', async () => {
      let reads = 0;
      const { page } = await open({
        api_get: (args) => {
          if ((args as { resource: string }).resource !== 'devices') return ok({});
          reads += 1;
          return reads === 1 ? ok(DEVICES) : refused({ code: 'NETWORK_TIMEOUT', message: 'Сервер не ответил вовремя.' });
        },
      });
      await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Отозвать устройство Ноутбук"]')!.click());
      await act(async () => page.querySelector<HTMLFormElement>('dialog.safety-dialog form')!.requestSubmit());
      expect(page.querySelector('dialog.safety-dialog [role="alert"]')?.textContent).toBe('Сервер не ответил вовремя.');
      expect(page.querySelector('.account')?.getAttribute('aria-label')).toBe('Настройки аккаунта');
    });

    it('shows the diagnostics rows in the reply\'s order, replaced by each run', async () => {
      let run = 0;
      const { page } = await open({ run_diagnostics: () => ok(++run === 1 ? { 'ОС': 'Linux', 'Java': '21', 'Диск': '40 ГБ' } : { 'Сеть': 'ок' }) });
      await act(async () => pressed(page, 'Провести диагностику').click());
      const rows = () => [...page.querySelectorAll('.diagnostics > div')].map((row) => row.textContent);
      expect(rows()).toEqual(['ОСLinux', 'Java21', 'Диск40 ГБ']);
      await act(async () => pressed(page, 'Провести диагностику').click());
      expect(rows()).toEqual(['Сетьок']);
    });
  });

  describe('the security and profile panel', () => {
    const open = async (user: Record<string, unknown>, replies: Record<string, (args: unknown) => unknown> = {}, capabilities = ['project_auth']) => {
      const shell = installNativeShell((command, args) => {
        if (replies[command]) return replies[command]!(args);
        if (command === 'native_status') return ok({ ...NATIVE_STATUS, capabilities });
        if (command === 'restore_session') return ok(user);
        if (command === 'list_servers') return ok({ items: [] });
        return ok(null);
      });
      const page = await mount();
      await act(async () => (page.querySelector('.nav-item:nth-child(7)') as HTMLButtonElement).click());
      const panel = [...page.querySelectorAll('.panel')].find((p) => p.querySelector('h2')?.textContent === 'Безопасность и профиль')!;
      return { shell, page, panel };
    };
    const type = async (input: HTMLInputElement, value: string) => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      await act(async () => {
        setter.call(input, value);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
    };

    it('clears both password fields when the change fails, and shows the refusal in the panel', async () => {
      const { shell, panel } = await open({ id: U1, username: 'steve', email_verified: true, account_type: 'offline' }, {
        change_password: () => refused({ code: 'INVALID_CREDENTIALS', message: 'Текущий пароль неверен.' }),
      });
      const [current, next] = [...panel.querySelectorAll<HTMLInputElement>('input[type="password"]')];
      await type(current!, 'old password');
      await type(next!, 'a new long password');
      await act(async () => panel.querySelector<HTMLFormElement>('form[aria-label="Смена пароля"]')!.requestSubmit());
      expect(shell.calls.find((c) => c.command === 'change_password')?.args).toEqual({ request: { current: 'old password', new: 'a new long password' } });
      expect(panel.querySelector('[role="alert"]')?.textContent).toBe('Текущий пароль неверен.');
      expect([current!.value, next!.value]).toEqual(['', '']);
    });

    it('confirms the e-mail with the typed code, then reads the account again', async () => {
      let verified = false;
      const { shell, page, panel } = await open({ id: U1, username: 'steve', email_verified: false, account_type: 'offline' }, {
        restore_session: () => ok({ id: U1, username: 'steve', email_verified: verified, account_type: 'offline' }),
        verify_account_code: () => {
          verified = true;
          return ok(null);
        },
      });
      await type(panel.querySelector<HTMLInputElement>('input[aria-label="Код подтверждения email"]')!, 'abcdefghijABCDEFGHIJ0123456789_-abcdefghijk');
      await act(async () => panel.querySelector<HTMLFormElement>('form.stack')!.requestSubmit());
      expect(shell.calls.find((c) => c.command === 'verify_account_code')?.args).toEqual({ request: { purpose: 'email', code: 'abcdefghijABCDEFGHIJ0123456789_-abcdefghijk' } });
      expect(page.querySelector('.toast')?.textContent).toBe('Email подтверждён.');
      expect(page.querySelector('input[aria-label="Код подтверждения email"]')).toBeNull();
    });

    it.each([
      ['without the capability the link is off and says why', { account_type: 'offline' }, [], 'Вход через Microsoft ещё не настроен владельцем проекта.', 'Привязать', true],
      ['with it the link is offered', { account_type: 'offline' }, ['microsoft'], 'Привяжите лицензию Minecraft, чтобы входить через Microsoft.', 'Привязать', false],
      ['a licensed player may unlink either way', { account_type: 'microsoft' }, [], 'Лицензионный аккаунт привязан.', 'Отвязать', false],
    ])('Microsoft block: %s', async (_name, extra, capabilities, text, label, disabled) => {
      const { panel } = await open({ id: U1, username: 'steve', email_verified: true, ...extra }, {}, capabilities);
      const block = [...panel.querySelectorAll('.stack')].find((b) => b.querySelector('h3')?.textContent === 'Microsoft')!;
      expect(block.textContent).toContain(text);
      const action = [...block.querySelectorAll('button')].find((b) => b.textContent?.includes(label))!;
      expect(action.disabled).toBe(disabled);
    });
  });

  describe('the store', () => {
    const USER = { id: U1, username: 'steve', rank: 'Фермер', balance: 12500 };
    const STORE = {
      enabled: true,
      checkout_available: true,
      providers: [{ id: 'yookassa', title: 'Банковская карта' }],
      items: [
        { id: P1, kind: 'rank', name: 'Фермер+', description: 'Больше участков.', price_minor: 49900, currency: 'RUB', grant_rank: 'Фермер+' },
        { id: P2, kind: 'balance', name: 'Монеты', description: '', price_minor: 12345, currency: 'RUB' },
      ],
    };
    const ORDERS = { items: [{ id: 'o1', product: 'Фермер+', created_at: '2026-12-01T10:00:00Z', total_minor: 49900, currency: 'RUB', status: 'paid' }, { id: 'o2', created_at: 'x', total_minor: 100, currency: 'RUB', status: 'shipped' }] };
    const open = async (replies: Record<string, (args: unknown) => unknown> = {}, user: unknown = USER, status = NATIVE_STATUS) => {
      const shell = installNativeShell((command, args) => {
        if (replies[command]) return replies[command]!(args);
        if (command === 'native_status') return ok(status);
        if (command === 'restore_session') return ok(user);
        if (command === 'list_servers') return ok({ items: [] });
        if (command === 'api_get') {
          const resource = (args as { resource: string }).resource;
          return ok(resource === 'store' ? STORE : resource === 'orders' ? ORDERS : {});
        }
        if (command === 'api_action') return ok({ order_id: 'c2a1f7e0-0000-4000-8000-000000000001', opened: true });
        return ok(null);
      });
      const page = await mount();
      await act(async () => (page.querySelector('.nav-item:nth-child(5)') as HTMLButtonElement).click());
      return { shell, page };
    };

    it('without the project connection shows the coming-soon panel, which leads to the news', async () => {
      const { shell, page } = await open({}, null, { ...NATIVE_STATUS, api: false });
      expect(page.querySelector('.page-heading h1')?.textContent).toBe('Поддержи любимый мир');
      expect(page.querySelector('.store-coming')?.textContent).toContain('Магазин заработает после подключения лаунчера к серверу проекта.');
      expect(shell.calls.some((c) => c.command === 'api_get')).toBe(false);
      await act(async () => page.querySelector<HTMLButtonElement>('.store-coming .secondary')!.click());
      expect(page.querySelector('.crumb')?.textContent).toBe('Проект / Новости');
    });

    it('shows wallet, products and orders, and checks out with the only provider at once', async () => {
      const { shell, page } = await open();
      const plain = (text: string | null | undefined) => (text ?? '').replace(/[\u00a0\u202f]/g, ' ');
      expect(plain(page.querySelector('.store-wallet')?.textContent)).toBe('Баланс12 500Ранг' + 'Фермер');
      expect([...page.querySelectorAll('.product')].map((p) => [p.querySelector('h3')?.textContent, plain(p.querySelector('.pill')?.textContent), plain(p.querySelector('.product-price')?.textContent)])).toEqual([
        ['Фермер+', 'Ранг Фермер+', '499 ₽'],
        ['Монеты', '+0 на баланс', '123,45 ₽'],
      ]);
      expect(page.querySelectorAll('.product .muted')).toHaveLength(1);
      expect([...page.querySelectorAll('.order .pill')].map((p) => [p.className, p.textContent, p.querySelector('svg') !== null])).toEqual([
        ['pill order-paid', 'Оплачено', true],
        ['pill order-shipped', '', false],
      ]);
      expect(page.querySelectorAll('.order strong')[1]?.textContent).toBe('Покупка');
      const storeReads = () => shell.calls.filter((c) => c.command === 'api_get' && (c.args as { resource: string }).resource === 'store').length;
      const before = storeReads();
      // A double press opens one checkout: each would be an order on the server.
      const buy = page.querySelector<HTMLButtonElement>('.product .primary')!;
      await act(async () => {
        buy.click();
        buy.click();
      });
      expect(shell.calls.filter((c) => c.command === 'api_action').map((c) => c.args)).toEqual([{ action: 'store_checkout', payload: { product_id: P1, provider: 'yookassa' } }]);
      expect(page.querySelector('dialog.provider-dialog[open]')).toBeNull();
      expect(page.querySelector('.toast')?.textContent).toBe('Страница оплаты открыта в браузере. Покупка появится здесь сразу после подтверждения.');
      expect(storeReads()).toBe(before + 1);

      // A paid order reloads the screen and the account.
      const restores = shell.calls.filter((c) => c.command === 'restore_session').length;
      await act(async () => shell.emit('launcher://realtime', { type: 'store_order_paid' }));
      expect(storeReads()).toBe(before + 2);
      expect(shell.calls.filter((c) => c.command === 'restore_session').length).toBe(restores + 1);
    });

    it('signed out offers sign-in instead of buying, and shows no wallet or orders', async () => {
      const { shell, page } = await open({}, null);
      expect(page.querySelector('.store-wallet')).toBeNull();
      expect(page.querySelector('.order')).toBeNull();
      expect(shell.calls.some((c) => c.command === 'api_get' && (c.args as { resource: string }).resource === 'orders')).toBe(false);
      const buy = page.querySelector<HTMLButtonElement>('.product .primary')!;
      expect(buy.textContent).toBe('Войти и купить');
      await act(async () => buy.click());
      expect(page.querySelector<HTMLDialogElement>('dialog.auth-dialog')?.open).toBe(true);
    });

    it('with checkout unavailable disables every buy button and says why', async () => {
      const { page } = await open({ api_get: (args) => ok((args as { resource: string }).resource === 'store' ? { ...STORE, checkout_available: false } : { items: [] }) });
      expect([...page.querySelectorAll<HTMLButtonElement>('.product .primary')].map((b) => b.disabled)).toEqual([true, true]);
      expect(page.querySelector('.store-note')?.textContent).toBe(' Оплата временно недоступна — команда подключает платёжные сервисы.');
    });
  });

  describe('friends and chat', () => {
    const USER = { id: U1, username: 'steve' };
    const FRIENDS = {
      items: [{ id: ALEX, username: 'alex', presence: 'playing', server_name: 'Долина' }],
      requests: [
        { id: REQ1, direction: 'incoming', sender_username: 'mira' },
        { id: REQ2, direction: 'outgoing', recipient_username: 'oleg' },
      ],
    };
    const wire = (id: number | string, sender = ALEX, read_at: string | null = null) => ({ id, sender_id: sender, body: `сообщение ${id}`, created_at: '2026-12-01T10:00:00Z', read_at });
    type Replies = Record<string, (args: any) => unknown>;
    const open = async (replies: Replies = {}) => {
      const shell = installNativeShell((command, args) => {
        const key = command === 'api_get' ? `api_get:${(args as { resource: string }).resource}` : command === 'api_action' ? `api_action:${(args as { action: string }).action}` : command;
        if (replies[key]) return replies[key]!(args);
        if (command === 'native_status') return ok(NATIVE_STATUS);
        if (command === 'restore_session') return ok(USER);
        if (command === 'list_servers') return ok({ items: [] });
        if (key === 'api_get:friends') return ok(FRIENDS);
        if (key === 'api_get:blocks') return ok({ items: [{ id: GRIEF, username: 'grief' }] });
        if (key === 'api_get:conversations') return ok({ items: [] });
        return ok(command === 'api_action' ? null : { items: [] });
      });
      const page = await mount();
      await act(async () => (page.querySelector('.nav-item:nth-child(3)') as HTMLButtonElement).click());
      return { shell, page };
    };
    const actions = (shell: ReturnType<typeof installNativeShell>, name: string) => shell.calls.filter((c) => c.command === 'api_action' && (c.args as { action: string }).action === name).map((c) => (c.args as { payload: unknown }).payload);
    const type = async (input: HTMLInputElement, value: string) => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      await act(async () => {
        setter.call(input, value);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
    };
    const buttonText = (page: HTMLElement, text: string) => [...page.querySelectorAll<HTMLButtonElement>('.content button')].find((b) => b.textContent?.trim() === text)!;

    it('answers requests, sends a trimmed request and unblocks', async () => {
      const { shell, page } = await open();
      expect([...page.querySelectorAll('.request')].map((r) => [r.querySelector('strong')?.textContent, r.querySelector('.muted')?.textContent, [...r.querySelectorAll('button')].map((b) => b.textContent)])).toEqual([
        ['mira', 'хочет дружить', ['Принять', 'Отклонить']],
        ['oleg', 'ожидает ответа', ['Отменить']],
      ]);
      const search = page.querySelector<HTMLInputElement>('input[aria-label="Имя игрока"]')!;
      await type(search, '   ');
      expect(buttonText(page, 'Добавить').disabled).toBe(true);
      await type(search, '  Notch ');
      await act(async () => buttonText(page, 'Добавить').click());
      expect(actions(shell, 'friend_request')).toEqual([{ username: 'Notch' }]);
      expect(search.value).toBe('');
      expect(page.querySelector('.toast')?.textContent).toBe('Изменения сохранены.');
      await act(async () => buttonText(page, 'Отменить').click());
      expect(actions(shell, 'friend_cancel')).toEqual([{ request_id: REQ2 }]);
      await act(async () => buttonText(page, 'Разблокировать').click());
      expect(actions(shell, 'user_unblock')).toEqual([{ user_id: GRIEF }]);
      expect(page.querySelector('.toast')?.textContent).toBe('grief разблокирован. Можно снова отправить запрос в друзья.');
      expect(buttonText(page, 'Разблокировать')).toBeUndefined();
    });

    it('keeps the search text through a visit to another page, and drops it with the account', async () => {
      const { page } = await open();
      const nav = (n: number) => act(async () => (page.querySelector(`.nav-item:nth-child(${n})`) as HTMLButtonElement).click());
      const search = () => page.querySelector<HTMLInputElement>('input[aria-label="Имя игрока"]')!;
      await type(search(), 'Notch');
      for (const away of [1, 4, 7]) {
        await nav(away);
        expect(page.querySelector('input[aria-label="Имя игрока"]'), 'the friends page is gone').toBeNull();
        await nav(3);
        expect(search().value).toBe('Notch');
        expect(buttonText(page, 'Добавить').disabled).toBe(false);
      }
      await nav(7);
      await act(async () => buttonText(page, 'Выйти из аккаунта').click());
      await nav(3);
      expect(search().value).toBe('');
    });

    it('opens a conversation, marks only the successful reads, and loads older messages by cursor', async () => {
      const { shell, page } = await open({
        'api_get:conversations': () => ok({ items: [{ peer_id: ALEX, username: 'alex', unread: 3 }] }),
        'api_action:chat_history': (args) => ok(args.payload.before === undefined ? { items: [wire(12), wire(11), wire(10), wire(9, U1)], next_cursor: 9 } : { items: [wire(5, ALEX, 'earlier')], next_cursor: 0 }),
        'api_action:chat_read': (args) => (args.payload.message_id === 11 ? refused({ code: 'API_ERROR', message: 'нет' }) : ok(null)),
      });
      await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
      expect(page.querySelector('.crumb')?.textContent).toBe('Проект / Чат');
      expect(actions(shell, 'chat_read').map((p) => (p as { message_id: number }).message_id).sort()).toEqual([10, 11, 12]);
      expect(page.querySelector('.conversation .badge')?.textContent).toBe('1');
      expect([...page.querySelectorAll('.message')].map((m) => [m.className, m.querySelector('strong')?.textContent])).toEqual([
        ['message own', 'steve'], ['message', 'alex'], ['message', 'alex'], ['message', 'alex'],
      ]);
      expect(page.querySelectorAll('.message-report')).toHaveLength(3);
      await act(async () => buttonText(page, 'Более ранние сообщения').click());
      expect(actions(shell, 'chat_history').at(-1)).toEqual({ conversation_id: ALEX, before: 9 });
      expect([...page.querySelectorAll('.message p')].map((p) => p.textContent)).toEqual(['сообщение 5', 'сообщение 9', 'сообщение 10', 'сообщение 11', 'сообщение 12']);
      expect(buttonText(page, 'Более ранние сообщения')).toBeUndefined();
    });

    it('a history with an id of 0 fails whole', async () => {
      const { page } = await open({ 'api_action:chat_history': () => ok({ items: [wire(3), wire(0)] }) });
      await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
      expect(page.querySelector('.content [role="alert"]')?.textContent).toBe('Некорректный ID сообщения. Обновите диалог.');
      expect(page.querySelectorAll('.message')).toHaveLength(0);
    });

    it('each Enter sends the text as it stood, once, in the order entered, and typing goes on meanwhile', async () => {
      const pending: ((reply: unknown) => void)[] = [];
      const { shell, page } = await open({
        'api_action:chat_send': (args) => new Promise((resolve) => pending.push(() => resolve(ok({ id: 20 + pending.length, sender_id: U1, body: args.payload.body, created_at: '2026-12-01T10:00:00Z' })))),
      });
      await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
      const input = page.querySelector<HTMLInputElement>('input[aria-label="Сообщение"]')!;
      const compose = page.querySelector<HTMLFormElement>('.chat-compose')!;
      const outbox = () => [...page.querySelectorAll('.chat-outbox li')].map((li) => [li.className, li.querySelector('p')?.textContent]);
      await type(input, '  привет  ');
      input.focus();
      await act(async () => {
        compose.requestSubmit();
        compose.requestSubmit();
      });
      expect(actions(shell, 'chat_send')).toEqual([{ conversation_id: ALEX, body: 'привет' }]);
      // The text is the message now: the field is empty, usable and focused for the next one.
      expect(input.value).toBe('');
      expect(input.disabled).toBe(false);
      expect(document.activeElement).toBe(input);
      expect(outbox()).toEqual([['message own sending', 'привет']]);

      // Entered while the first is in flight: it waits its turn, and what is typed after it stays.
      await type(input, 'как дела');
      expect(page.querySelector<HTMLButtonElement>('button[aria-label="Отправить"]')!.disabled).toBe(false);
      await act(async () => compose.requestSubmit());
      await type(input, 'третье');
      expect(actions(shell, 'chat_send')).toHaveLength(1);
      expect(outbox()).toEqual([['message own sending', 'привет'], ['message own sending', 'как дела']]);
      await act(async () => pending[0]!(null));
      expect(actions(shell, 'chat_send').map((payload) => (payload as { body: string }).body)).toEqual(['привет', 'как дела']);
      await act(async () => pending[1]!(null));
      expect(actions(shell, 'chat_send')).toHaveLength(2);
      expect(input.value).toBe('третье');
      expect([...page.querySelectorAll('.message-history .message.own p')].map((p) => p.textContent)).toEqual(['привет', 'как дела']);
      expect(outbox()).toEqual([]);
    });

    it('a refused message stays in its conversation as not sent, holds the later ones, and "Повторить" sends them in order', async () => {
      let friendReads = 0;
      let refuse = true;
      let nextId = 30;
      const { shell, page } = await open({
        'api_get:friends': () => {
          friendReads += 1;
          return ok(FRIENDS);
        },
        'api_action:chat_send': (args) => (refuse ? refused({ code: 'CHAT_UNAVAILABLE', message: 'Писать можно только друзьям.' }) : ok({ id: nextId++, sender_id: U1, body: args.payload.body, created_at: '2026-12-01T10:00:00Z' })),
      });
      await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
      const input = page.querySelector<HTMLInputElement>('input[aria-label="Сообщение"]')!;
      const outbox = () => [...page.querySelectorAll('.chat-outbox li')].map((li) => [li.className, li.querySelector('p')?.textContent]);
      await type(input, 'второе');
      const before = friendReads;
      await act(async () => page.querySelector<HTMLFormElement>('.chat-compose')!.requestSubmit());
      expect(page.querySelector('.content [role="alert"]')?.textContent).toBe('Писать можно только друзьям.');
      expect(friendReads).toBe(before + 1);
      expect(input.value).toBe('');
      expect(outbox()).toEqual([['message own not-sent', 'второе']]);

      await type(input, 'третье');
      await act(async () => page.querySelector<HTMLFormElement>('.chat-compose')!.requestSubmit());
      await type(input, 'ещё пишу');
      expect(actions(shell, 'chat_send')).toHaveLength(1);
      expect(outbox()).toEqual([['message own not-sent', 'второе'], ['message own held', 'третье']]);
      refuse = false;
      await act(async () => page.querySelector<HTMLButtonElement>('.chat-outbox li button')!.click());
      expect(actions(shell, 'chat_send').map((payload) => (payload as { body: string }).body)).toEqual(['второе', 'второе', 'третье']);
      expect(page.querySelector('.chat-outbox')).toBeNull();
      expect([...page.querySelectorAll('.message-history .message.own p')].map((p) => p.textContent)).toEqual(['второе', 'третье']);
      expect(input.value).toBe('ещё пишу');
    });

    it('blocking the open conversation closes it and lists the player once', async () => {
      const { shell, page } = await open({ 'api_action:chat_history': () => ok({ items: [wire(3)] }) });
      await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
      await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Заблокировать собеседника"]')!.click());
      expect(page.querySelector('#safety-title')?.textContent).toBe('Заблокировать игрока');
      await act(async () => page.querySelector<HTMLFormElement>('dialog.safety-dialog form')!.requestSubmit());
      expect(actions(shell, 'user_block')).toEqual([{ user_id: ALEX }]);
      expect(page.querySelector('.toast')?.textContent).toBe('Игрок заблокирован.');
      expect(page.querySelector('.chat-body h3')?.textContent).toBe('Начни разговор');
      expect(page.querySelector('.conversation')).toBeNull();
    });

    it('a realtime message of the open conversation is shown and marked read at once', async () => {
      const { shell, page } = await open({ 'api_action:chat_history': () => ok({ items: [] }) });
      await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
      await act(async () => shell.emit('launcher://realtime', { type: 'chat_message', message: wire(30) }));
      expect(page.querySelector('.message p')?.textContent).toBe('сообщение 30');
      expect(actions(shell, 'chat_read')).toEqual([{ message_id: 30 }]);
      expect(page.querySelector('.toast')).toBeNull();
    });

    it('keeps the text typed in the open conversation through its reloads, and starts another conversation empty', async () => {
      const MIRA = '5f8e3b1a-2c4d-4e6f-8a9b-0c1d2e3f4a02';
      const { shell, page } = await open({
        'api_get:conversations': () => ok({ items: [{ peer_id: ALEX, username: 'alex', unread: 0 }, { peer_id: MIRA, username: 'mira', unread: 0 }] }),
        'api_action:chat_history': () => ok({ items: [wire(3)] }),
      });
      await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
      const input = () => page.querySelector<HTMLInputElement>('input[aria-label="Сообщение"]')!;
      await type(input(), 'полсообщения');
      const loads = () => actions(shell, 'chat_history').length;
      const before = loads();
      // The stream reconnected: the project asks for a resync, and the conversation reloads.
      await act(async () => shell.emit('launcher://realtime', { type: 'resync_required' }));
      expect(loads()).toBe(before + 1);
      expect(input().value).toBe('полсообщения');
      // Away to the friends page and back: the conversation reloads again, the text stays.
      await act(async () => (page.querySelector('.nav-item:nth-child(3)') as HTMLButtonElement).click());
      await act(async () => (page.querySelector('.nav-item:nth-child(4)') as HTMLButtonElement).click());
      expect(loads()).toBe(before + 2);
      expect(input().value).toBe('полсообщения');
      await act(async () => [...page.querySelectorAll<HTMLButtonElement>('.conversation')].find((b) => b.textContent?.includes('mira'))!.click());
      expect(actions(shell, 'chat_history').at(-1)).toEqual({ conversation_id: MIRA });
      expect(input().value).toBe('');
    });

    // Nothing the stream or the player asks for while the chat is busy is dropped: it runs once the
    // other work ends, and the page says that it waits.
    describe('while the chat is busy', () => {
      const MIRA = '5f8e3b1a-2c4d-4e6f-8a9b-0c1d2e3f4a02';
      const waitsFor = () => {
        const pending: ((reply: unknown) => void)[] = [];
        return {
          reply: () => new Promise((resolve) => pending.push(resolve)),
          release: (reply: unknown) => pending.shift()!(reply),
          // Opening the chat page loads the open conversation again: answers every load asked so far.
          releaseAll: (reply: unknown) => pending.splice(0).forEach((resolve) => resolve(reply)),
          count: () => pending.length,
        };
      };
      const sent = (body: string) => ({ id: 20, sender_id: U1, body, created_at: '2026-12-01T10:00:00Z' });
      const conversations = () => ok({ items: [{ peer_id: ALEX, username: 'alex', unread: 0 }, { peer_id: MIRA, username: 'mira', unread: 0 }] });

      it('a resync during a send reloads the open conversation at once, and the sent message joins it', async () => {
        const send = waitsFor();
        const { shell, page } = await open({ 'api_get:conversations': conversations, 'api_action:chat_history': () => ok({ items: [wire(3)] }), 'api_action:chat_send': send.reply });
        await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
        await type(page.querySelector<HTMLInputElement>('input[aria-label="Сообщение"]')!, 'привет');
        await act(async () => page.querySelector<HTMLFormElement>('.chat-compose')!.requestSubmit());
        const loads = () => actions(shell, 'chat_history');
        const before = loads().length;
        await act(async () => shell.emit('launcher://realtime', { type: 'resync_required' }));
        expect(loads().slice(before)).toEqual([{ conversation_id: ALEX }]);
        await act(async () => send.release(ok(sent('привет'))));
        expect([...page.querySelectorAll('.message-history .message p')].map((p) => p.textContent)).toEqual(['сообщение 3', 'привет']);
      });

      it('coming back to the chat during a send loads the conversation at once, and the sent message joins it', async () => {
        const send = waitsFor();
        let sentYet = false;
        const { shell, page } = await open({
          'api_action:chat_history': () => ok({ items: sentYet ? [wire(3), { ...wire(20, U1), body: 'привет' }] : [wire(3)] }),
          'api_action:chat_send': send.reply,
        });
        await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
        await type(page.querySelector<HTMLInputElement>('input[aria-label="Сообщение"]')!, 'привет');
        await act(async () => page.querySelector<HTMLFormElement>('.chat-compose')!.requestSubmit());
        await act(async () => (page.querySelector('.nav-item:nth-child(3)') as HTMLButtonElement).click());
        const before = actions(shell, 'chat_history').length;
        await act(async () => (page.querySelector('.nav-item:nth-child(4)') as HTMLButtonElement).click());
        expect(actions(shell, 'chat_history').length).toBeGreaterThan(before);
        expect([...page.querySelectorAll('.message-history .message p')].map((p) => p.textContent)).toEqual(['сообщение 3']);
        sentYet = true;
        await act(async () => send.release(ok(sent('привет'))));
        expect([...page.querySelectorAll('.message-history .message p')].map((p) => p.textContent)).toEqual(['сообщение 3', 'привет']);
      });

      it('another conversation chosen during a send opens at once, and the message still goes to the one it was typed in', async () => {
        const send = waitsFor();
        const { shell, page } = await open({ 'api_get:conversations': conversations, 'api_action:chat_history': (args) => ok({ items: args.payload.conversation_id === MIRA ? [wire(4, MIRA)] : [wire(3)] }), 'api_action:chat_send': send.reply });
        await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
        await type(page.querySelector<HTMLInputElement>('input[aria-label="Сообщение"]')!, 'привет');
        await act(async () => page.querySelector<HTMLFormElement>('.chat-compose')!.requestSubmit());
        const mira = () => [...page.querySelectorAll<HTMLButtonElement>('.conversation')].find((b) => b.textContent?.includes('mira'))!;
        const before = actions(shell, 'chat_history').length;
        await act(async () => {
          mira().click();
          mira().click();
        });
        expect(actions(shell, 'chat_history').slice(before)).toEqual([{ conversation_id: MIRA }]);
        expect(page.querySelector('.chat-toolbar strong')?.textContent).toBe('mira');
        expect([...page.querySelectorAll('.message p')].map((p) => p.textContent)).toEqual(['сообщение 4']);
        await act(async () => send.release(ok(sent('привет'))));
        expect(actions(shell, 'chat_send')).toEqual([{ conversation_id: ALEX, body: 'привет' }]);
        // Delivered to alex: nothing of it joins mira's history.
        expect([...page.querySelectorAll('.message p')].map((p) => p.textContent)).toEqual(['сообщение 4']);
      });

      it('a message entered while the history reloads goes at once, as typed, and text typed after it stays', async () => {
        const history = waitsFor();
        const { shell, page } = await open({ 'api_action:chat_history': history.reply, 'api_action:chat_send': () => ok(sent('привет')) });
        await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
        await act(async () => history.releaseAll(ok({ items: [wire(3)] })));
        const input = page.querySelector<HTMLInputElement>('input[aria-label="Сообщение"]')!;
        await type(input, ' привет ');
        // The stream reconnected: the history reloads, and the player presses Enter meanwhile.
        await act(async () => shell.emit('launcher://realtime', { type: 'resync_required' }));
        expect(history.count()).toBe(1);
        await act(async () => {
          page.querySelector<HTMLFormElement>('.chat-compose')!.requestSubmit();
          page.querySelector<HTMLFormElement>('.chat-compose')!.requestSubmit();
        });
        expect(actions(shell, 'chat_send')).toEqual([{ conversation_id: ALEX, body: 'привет' }]);
        await type(input, 'и ещё');
        await act(async () => history.releaseAll(ok({ items: [wire(3)] })));
        expect(actions(shell, 'chat_send')).toHaveLength(1);
        expect(input.value).toBe('и ещё');
        expect([...page.querySelectorAll('.message-history .message p')].map((p) => p.textContent)).toEqual(['сообщение 3', 'привет']);
      });

      it('an account\'s messages go out only while it is signed in, and its answers never reach another account', async () => {
        const send = waitsFor();
        let user: unknown = USER;
        const { shell, page } = await open({
          restore_session: () => ok(user),
          'api_get:conversations': conversations,
          'api_action:chat_history': () => ok({ items: [wire(3)] }),
          'api_action:chat_send': send.reply,
        });
        await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
        const input = () => page.querySelector<HTMLInputElement>('input[aria-label="Сообщение"]')!;
        await type(input(), 'первое');
        await act(async () => page.querySelector<HTMLFormElement>('.chat-compose')!.requestSubmit());
        await type(input(), 'второе');
        await act(async () => page.querySelector<HTMLFormElement>('.chat-compose')!.requestSubmit());
        // Another account is restored while steve's first message is on its way.
        user = { id: U2, username: 'alex2' };
        await act(async () => page.querySelector<HTMLButtonElement>('button[title="Обновить"]')!.click());
        expect(page.querySelector('.account .avatar')?.textContent).toBe('AL');
        await act(async () => send.release(refused({ code: 'NETWORK_ERROR', message: 'нет связи' })));
        // steve's second message is not sent under alex2, and nothing of steve's shows for alex2.
        expect(actions(shell, 'chat_send')).toEqual([{ conversation_id: ALEX, body: 'первое' }]);
        expect(page.querySelector('.content [role="alert"]')).toBeNull();
        await act(async () => [...page.querySelectorAll<HTMLButtonElement>('.conversation')].find((b) => b.textContent?.includes('alex'))!.click());
        expect(page.querySelector('.chat-outbox')).toBeNull();

        // steve again: his messages are where he left them, the failed one first, the other held behind it.
        user = USER;
        await act(async () => page.querySelector<HTMLButtonElement>('button[title="Обновить"]')!.click());
        await act(async () => [...page.querySelectorAll<HTMLButtonElement>('.conversation')].find((b) => b.textContent?.includes('alex'))!.click());
        expect([...page.querySelectorAll('.chat-outbox li')].map((li) => [li.className, li.querySelector('p')?.textContent])).toEqual([
          ['message own not-sent', 'первое'],
          ['message own held', 'второе'],
        ]);
        expect(actions(shell, 'chat_send')).toHaveLength(1);
      });

      it('messages go to the conversation they were typed in, though another is chosen meanwhile', async () => {
        const send = waitsFor();
        const { shell, page } = await open({ 'api_get:conversations': conversations, 'api_action:chat_history': (args) => ok({ items: args.payload.conversation_id === MIRA ? [wire(4, MIRA)] : [wire(3)] }), 'api_action:chat_send': send.reply });
        await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
        const input = page.querySelector<HTMLInputElement>('input[aria-label="Сообщение"]')!;
        await type(input, 'первое');
        await act(async () => page.querySelector<HTMLFormElement>('.chat-compose')!.requestSubmit());
        await act(async () => [...page.querySelectorAll<HTMLButtonElement>('.conversation')].find((b) => b.textContent?.includes('mira'))!.click());
        await type(input, 'второе');
        await act(async () => page.querySelector<HTMLFormElement>('.chat-compose')!.requestSubmit());
        await act(async () => send.release(ok(sent('первое'))));
        await act(async () => send.release(ok({ ...sent('второе'), id: 21 })));
        expect(actions(shell, 'chat_send')).toEqual([
          { conversation_id: ALEX, body: 'первое' },
          { conversation_id: MIRA, body: 'второе' },
        ]);
        expect([...page.querySelectorAll('.message-history .message p')].map((p) => p.textContent)).toEqual(['сообщение 4', 'второе']);
        expect(page.querySelector('.conversation.selected')?.textContent).toContain('mira');
        expect(page.querySelector('.chat-outbox')).toBeNull();
      });

      // Every message typed is delivered or stays listed as not sent until the player acts on it,
      // and in each conversation they go in the order typed.
      describe('nothing typed is lost', () => {
        const pick = (page: HTMLElement, name: string) => act(async () => [...page.querySelectorAll<HTMLButtonElement>('.conversation')].find((b) => b.textContent?.includes(name))!.click());
        const field = (page: HTMLElement) => page.querySelector<HTMLInputElement>('input[aria-label="Сообщение"]')!;
        const enter = async (page: HTMLElement, text: string) => {
          await type(field(page), text);
          await act(async () => page.querySelector<HTMLFormElement>('.chat-compose')!.requestSubmit());
        };
        const outbox = (page: HTMLElement) => [...page.querySelectorAll('.chat-outbox li')].map((li) => [li.className, li.querySelector('p')?.textContent]);
        const alert = (page: HTMLElement) => page.querySelector('.content [role="alert"]')?.textContent ?? null;
        const bodies = (shell: FakeShell) => actions(shell, 'chat_send').map((payload) => (payload as { body: string }).body);
        const pageOf = (replies: Replies) => open({ 'api_get:conversations': conversations, 'api_action:chat_history': (args) => ok({ items: args.payload.conversation_id === MIRA ? [wire(4, MIRA)] : [wire(3)] }), ...replies });
        const NO_LINK = refused({ code: 'NETWORK_ERROR', message: 'curl: no route' });
        const NO_LINK_TEXT = 'Не удалось подключиться. Повторите попытку позже.';

        it.each([
          ['with nothing typed meanwhile', ''],
          ['with text typed to mira meanwhile', 'для миры'],
        ])('a send that fails after another conversation was opened stays in its own as not sent, %s', async (_name, typed) => {
          const send = waitsFor();
          const { page } = await pageOf({ 'api_action:chat_send': send.reply });
          await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
          await enter(page, 'привет');
          await pick(page, 'mira');
          if (typed) await type(field(page), typed);
          await act(async () => send.release(NO_LINK));
          expect(page.querySelector('.chat-toolbar strong')?.textContent).toBe('mira');
          expect(field(page).value).toBe(typed);
          expect(alert(page)).toBe(NO_LINK_TEXT);
          expect(outbox(page)).toEqual([]);
          await pick(page, 'alex');
          expect(outbox(page)).toEqual([['message own not-sent', 'привет']]);
          expect([...page.querySelectorAll('.chat-outbox li button')].map((b) => b.textContent)).toEqual(['Повторить', 'Удалить']);
          expect(field(page).value).toBe('');
        });

        it('a failed message holds the later ones of its conversation, and "Повторить" sends it before them', async () => {
          const send = waitsFor();
          const { shell, page } = await pageOf({ 'api_action:chat_send': send.reply });
          await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
          await enter(page, 'первое');
          await enter(page, 'второе');
          await type(field(page), 'третье пишу');
          await act(async () => send.release(NO_LINK));
          expect(bodies(shell)).toEqual(['первое']);
          expect(outbox(page)).toEqual([['message own not-sent', 'первое'], ['message own held', 'второе']]);
          await act(async () => page.querySelector<HTMLButtonElement>('.chat-outbox li button')!.click());
          await act(async () => send.release(ok(sent('первое'))));
          await act(async () => send.release(ok({ ...sent('второе'), id: 21 })));
          expect(bodies(shell)).toEqual(['первое', 'первое', 'второе']);
          expect([...page.querySelectorAll('.message-history .message.own p')].map((p) => p.textContent)).toEqual(['первое', 'второе']);
          expect(field(page).value).toBe('третье пишу');
        });

        // A reply that never comes ends at the command's time limit; the sender is free again.
        it.each([
          ['the player gives it up', async (page: HTMLElement) => act(async () => [...page.querySelectorAll<HTMLButtonElement>('.chat-outbox li button')].find((b) => b.textContent === 'Удалить')!.click())],
          ['its delivery is answered after all', async (_page: HTMLElement, send: ReturnType<typeof waitsFor>) => act(async () => send.release(ok(sent('первое'))))],
        ])('a send with no answer is shown as not sent at the time limit, and the next goes once %s', async (_name, then) => {
          vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
          try {
            const send = waitsFor();
            const { shell, page } = await pageOf({ 'api_action:chat_send': send.reply });
            await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
            await enter(page, 'первое');
            await enter(page, 'второе');
            await act(async () => vi.advanceTimersByTime(194_000));
            expect(outbox(page)).toEqual([['message own sending', 'первое'], ['message own sending', 'второе']]);
            await act(async () => vi.advanceTimersByTime(1_000));
            expect(outbox(page)).toEqual([['message own not-sent', 'первое'], ['message own held', 'второе']]);
            expect(alert(page)).toBe('Сообщение не отправлено.');
            await then(page, send);
            expect(bodies(shell)).toEqual(['первое', 'второе']);
            expect(outbox(page)).toEqual([['message own sending', 'второе']]);
          } finally {
            vi.useRealTimers();
          }
        });

        it('read marks the project took lower the badge, though the conversation was loaded again meanwhile', async () => {
          const reads: (() => void)[] = [];
          const readIds = new Set<number>();
          const unread = [wire(5), wire(6)];
          const { shell, page } = await open({
            'api_get:conversations': () => ok({ items: [{ peer_id: ALEX, username: 'alex', unread: unread.filter((m) => !readIds.has(m.id as number)).length }] }),
            'api_action:chat_history': () => ok({ items: unread.map((m) => (readIds.has(m.id as number) ? { ...m, read_at: '2026-12-01T11:00:00Z' } : m)) }),
            'api_action:chat_read': (args) =>
              new Promise((resolve) =>
                reads.push(() => {
                  readIds.add(args.payload.message_id);
                  resolve(ok(null));
                }),
              ),
          });
          await act(async () => (page.querySelector('.nav-item:nth-child(4)') as HTMLButtonElement).click());
          await pick(page, 'alex');
          const badge = () => page.querySelector('.conversation .badge')?.textContent ?? null;
          expect(badge()).toBe('2');
          const first = reads.length;
          expect(actions(shell, 'chat_read').map((payload) => (payload as { message_id: number }).message_id).sort()).toEqual([5, 6]);
          // The stream reconnects before the marks are answered: the conversation loads again.
          await act(async () => shell.emit('launcher://realtime', { type: 'resync_required' }));
          await act(async () => reads.splice(0, first).forEach((release) => release()));
          expect(badge()).toBeNull();
          await act(async () => reads.splice(0).forEach((release) => release()));
          expect(badge()).toBeNull();
        });

        it('the conversation pressed last is the one that opens, also when it is the open one', async () => {
          const send = waitsFor();
          const { shell, page } = await pageOf({ 'api_action:chat_send': send.reply });
          await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
          await enter(page, 'привет');
          await pick(page, 'mira');
          await pick(page, 'alex');
          await act(async () => send.release(ok(sent('привет'))));
          expect(page.querySelector('.chat-toolbar strong')?.textContent).toBe('alex');
          expect(actions(shell, 'chat_history').at(-1)).toEqual({ conversation_id: ALEX });
          expect([...page.querySelectorAll('.message-history .message p')].map((p) => p.textContent)).toEqual(['сообщение 3', 'привет']);
        });

        it('each conversation keeps its own unsent text while another is looked at', async () => {
          const { shell, page } = await pageOf({ 'api_action:chat_send': () => ok(sent('длинный черновик')) });
          await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
          await type(field(page), 'длинный черновик');
          await pick(page, 'mira');
          expect(field(page).value).toBe('');
          await type(field(page), 'мире');
          await pick(page, 'alex');
          expect(field(page).value).toBe('длинный черновик');
          await act(async () => page.querySelector<HTMLFormElement>('.chat-compose')!.requestSubmit());
          await pick(page, 'mira');
          expect(field(page).value).toBe('мире');
          expect(actions(shell, 'chat_send')).toEqual([{ conversation_id: ALEX, body: 'длинный черновик' }]);
        });

        it('with the server gone, each failure keeps the error line of the one before', async () => {
          const send = waitsFor();
          const { page } = await pageOf({ 'api_action:chat_send': send.reply });
          await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
          await enter(page, 'первое');
          await pick(page, 'mira');
          await enter(page, 'второе');
          await act(async () => send.release(NO_LINK));
          // The second is on its way now, and the first one's failure is still told.
          expect(outbox(page)).toEqual([['message own sending', 'второе']]);
          expect(alert(page)).toBe(NO_LINK_TEXT);
          await act(async () => send.release(NO_LINK));
          expect(alert(page)).toBe(NO_LINK_TEXT);
          expect(outbox(page)).toEqual([['message own not-sent', 'второе']]);
          expect(page.querySelector('.chat-outbox li .outgoing-state')?.textContent?.trim()).toBe('Не отправлено');
          // Both conversations say they hold a message that was not sent.
          expect([...page.querySelectorAll('.conversation')].filter((b) => b.querySelector('.unsent-mark')).map((b) => b.querySelector('.conversation-name')?.textContent)).toEqual(['alex', 'mira']);
        });

        it('a text over the limit stays whole with its count, and Enter waits until it fits', async () => {
          const { shell, page } = await pageOf({ 'api_action:chat_send': (args) => ok(sent(args.payload.body)) });
          await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
          const count = () => page.querySelector('.chat-count');
          const sendButton = () => page.querySelector<HTMLButtonElement>('button[aria-label="Отправить"]')!;
          const pasted = 'я'.repeat(10_000);
          await enter(page, pasted);
          expect(field(page).value).toBe(pasted);
          expect([count()?.textContent, count()?.className]).toEqual(['10000 / 2000', 'chat-count over']);
          expect(sendButton().disabled).toBe(true);
          expect(actions(shell, 'chat_send')).toEqual([]);
          // Spaces around the text are not counted: the launcher trims them.
          const fits = ` ${'😀'.repeat(2000)} `;
          await enter(page, fits);
          expect(actions(shell, 'chat_send')).toEqual([{ conversation_id: ALEX, body: '😀'.repeat(2000) }]);
          expect(field(page).value).toBe('');
          expect(count()).toBeNull();
        });
      });
    });

    // Each action runs once however fast it is pressed, its button disabled while it runs.
    const held = () => {
      let release: () => void = () => undefined;
      const reply = new Promise((resolve) => (release = () => resolve(ok(null))));
      return { reply, release: () => release() };
    };
    it.each([
      ['Принять', 'friend_accept', { request_id: REQ1 }],
      ['Отклонить', 'friend_reject', { request_id: REQ1 }],
      ['Отменить', 'friend_cancel', { request_id: REQ2 }],
      ['Разблокировать', 'user_unblock', { user_id: GRIEF }],
      ['Добавить', 'friend_request', { username: 'Notch' }],
    ])('a double press on "%s" sends one %s', async (label, name, payload) => {
      const wait = held();
      const { shell, page } = await open({ [`api_action:${name}`]: () => wait.reply });
      if (name === 'friend_request') await type(page.querySelector<HTMLInputElement>('input[aria-label="Имя игрока"]')!, 'Notch');
      const pressed = buttonText(page, label);
      await act(async () => {
        pressed.click();
        pressed.click();
      });
      expect(actions(shell, name)).toEqual([payload]);
      expect(pressed.disabled).toBe(true);
      await act(async () => pressed.click());
      await act(async () => wait.release());
      expect(actions(shell, name)).toHaveLength(1);
      expect(page.querySelector('.content [role="alert"]')).toBeNull();
      expect(page.querySelector('.toast')?.textContent).toBe(name === 'user_unblock' ? 'grief разблокирован. Можно снова отправить запрос в друзья.' : 'Изменения сохранены.');
    });

    it('unfriends from the list through the dialog: one request, the row gone, the notice', async () => {
      // The project lists alex no more once removed; the page asks it again.
      let removed = false;
      const { shell, page } = await open({
        'api_action:friend_remove': () => ((removed = true), ok(null)),
        'api_get:friends': () => ok(removed ? { ...FRIENDS, items: [] } : FRIENDS),
      });
      await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Удалить alex из друзей"]')!.click());
      const dialog = page.querySelector('dialog.safety-dialog')!;
      expect(dialog.querySelector('#safety-title')?.textContent).toBe('Удалить из друзей');
      expect(dialog.querySelector('.muted')?.textContent).toBe('alex исчезнет из списка друзей. Отправить запрос снова можно в любой момент.');
      await act(async () => {
        dialog.querySelector('form')!.requestSubmit();
        dialog.querySelector('form')!.requestSubmit();
      });
      expect(actions(shell, 'friend_remove')).toEqual([{ user_id: ALEX }]);
      expect(page.querySelector('dialog.safety-dialog')).toBeNull();
      expect(page.querySelector('button[aria-label="Написать alex"]')).toBeNull();
      expect(page.querySelector('.toast')?.textContent).toBe('Игрок удалён из друзей.');
    });

    it('a failed block stays in the dialog, and trying again there works', async () => {
      let tries = 0;
      const { shell, page } = await open({
        'api_action:chat_history': () => ok({ items: [wire(3)] }),
        'api_action:user_block': () => (++tries === 1 ? refused({ code: 'NETWORK_TIMEOUT', message: 'Сервер не ответил вовремя.' }) : ok(null)),
      });
      await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
      await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Заблокировать собеседника"]')!.click());
      const form = () => page.querySelector<HTMLFormElement>('dialog.safety-dialog form')!;
      await act(async () => form().requestSubmit());
      expect(page.querySelector('dialog.safety-dialog [role="alert"]')?.textContent).toBe('Сервер не ответил вовремя.');
      expect(page.querySelector('.chat-body h3')?.textContent).not.toBe('Начни разговор');
      await act(async () => form().requestSubmit());
      expect(actions(shell, 'user_block')).toEqual([{ user_id: ALEX }, { user_id: ALEX }]);
      expect(page.querySelector('dialog.safety-dialog')).toBeNull();
      expect(page.querySelector('.toast')?.textContent).toBe('Игрок заблокирован.');
    });

    it('leaving the chat page during a history load drops its answer', async () => {
      let answer: ((reply: unknown) => void) | undefined;
      const { page } = await open({ 'api_action:chat_history': () => new Promise((resolve) => (answer = resolve)) });
      await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
      await act(async () => (page.querySelector('.nav-item:nth-child(3)') as HTMLButtonElement).click());
      await act(async () => answer!(refused({ code: 'NETWORK_TIMEOUT', message: 'Сервер не ответил вовремя.' })));
      expect(page.querySelector('.content [role="alert"]')).toBeNull();
    });

    // Another account signs in (a refresh restores it) while the chat waits for the project.
    it.each([
      ['a history load', 'chat_history'],
      ['a send', 'chat_send'],
    ])('an account change during %s drops its answer', async (_name, name) => {
      let user: unknown = USER;
      let answer: ((reply: unknown) => void) | undefined;
      const { shell, page } = await open({
        restore_session: () => ok(user),
        'api_get:conversations': () => ok({ items: [{ peer_id: ALEX, username: 'alex', unread: 0 }] }),
        'api_action:chat_history': () => (name === 'chat_history' ? new Promise((resolve) => (answer = resolve)) : ok({ items: [] })),
        'api_action:chat_send': () => new Promise((resolve) => (answer = resolve)),
      });
      await act(async () => page.querySelector<HTMLButtonElement>('button[aria-label="Написать alex"]')!.click());
      if (name === 'chat_send') {
        await type(page.querySelector<HTMLInputElement>('input[aria-label="Сообщение"]')!, 'привет');
        await act(async () => page.querySelector<HTMLFormElement>('.chat-compose')!.requestSubmit());
      }
      expect(actions(shell, name).length).toBeGreaterThan(0);
      user = { id: U2, username: 'alex2' };
      await act(async () => page.querySelector<HTMLButtonElement>('button[title="Обновить"]')!.click());
      expect(page.querySelector('.account .avatar')?.textContent).toBe('AL');
      const reply = name === 'chat_send' ? { id: 20, sender_id: U1, body: 'привет', created_at: '2026-12-01T10:00:00Z' } : { items: [wire(7)] };
      await act(async () => answer!(ok(reply)));
      expect(page.querySelectorAll('.message')).toHaveLength(0);
      expect(page.querySelector('.chat-body h3')?.textContent).toBe('Начни разговор');
      expect(page.querySelector('.content [role="alert"]')).toBeNull();
    });
  });

  describe('the Telegram block', () => {
    const open = async (telegram: () => unknown, link: () => unknown = () => ok(null)) => {
      const shell = installNativeShell((command, args) => {
        const resource = (args as { resource?: string }).resource;
        const action = (args as { action?: string }).action;
        if (command === 'native_status') return ok(NATIVE_STATUS);
        if (command === 'restore_session') return ok({ id: U1, username: 'steve', email_verified: true, account_type: 'offline' });
        if (command === 'list_servers') return ok({ items: [] });
        if (resource === 'telegram') return telegram();
        if (action === 'telegram_link') return link();
        return ok(command === 'api_action' ? null : { items: [] });
      });
      const page = await mount();
      await act(async () => (page.querySelector('.nav-item:nth-child(7)') as HTMLButtonElement).click());
      const block = () => [...page.querySelectorAll('.stack')].find((b) => b.querySelector('h3')?.textContent === 'Telegram');
      return { shell, page, block };
    };
    const press = async (root: Element, text: string) => act(async () => [...root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === text)!.click());

    it('hides itself when the status cannot be read, and says when no bot is connected', async () => {
      expect((await open(() => refused({ code: 'API_ERROR', message: 'x' }))).block()).toBeUndefined();
      localStorage.clear();
      await rendered?.unmount();
      rendered = undefined;
      expect((await open(() => ok({ available: false }))).block()?.textContent).toContain('Бот проекта ещё не подключён.');
    });

    it('turns alerts off for a linked account', async () => {
      const { shell, block } = await open(() => ok({ available: true, linked: true, alerts: true }));
      expect(block()?.textContent).toContain('Привязан. Оповещения о входах и смене пароля приходят в Telegram.');
      await press(block()!, 'Выключить');
      expect(shell.calls.find((c) => (c.args as { action?: string }).action === 'telegram_alerts')?.args).toEqual({ action: 'telegram_alerts', payload: { alerts: false } });
    });

    it('keeps a link code to its own account: another account signing in starts the panel afresh', async () => {
      let user = { id: U1, username: 'steve', email_verified: true, account_type: 'offline' };
      const shell = installNativeShell((command, args) => {
        if (command === 'native_status') return ok(NATIVE_STATUS);
        if (command === 'restore_session') return ok(user);
        if (command === 'list_servers') return ok({ items: [] });
        if ((args as { resource?: string }).resource === 'telegram') return ok({ available: true, linked: false });
        if ((args as { action?: string }).action === 'telegram_link') return ok({ code: 'K7Q2', expires_at: '2026-12-16T12:30:00Z' });
        return ok(command === 'api_action' ? null : { items: [] });
      });
      const page = await mount();
      await act(async () => (page.querySelector('.nav-item:nth-child(7)') as HTMLButtonElement).click());
      const block = () => [...page.querySelectorAll('.stack')].find((b) => b.querySelector('h3')?.textContent === 'Telegram')!;
      await press(block(), 'Привязать');
      expect(block().querySelector('.telegram-code code')?.textContent).toBe('/link K7Q2');
      user = { id: U2, username: 'alex', email_verified: true, account_type: 'offline' };
      await act(async () => page.querySelector<HTMLButtonElement>('button[title="Обновить"]')!.click());
      expect(page.querySelector('.account .avatar')?.textContent).toBe('AL');
      expect(block().querySelector('.telegram-code')).toBeNull();
      expect(shell.calls.filter((c) => (c.args as { resource?: string }).resource === 'telegram').length).toBeGreaterThanOrEqual(2);
    });

    it('offers the command without a bot link, and copies it', async () => {
      const written: string[] = [];
      vi.stubGlobal('navigator', { clipboard: { writeText: async (text: string) => void written.push(text) } });
      const { page, block } = await open(() => ok({ available: true, linked: false }), () => ok({ code: 'K7Q2', expires_at: '2026-12-16T12:30:00Z' }));
      await press(block()!, 'Привязать');
      const code = block()!.querySelector('.telegram-code')!;
      expect(code.textContent).toContain('Отправьте боту проекта команду:');
      expect(code.querySelector('code')?.textContent).toBe('/link K7Q2');
      expect([...code.querySelectorAll('button')].map((b) => b.getAttribute('aria-label') ?? b.textContent)).toEqual(['Скопировать команду', 'Я привязал']);
      await act(async () => code.querySelector<HTMLButtonElement>('button[aria-label="Скопировать команду"]')!.click());
      expect(written).toEqual(['/link K7Q2']);
      expect(page.querySelector('.toast')?.textContent).toBe('Команда скопирована.');
    });
  });
});

// Every control that sends a native command sends one per press: a second press, in the same
// tick (before React has drawn the button disabled) or 15 ms later, sends nothing and shows
// nothing. Commands that end with their work are held until both presses are in; stop and cancel
// answer at once, as the launcher does, and their effect shows only in the next state event.
describe('one press, one command', () => {
  const USER = { id: U1, username: 'steve', rank: 'Игрок', email_verified: false, account_type: 'offline' };
  const SERVER = { id: '5f8e3b1a-2c4d-4e6f-8a9b-0c1d2e3f4a10', name: 'Долина', status: 'online', mode: 'Выживание', minecraft_version: '1.21.1' };
  const state = (name: string) => ({ ...NATIVE_STATUS.launch, state: name, message: '' });
  const type = async (input: HTMLInputElement, value: string) => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    await act(async () => {
      setter.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };
  const withText = (page: HTMLElement, selector: string, text: string) => [...page.querySelectorAll<HTMLButtonElement>(selector)].find((b) => b.textContent?.trim() === text)!;
  const nav = (page: HTMLElement, n: number) => act(async () => (page.querySelector(`.nav-item:nth-child(${n})`) as HTMLButtonElement).click());

  interface Control {
    /** The key of the command (as the fake shell counts it) or "window:<operation>". */
    command: string;
    /** True when the command answers at once; else its reply waits until both presses are in. */
    quick?: boolean;
    signedOut?: boolean;
    /** Replies by command key (see keyOf) for this control's page, the command's own included. */
    replies?: Record<string, () => string>;
    /** Brings the control on screen and returns what one press does. */
    setup: (page: HTMLElement, shell: FakeShell) => Promise<() => void>;
  }
  const click = (find: () => HTMLElement) => () => find().click();
  const submit = (find: () => HTMLFormElement) => () => find().requestSubmit();
  const MIRA = '5f8e3b1a-2c4d-4e6f-8a9b-0c1d2e3f4a02';
  const community = {
    'api_get:friends': () => ok({ items: [{ id: ALEX, username: 'alex', presence: 'online' }], requests: [{ id: REQ1, direction: 'incoming', sender_username: 'mira' }] }),
    'api_get:conversations': () => ok({ items: [{ peer_id: ALEX, username: 'alex', unread: 0 }, { peer_id: MIRA, username: 'mira', unread: 0 }] }),
    'api_action:chat_history': () => ok({ items: [{ id: 3, sender_id: ALEX, body: 'привет', created_at: '2026-12-01T10:00:00Z', read_at: '2026-12-01T10:01:00Z' }], next_cursor: 2 }),
  };
  const openChat = async (page: HTMLElement) => {
    await nav(page, 3);
    await act(async () => button(page, 'Написать alex').click());
  };
  const controls: [string, Control][] = [
    ['the launch bar\'s "Играть"', { command: 'launch_game', setup: async (page) => click(() => page.querySelector('.launchbar .play')!) }],
    ['the hero\'s "Играть"', { command: 'launch_game', setup: async (page) => click(() => page.querySelector('.hero .play')!) }],
    ['"Продолжить" after a cancel', {
      command: 'launch_game',
      setup: async (page, shell) => {
        await act(async () => shell.emit('launcher://state', state('cancelled')));
        return click(() => withText(page, '.launchbar button', 'Продолжить'));
      },
    }],
    ['the repair button', { command: 'prepare_build', setup: async (page) => click(() => page.querySelector('button[title="Проверить и восстановить файлы"]')!) }],
    ['"Пауза"', {
      command: 'cancel_operation',
      quick: true,
      setup: async (page, shell) => {
        await act(async () => shell.emit('launcher://state', state('downloading')));
        return click(() => withText(page, '.launchbar button', 'Пауза'));
      },
    }],
    ['"Отменить"', {
      command: 'cancel_operation',
      quick: true,
      setup: async (page, shell) => {
        await act(async () => shell.emit('launcher://state', state('checking')));
        return click(() => withText(page, '.launchbar button', 'Отменить'));
      },
    }],
    ['"Завершить игру"', {
      command: 'stop_game',
      quick: true,
      setup: async (page, shell) => {
        await act(async () => shell.emit('launcher://state', state('running')));
        return click(() => withText(page, '.launchbar button', 'Завершить игру'));
      },
    }],
    ['"Обновить" in the update banner', { command: 'install_update', setup: async (page) => click(() => page.querySelector('.remote-banner .primary')!) }],
    ['"Провести диагностику"', {
      command: 'run_diagnostics',
      setup: async (page) => {
        await nav(page, 7);
        return click(() => withText(page, '.content button', 'Провести диагностику'));
      },
    }],
    ['"Выйти из аккаунта"', {
      command: 'logout',
      setup: async (page) => {
        await nav(page, 7);
        return click(() => withText(page, '.content button', 'Выйти из аккаунта'));
      },
    }],
    ['the refresh button', { command: 'native_status', setup: async (page) => click(() => page.querySelector('button[title="Обновить"]')!) }],
    ...(['minimize', 'toggle_maximize', 'close'] as const).map((operation, i): [string, Control] => [
      `the window button "${['Свернуть', 'Развернуть', 'Закрыть'][i]}"`,
      { command: `window:${operation}`, setup: async (page) => click(() => button(page, ['Свернуть', 'Развернуть', 'Закрыть'][i]!)) },
    ]),
    ['the sign-in form', {
      command: 'authenticate_project',
      signedOut: true,
      replies: { authenticate_project: () => ok(USER) },
      setup: async (page) => {
        await act(async () => page.querySelector<HTMLButtonElement>('.account')!.click());
        const dialog = page.querySelector('dialog.auth-dialog')!;
        await type(dialog.querySelector<HTMLInputElement>('input[autocomplete="username"]')!, 'steve');
        await type(dialog.querySelector<HTMLInputElement>('input[type="password"]')!, 'secret');
        return submit(() => dialog.querySelector('form')!);
      },
    }],
    ['the password reset form', {
      command: 'password_reset',
      signedOut: true,
      setup: async (page) => {
        await act(async () => page.querySelector<HTMLButtonElement>('.account')!.click());
        await act(async () => withText(page, 'dialog.auth-dialog button', 'Забыли пароль?').click());
        const dialog = page.querySelector('dialog.auth-dialog')!;
        await type(dialog.querySelector<HTMLInputElement>('input[type="email"]')!, 'steve@example.org');
        return submit(() => dialog.querySelector('form')!);
      },
    }],
    ['the chat\'s "Обновить сообщения"', {
      command: 'api_action:chat_history',
      replies: community,
      setup: async (page) => {
        await openChat(page);
        return click(() => button(page, 'Обновить сообщения'));
      },
    }],
    ['the chat\'s "Более ранние сообщения"', {
      command: 'api_action:chat_history',
      replies: community,
      setup: async (page) => {
        await openChat(page);
        return click(() => withText(page, '.content button', 'Более ранние сообщения'));
      },
    }],
    ['another conversation in the chat\'s list', {
      command: 'api_action:chat_history',
      replies: community,
      setup: async (page) => {
        await openChat(page);
        return click(() => [...page.querySelectorAll<HTMLButtonElement>('.conversation')].find((b) => b.textContent?.includes('mira'))!);
      },
    }],
    ['the chat\'s send', {
      command: 'api_action:chat_send',
      replies: { ...community, 'api_action:chat_send': () => ok({ id: 20, sender_id: U1, body: 'привет', created_at: '2026-12-01T10:02:00Z' }) },
      setup: async (page) => {
        await openChat(page);
        await type(page.querySelector<HTMLInputElement>('input[aria-label="Сообщение"]')!, 'привет');
        return submit(() => page.querySelector<HTMLFormElement>('.chat-compose')!);
      },
    }],
    ['"Принять" of a friend request', {
      command: 'api_action:friend_accept',
      replies: community,
      setup: async (page) => {
        await nav(page, 3);
        return click(() => withText(page, '.content button', 'Принять'));
      },
    }],
    ['the safety dialog\'s confirmation', {
      command: 'api_action:friend_remove',
      replies: community,
      setup: async (page) => {
        await nav(page, 3);
        await act(async () => button(page, 'Удалить alex из друзей').click());
        return submit(() => page.querySelector<HTMLFormElement>('dialog.safety-dialog form')!);
      },
    }],
    ['the store\'s "Купить"', {
      command: 'api_action:store_checkout',
      replies: {
        'api_get:config': () => ok({ store_enabled: true }),
        'api_get:store': () => ok({ enabled: true, checkout_available: true, providers: [{ id: 'yookassa', title: 'Банковская карта' }], items: [{ id: P1, kind: 'balance', name: 'Монеты', price_minor: 9900, currency: 'RUB', grant_balance: 100 }] }),
        'api_action:store_checkout': () => ok({ order_id: 'c2a1f7e0-0000-4000-8000-000000000001', opened: true }),
      },
      setup: async (page) => {
        await nav(page, 5);
        return click(() => page.querySelector<HTMLButtonElement>('.product .primary')!);
      },
    }],
    ['the e-mail code of the profile panel', {
      command: 'verify_account_code',
      setup: async (page) => {
        await nav(page, 7);
        await type(page.querySelector<HTMLInputElement>('input[aria-label="Код подтверждения email"]')!, 'abcdefghijABCDEFGHIJ0123456789_-abcdefghijk');
        return submit(() => page.querySelector<HTMLInputElement>('input[aria-label="Код подтверждения email"]')!.form!);
      },
    }],
  ];

  it('stop and cancel stay taken until the launch state moves, and a refused one is free at once', async () => {
    let stopReply = ok(null);
    const shell = installNativeShell((command, args) => {
      if (command === 'stop_game') return stopReply;
      if (command === 'native_status') return ok({ ...NATIVE_STATUS, configured: true });
      if (command === 'restore_session') return ok(USER);
      if (command === 'list_servers') return ok({ items: [SERVER] });
      if (command === 'api_get') return ok((args as { resource: string }).resource === 'config' ? {} : { items: [] });
      return ok(null);
    });
    const page = await mount();
    const stop = () => withText(page, '.launchbar button', 'Завершить игру');
    const stops = () => shell.calls.filter((call) => call.command === 'stop_game').length;
    await act(async () => shell.emit('launcher://state', state('running')));
    await act(async () => stop().click());
    expect(stops()).toBe(1);
    expect(stop().disabled).toBe(true);
    await act(async () => shell.emit('launcher://state', state('exited')));
    await act(async () => shell.emit('launcher://state', state('running')));
    expect(stop().disabled).toBe(false);
    stopReply = refused({ code: 'NO_GAME_PROCESS', message: 'Игра не запущена.' });
    await act(async () => stop().click());
    expect(page.querySelector('.content [role="alert"]')?.textContent).toBe('Игра не запущена.');
    expect(stop().disabled).toBe(false);
    await act(async () => stop().click());
    expect(stops()).toBe(3);
  });

  const gaps: [string, number][] = [
    ['in one tick', 0],
    ['15 ms apart', 15],
  ];
  describe.each(gaps)('pressed twice %s', (_gap, gap) => {
    it.each(controls)('%s sends one command', async (_name, control) => {
      const waiting: (() => void)[] = [];
      const hold = (reply: string) => (control.quick ? reply : new Promise<string>((resolve) => waiting.push(() => resolve(reply))));
      let mounted = false;
      const keyOf = (command: string, args: unknown) =>
        command === 'api_get' ? `api_get:${(args as { resource: string }).resource}` : command === 'api_action' ? `api_action:${(args as { action: string }).action}` : command;
      const shell = installNativeShell((command, args) => {
        const key = keyOf(command, args);
        const status = ok({ ...NATIVE_STATUS, configured: true });
        const given = control.replies?.[key];
        if (mounted && key === control.command) return hold(given ? given() : command === 'run_diagnostics' ? ok({ 'ОС': 'Linux' }) : command === 'native_status' ? status : ok(null));
        if (given) return given();
        if (command === 'native_status') return status;
        if (command === 'restore_session') return ok(control.signedOut ? null : USER);
        if (command === 'list_servers') return ok({ items: [SERVER] });
        if (command === 'check_update') return ok({ version: '0.2.0', channel: 'stable', size: 52428800 });
        if (command === 'api_get') return ok((args as { resource: string }).resource === 'config' ? {} : { items: [] });
        return ok(null);
      });
      const page = await mount();
      const press = await control.setup(page, shell);
      mounted = true;
      if (control.command.startsWith('window:')) shell.windowReply = new Promise((resolve) => waiting.push(() => resolve(ok(null))));
      const sent = () =>
        control.command.startsWith('window:')
          ? shell.windowCalls.filter((call) => call === control.command.slice('window:'.length)).length
          : shell.calls.filter((call) => keyOf(call.command, call.args) === control.command).length;
      const before = sent();
      await act(async () => {
        press();
        if (gap > 0) await new Promise((resolve) => setTimeout(resolve, gap));
        press();
      });
      expect(sent() - before).toBe(1);
      await act(async () => waiting.forEach((release) => release()));
      expect(sent() - before).toBe(1);
      expect(page.querySelector('[role="alert"]')).toBeNull();
    });
  });
});

describe('replies with rows the page cannot name', () => {
  // The launcher hands these on as the project sent them (the contract's cases hold it to that).
  const contract = readContract();
  const relayed = (resource: string) => contract.cases.find((item) => item.relayed !== undefined && (item.args as { resource?: string }).resource === resource)!.relayed;
  const USER = { id: U1, username: 'steve' };
  const show = async (target: number, replies: Record<string, unknown>) => {
    installNativeShell((command, args) => {
      if (command === 'native_status') return ok(NATIVE_STATUS);
      if (command === 'restore_session') return ok(USER);
      if (command === 'list_servers') return ok({ items: [] });
      const resource = (args as { resource?: string }).resource;
      if (command === 'api_get') return ok(replies[resource!] ?? (resource === 'config' ? {} : { items: [] }));
      return ok(null);
    });
    const page = await mount();
    await act(async () => (page.querySelector(`.nav-item:nth-child(${target})`) as HTMLButtonElement).click());
    return page;
  };
  const rows = (page: HTMLElement, selector: string, name: string) =>
    [...page.querySelectorAll(selector)].map((row) => [row.querySelector('.avatar')?.textContent ?? null, row.querySelector(name)?.textContent]);

  it('shows friends and requests without a name as "Игрок", without an id not at all', async () => {
    const page = await show(3, { friends: relayed('friends') });
    expect(rows(page, '.friend', 'strong')).toEqual([['?', 'Игрок'], ['?', 'Игрок'], ['AL', 'alex']]);
    expect(button(page, 'Написать Игрок')).toBeTruthy();
    expect([...page.querySelectorAll('.request')].map((row) => [row.querySelector('strong')?.textContent, row.querySelector('.muted')?.textContent])).toEqual([
      ['Игрок', 'хочет дружить'],
      ['Игрок', 'ожидает ответа'],
      ['oleg', 'ожидает ответа'],
    ]);
  });

  it('shows the home page\'s friends the same way', async () => {
    const page = await show(1, { friends: relayed('friends') });
    expect(rows(page, '.friend', 'strong')).toEqual([['?', 'Игрок'], ['?', 'Игрок'], ['AL', 'alex']]);
  });

  it('shows blocked players without a name as "Игрок", without an id not at all', async () => {
    const page = await show(3, { blocks: relayed('blocks') });
    const blocked = [...page.querySelectorAll('.panel')].find((panel) => panel.querySelector('h2')?.textContent === 'Заблокированные')!;
    expect([...blocked.querySelectorAll('.row.spaced')].map((row) => [row.querySelector('.avatar')?.textContent, row.querySelector('strong')?.textContent])).toEqual([
      ['?', 'Игрок'],
      ['?', 'Игрок'],
      ['GR', 'grief'],
    ]);
  });

  it('shows conversations without a name as "Игрок", without a peer not at all', async () => {
    const page = await show(4, { conversations: relayed('conversations') });
    expect([...page.querySelectorAll('.conversation')].map((row) => [row.querySelector('.avatar')?.textContent, row.querySelector('.conversation-name')?.textContent, row.querySelector('.badge')?.textContent ?? null])).toEqual([
      ['?', 'Игрок', '2'],
      ['?', 'Игрок', null],
      ['AL', 'alex', '1'],
    ]);
  });

  it('lists a device without a name or an id as far as it can', async () => {
    const page = await show(7, { devices: { items: [{ id: D1, name: null, current: true }, { name: 'ноутбук' }, { id: D2, name: 'ПК', os: 'Linux', last_seen_at: '2026-12-01T10:00:00Z' }] } });
    expect([...page.querySelectorAll('.device strong')].map((name) => name.textContent)).toEqual(['', 'ПК']);
  });
});

describe('a page that fails to render', () => {
  const withNews = (news: unknown, user: unknown = null) =>
    installNativeShell((command, args) => {
      if (command === 'native_status') return ok(NATIVE_STATUS);
      if (command === 'restore_session') return ok(user);
      if (command === 'list_servers') return ok({ items: [] });
      if (command === 'api_get') return ok((args as { resource: string }).resource === 'news' ? news : (args as { resource: string }).resource === 'config' ? {} : { items: [] });
      return ok(null);
    });

  it('keeps the frame and its window buttons, and "Повторить" mounts the page again', async () => {
    const spoken = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    // A news date that cannot be formatted fails the home page's render; the frame formats none.
    const formatter: { readonly format: unknown } = Intl.DateTimeFormat.prototype;
    const failing = vi.spyOn(formatter, 'format', 'get').mockReturnValue(() => {
      throw new RangeError('no formatter');
    });
    const shell = withNews({ items: [{ id: 'n1', title: 'Сезон', summary: 'x', published_at: '2026-12-01T12:00:00Z' }] });
    const page = await mount();
    expect(page.querySelector('.page-failure')?.textContent).toContain(INTERNAL_ERROR_TEXT);
    expect(page.querySelector('.sidebar')).not.toBeNull();
    expect(page.querySelector('.launchbar')).not.toBeNull();
    await act(async () => button(page, 'Закрыть').click());
    expect(shell.windowCalls.at(-1)).toBe('close');
    await act(async () => [...page.querySelectorAll<HTMLButtonElement>('.page-failure button')].find((b) => b.textContent === 'Повторить')!.click());
    expect(page.querySelector('.page-failure')).not.toBeNull();
    // Another page renders; the failed one fails again on its own.
    await act(async () => (page.querySelector('.nav-item:nth-child(2)') as HTMLButtonElement).click());
    expect(page.querySelector('.page-failure')).toBeNull();
    expect(page.querySelector('.page-heading h1')?.textContent).toBe('Выбери свою историю');
    failing.mockRestore();
    spoken.mockRestore();
  });

  it('falls back to a minimal frame whose "Закрыть" closes the window when the frame itself fails', async () => {
    const spoken = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    // A rank that is no text breaks the sidebar's account button.
    const shell = withNews({ items: [] }, { id: U1, username: 'steve', rank: { name: 'VIP' } });
    const page = await mount();
    expect(page.querySelector('.sidebar')).toBeNull();
    expect(page.querySelector('[role="alert"]')?.textContent).toBe(INTERNAL_ERROR_TEXT);
    await act(async () => button(page, 'Закрыть').click());
    expect(shell.windowCalls).toEqual(['close']);
    spoken.mockRestore();
  });
});

describe('PageBoundary', () => {
  it('mounts the page afresh on "Повторить"', async () => {
    const spoken = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let throws = true;
    let mounts = 0;
    function Flaky() {
      useEffect(() => {
        mounts += 1;
      }, []);
      if (throws) throw new Error('broken');
      return <p className="fine">работает</p>;
    }
    rendered = await renderStrict(
      <PageBoundary>
        <Flaky />
      </PageBoundary>,
    );
    const page = rendered.container;
    expect(page.querySelector('[role="alert"]')?.textContent).toContain(INTERNAL_ERROR_TEXT);
    throws = false;
    await act(async () => page.querySelector('button')!.click());
    expect(page.querySelector('.fine')?.textContent).toBe('работает');
    expect(mounts).toBeGreaterThan(0);
    spoken.mockRestore();
  });
});

describe('an earlier sign-in still refreshing', () => {
  it('leaves the sign-in dialog closable and usable once it is opened again', async () => {
    const USER = { id: U1, username: 'steve' };
    let statusCalls = 0;
    const shell = installNativeShell((command, args) => {
      if (command === 'native_status') return (statusCalls += 1) === 1 ? ok(NATIVE_STATUS) : new Promise(() => undefined);
      if (command === 'restore_session') return ok(null);
      if (command === 'authenticate_project') return ok(USER);
      if (command === 'list_servers') return ok({ items: [] });
      if (command === 'api_get') return ok((args as { resource: string }).resource === 'config' ? {} : { items: [] });
      return ok(null);
    });
    const page = await mount();
    const dialog = page.querySelector<HTMLDialogElement>('dialog.auth-dialog')!;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    const signIn = async () => {
      await act(async () => page.querySelector<HTMLButtonElement>('.account')!.click());
      await act(async () => {
        for (const [selector, value] of [['input[autocomplete="username"]', 'steve'], ['input[type="password"]', 'secret']] as const) {
          const input = dialog.querySelector<HTMLInputElement>(selector)!;
          setter.call(input, value);
          input.dispatchEvent(new Event('input', { bubbles: true }));
        }
      });
      await act(async () => dialog.querySelector('form')!.requestSubmit());
    };
    await signIn();
    expect(page.querySelector('.account strong')?.textContent).toBe('steve');
    await act(async () => (page.querySelector('.nav-item:nth-child(7)') as HTMLButtonElement).click());
    await act(async () => [...page.querySelectorAll<HTMLButtonElement>('.content button')].find((b) => b.textContent?.trim() === 'Выйти из аккаунта')!.click());
    expect(page.querySelector('.account strong')?.textContent).toBe('Ваш аккаунт');

    // The first sign-in's refresh never ends; the dialog opened again does not wait for it.
    await signIn();
    expect(shell.calls.filter((call) => call.command === 'authenticate_project')).toHaveLength(2);
    await act(async () => (page.querySelector('.nav-item:nth-child(7)') as HTMLButtonElement).click());
    await act(async () => [...page.querySelectorAll<HTMLButtonElement>('.content button')].find((b) => b.textContent?.trim() === 'Выйти из аккаунта')!.click());
    await act(async () => page.querySelector<HTMLButtonElement>('.account')!.click());
    expect(dialog.querySelector<HTMLButtonElement>('button[aria-label="Закрыть"]')!.disabled).toBe(false);
    expect(dialog.querySelector<HTMLButtonElement>('button[type="submit"]')!.textContent).toBe('Войти');
    await act(async () => dialog.querySelector<HTMLButtonElement>('button[aria-label="Закрыть"]')!.click());
    expect(dialog.open).toBe(false);
  });
});

describe('a dialog closed with its own button', () => {
  const USER = { id: U1, username: 'steve' };
  const signedIn = () =>
    installNativeShell((command, args) => {
      if (command === 'native_status') return ok(NATIVE_STATUS);
      if (command === 'restore_session') return ok(USER);
      if (command === 'list_servers') return ok({ items: [] });
      if (command === 'crash_preview') return ok({ id: REPORT1, buildId: 'b', exitCode: 1, createdAt: 1767225600, report: 'отчёт' });
      if (command === 'api_get') {
        const resource = (args as { resource: string }).resource;
        if (resource === 'friends') return ok({ items: [{ id: ALEX, username: 'alex', presence: 'online' }], requests: [] });
        return ok(resource === 'config' ? {} : { items: [] });
      }
      return ok(null);
    });

  it('gives the keyboard back to the control that opened the safety dialog', async () => {
    signedIn();
    const page = await mount();
    await act(async () => (page.querySelector('.nav-item:nth-child(3)') as HTMLButtonElement).click());
    const remove = button(page, 'Удалить alex из друзей');
    remove.focus();
    await act(async () => remove.click());
    const dialog = page.querySelector('dialog.safety-dialog')!;
    dialog.querySelector<HTMLButtonElement>('button[aria-label="Закрыть"]')!.focus();
    await act(async () => dialog.querySelector<HTMLButtonElement>('button[aria-label="Закрыть"]')!.click());
    expect(page.querySelector('dialog.safety-dialog')).toBeNull();
    expect(document.activeElement).toBe(remove);
  });

  it('gives the keyboard back to the control that had it when the crash report opened', async () => {
    const shell = signedIn();
    const page = await mount();
    const refresh = page.querySelector<HTMLButtonElement>('button[title="Обновить"]')!;
    refresh.focus();
    await act(async () => shell.emit('launcher://state', { ...NATIVE_STATUS.launch, state: 'crashed' }));
    const dialog = page.querySelector('dialog.crash-dialog')!;
    const leave = [...dialog.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === 'Закрыть без отправки')!;
    leave.focus();
    await act(async () => leave.click());
    expect(page.querySelector('dialog.crash-dialog')).toBeNull();
    expect(document.activeElement).toBe(refresh);
  });
});

describe('the report reason', () => {
  it('counts bytes as the launcher does, shows the count, and refuses 251 two-byte letters', async () => {
    const { SafetyDialog } = await import('./community/SafetyDialog');
    rendered = await renderStrict(<SafetyDialog action={{ kind: 'report', name: 'alex', messageId: '7' }} onClose={() => undefined} onConfirm={async () => undefined} />);
    const page = rendered.container;
    const area = page.querySelector('textarea')!;
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!;
    const write = (value: string) =>
      act(async () => {
        setter.call(area, value);
        area.dispatchEvent(new Event('input', { bubbles: true }));
      });
    const submit = () => page.querySelector<HTMLButtonElement>('button[type="submit"]')!;
    await write('ж'.repeat(250));
    expect(page.querySelector('.reason-count')?.textContent).toBe('500 / 500 байт');
    expect(submit().disabled).toBe(false);
    await write('ж'.repeat(251));
    expect(page.querySelector('.reason-count')?.textContent).toBe('502 / 500 байт');
    expect(submit().disabled).toBe(true);
  });
});

describe('a reply for the session it was asked under', () => {
  const STEVE = { id: U1, username: 'steve', rank: 'Игрок' };
  const MIRA = { id: U2, username: 'mira', rank: 'Игрок' };
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  const fill = async (input: HTMLInputElement, value: string) => {
    await act(async () => {
      setter.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };
  const signIn = async (page: HTMLElement, name: string) => {
    await act(async () => page.querySelector<HTMLButtonElement>('.account')!.click());
    const dialog = page.querySelector<HTMLDialogElement>('dialog.auth-dialog')!;
    await fill(dialog.querySelector<HTMLInputElement>('input[autocomplete="username"]')!, name);
    await fill(dialog.querySelector<HTMLInputElement>('input[type="password"]')!, 'secret');
    await act(async () => dialog.querySelector('form')!.requestSubmit());
    return dialog;
  };
  const accountName = (page: HTMLElement) => page.querySelector('.account strong')?.textContent;
  const errorLine = (page: HTMLElement) => page.querySelector('.content [role="alert"]')?.textContent ?? null;

  // The first refresh's call waits while mira signs in; its late answer is the row's.
  const late: [string, string, string][] = [
    ['a restore of the account before does not replace mira', 'restore_session', ok(STEVE)],
    ['a restore refused for the signed-out page does not sign mira out', 'restore_session', refused({ code: 'AUTH_REQUIRED', message: 'Сессия отсутствует или истекла. Войдите в аккаунт.', recoverable: true })],
    ['a restore that failed before the sign-in shows no error after it', 'restore_session', refused({ code: 'NETWORK_ERROR', message: 'Не удалось выполнить запрос с проверкой TLS.', recoverable: true })],
    ['a load refused before the sign-in shows no error after it', 'list_servers', refused({ code: 'AUTH_REQUIRED', message: 'Сессия отсутствует или истекла. Войдите в аккаунт.', recoverable: true })],
  ];
  it.each(late)('%s', async (_name, waits, reply) => {
    let signedIn = false;
    const waiting: (() => void)[] = [];
    const shell = installNativeShell((command, args) => {
      if (command === waits && !signedIn) return new Promise<string>((resolve) => waiting.push(() => resolve(reply)));
      if (command === 'native_status') return ok(NATIVE_STATUS);
      if (command === 'restore_session') return ok(signedIn ? MIRA : null);
      if (command === 'authenticate_project') return ok(MIRA);
      if (command === 'list_servers') return ok({ items: [] });
      if (command === 'api_get') return ok((args as { resource: string }).resource === 'config' ? {} : { items: [] });
      return ok(null);
    });
    const page = await mount();
    expect(waiting.length).toBeGreaterThan(0);
    signedIn = true;
    const dialog = await signIn(page, 'mira');
    expect(dialog.open).toBe(false);
    expect(accountName(page)).toBe('mira');

    await act(async () => waiting.forEach((release) => release()));
    expect(accountName(page)).toBe('mira');
    expect(errorLine(page)).toBeNull();
    expect(shell.calls.filter((call) => call.command === 'authenticate_project')).toHaveLength(1);
  });

  it('keeps the update installing, and its button taken, through a sign-out and a sign-in', async () => {
    // The session the launcher holds.
    let held: typeof STEVE | null = STEVE;
    const shell = installNativeShell((command, args) => {
      if (command === 'native_status') return ok(NATIVE_STATUS);
      if (command === 'restore_session') return ok(held);
      if (command === 'authenticate_project') return ok((held = MIRA));
      if (command === 'check_update') return ok({ version: '0.2.0', channel: 'stable', size: 52428800 });
      if (command === 'install_update') return new Promise(() => undefined);
      if (command === 'list_servers') return ok({ items: [] });
      if (command === 'api_get') return ok((args as { resource: string }).resource === 'config' ? {} : { items: [] });
      return ok(null);
    });
    const page = await mount();
    const install = () => page.querySelector<HTMLButtonElement>('.remote-banner .primary')!;
    await act(async () => install().click());
    expect(install().textContent).toContain('Обновляем…');

    await act(async () => (page.querySelector('.nav-item:nth-child(7)') as HTMLButtonElement).click());
    held = null;
    await act(async () => [...page.querySelectorAll<HTMLButtonElement>('.content button')].find((b) => b.textContent?.trim() === 'Выйти из аккаунта')!.click());
    expect(accountName(page)).toBe('Ваш аккаунт');
    expect(install().disabled).toBe(true);
    await signIn(page, 'mira');
    expect(accountName(page)).toBe('mira');
    expect(install().textContent).toContain('Обновляем…');
    await act(async () => install().click());
    expect(shell.calls.filter((call) => call.command === 'install_update')).toHaveLength(1);
  });
});

describe('the sign-in dialog', () => {
  it('opens in its first field, and a sign-in answered "unauthorised" says the name or password did not fit', async () => {
    installNativeShell((command, args) => {
      if (command === 'native_status') return ok(NATIVE_STATUS);
      if (command === 'restore_session') return ok(null);
      if (command === 'authenticate_project') return refused({ code: 'AUTH_REQUIRED', message: 'Сессия отсутствует или истекла. Войдите в аккаунт.', recoverable: true });
      if (command === 'list_servers') return ok({ items: [] });
      if (command === 'api_get') return ok((args as { resource: string }).resource === 'config' ? {} : { items: [] });
      return ok(null);
    });
    const page = await mount();
    await act(async () => page.querySelector<HTMLButtonElement>('.account')!.click());
    const dialog = page.querySelector<HTMLDialogElement>('dialog.auth-dialog')!;
    const identifier = dialog.querySelector<HTMLInputElement>('input[autocomplete="username"]')!;
    expect(document.activeElement).toBe(identifier);

    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    await act(async () => {
      for (const [input, value] of [[identifier, 'steve'], [dialog.querySelector<HTMLInputElement>('input[type="password"]')!, 'wrong']] as const) {
        setter.call(input, value);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    await act(async () => dialog.querySelector('form')!.requestSubmit());
    expect(dialog.querySelector('[role="alert"]')?.textContent).toBe('Неверное имя игрока, email или пароль.');
    expect(dialog.open).toBe(true);
  });
});

describe('the keyboard after an action takes its control away', () => {
  const USER = { id: U1, username: 'steve', rank: 'Игрок', email_verified: true };
  const DEVICES = [
    { id: D1, name: 'Этот ПК', os: 'Linux', last_seen_at: '2026-12-01T10:00:00Z', current: true, trusted: true },
    { id: D2, name: 'Ноутбук', os: 'Linux', last_seen_at: '2026-12-01T10:00:00Z', current: false, trusted: true },
    { id: D3, name: 'Планшет', os: 'Android', last_seen_at: '2026-12-01T10:00:00Z', current: false, trusted: true },
  ];
  const FRIENDS = [{ id: ALEX, username: 'alex', presence: 'online' }, { id: 'a0d1e2f3-0000-4000-8000-0000000000a2', username: 'mira', presence: 'offline' }];
  const REQUESTS = [
    { id: REQ1, direction: 'incoming', sender_username: 'oleg' },
    { id: REQ2, direction: 'outgoing', recipient_username: 'nina' },
  ];
  // What the project holds; each action changes it, and the next read shows the change.
  const project = () => ({ signedIn: false, devices: DEVICES.map((d) => ({ ...d })), friends: [...FRIENDS], requests: [...REQUESTS] });
  const shellFor = (state: ReturnType<typeof project>) =>
    installNativeShell((command, args) => {
      const { resource, action, payload } = args as { resource?: string; action?: string; payload?: Record<string, string> };
      if (command === 'native_status') return ok(NATIVE_STATUS);
      if (command === 'restore_session') return ok(state.signedIn ? USER : null);
      if (command === 'authenticate_project') return ((state.signedIn = true), ok(USER));
      if (command === 'logout') return ((state.signedIn = false), ok(null));
      if (command === 'list_servers') return ok({ items: [] });
      if (command === 'api_get' && resource === 'devices') return ok({ items: state.devices });
      if (command === 'api_get' && resource === 'friends') return ok({ items: state.friends, requests: state.requests });
      if (command === 'api_get') return ok(resource === 'config' ? {} : { items: [] });
      if (action === 'device_revoke') state.devices = state.devices.map((d) => (d.id === payload!.device_id ? { ...d, revoked_at: '2026-12-02T10:00:00Z' } : d));
      if (action === 'friend_accept') state.requests = state.requests.filter((r) => r.id !== payload!.request_id);
      if (action === 'friend_remove') state.friends = state.friends.filter((f) => f.id !== payload!.user_id);
      return ok(null);
    });
  const find = (page: HTMLElement, name: string) =>
    [...page.querySelectorAll<HTMLButtonElement>('.content button')].find((b) => b.getAttribute('aria-label') === name || b.textContent?.trim() === name) ?? null;
  // As the keyboard does it: the control has the focus, Enter presses it.
  const press = async (page: HTMLElement, name: string) => {
    const control = find(page, name);
    if (!control) throw new Error(`no control ${name}`);
    await act(async () => control.focus());
    await act(async () => control.click());
  };
  const confirm = (page: HTMLElement) => act(async () => page.querySelector<HTMLFormElement>('dialog.safety-dialog form')!.requestSubmit());
  const signIn = async (page: HTMLElement) => {
    const dialog = page.querySelector<HTMLDialogElement>('dialog.auth-dialog')!;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    await act(async () => {
      for (const [selector, value] of [['input[autocomplete="username"]', 'steve'], ['input[type="password"]', 'secret']] as const) {
        const input = dialog.querySelector<HTMLInputElement>(selector)!;
        setter.call(input, value);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    await act(async () => dialog.querySelector('form')!.requestSubmit());
  };
  const nav = (page: HTMLElement, n: number) => act(async () => (page.querySelector(`.nav-item:nth-child(${n})`) as HTMLButtonElement).click());
  // Names the control that has the keyboard as a player reads it.
  const focused = () => {
    const active = document.activeElement as HTMLElement | null;
    if (!active || active === document.body) return 'nothing';
    return active.getAttribute('aria-label') ?? (active.textContent?.trim() || active.tagName.toLowerCase());
  };

  const cases: [string, { signedIn: boolean; page: number }, (page: HTMLElement) => Promise<void>, string][] = [
    ['signing in from Settings: the control that took the place of "Войти в аккаунт"', { signedIn: false, page: 7 }, async (page) => {
      await press(page, 'Войти в аккаунт');
      await signIn(page);
    }, 'Выйти из аккаунта'],
    ['signing out: "Войти в аккаунт", which took its place', { signedIn: true, page: 7 }, (page) => press(page, 'Выйти из аккаунта'), 'Войти в аккаунт'],
    ['revoking a device: the next row\'s control', { signedIn: true, page: 7 }, async (page) => {
      await press(page, 'Отозвать устройство Ноутбук');
      await confirm(page);
    }, 'Отозвать устройство Планшет'],
    ['revoking the last row\'s device: the control after the list', { signedIn: true, page: 7 }, async (page) => {
      await press(page, 'Отозвать устройство Планшет');
      await confirm(page);
    }, 'Выйти из аккаунта'],
    ['accepting a request: the next request\'s control', { signedIn: true, page: 3 }, (page) => press(page, 'Принять'), 'Отменить'],
    ['removing a friend in the safety dialog: the next row', { signedIn: true, page: 3 }, async (page) => {
      await press(page, 'Удалить alex из друзей');
      await confirm(page);
    }, 'Написать mira'],
    ['removing the last friend: the list\'s panel\'s first control', { signedIn: true, page: 3 }, async (page) => {
      await press(page, 'Удалить alex из друзей');
      await confirm(page);
      await press(page, 'Удалить mira из друзей');
      await confirm(page);
    }, 'Имя игрока'],
  ];

  it.each(cases)('%s', async (_name, start, steps, expected) => {
    const state = project();
    state.signedIn = start.signedIn;
    shellFor(state);
    const page = await mount();
    await nav(page, start.page);
    await steps(page);
    expect(page.querySelector('dialog[open]')).toBeNull();
    expect(focused()).toBe(expected);
  });
});
