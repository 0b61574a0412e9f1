// @vitest-environment jsdom
import { StrictMode, act } from 'react';
import { createRoot } from 'react-dom/client';
import type { Root } from 'react-dom/client';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { LauncherApp } from './LauncherApp';
import { GENERIC_REFUSAL_TEXT } from './native/commands';
import { NATIVE, flowIt, installNativeShell, ok, refused } from './native/testing/fakeShell';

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

let container: HTMLElement;
let root: Root | undefined;

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
});

afterEach(async () => {
  await act(async () => root?.unmount());
  root = undefined;
  container.remove();
  vi.unstubAllGlobals();
});

async function mount(): Promise<HTMLElement> {
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
  await act(async () => {
    root!.render(
      <StrictMode>
        <LauncherApp />
      </StrictMode>,
    );
  });
  return container;
}

function button(page: HTMLElement, name: string): HTMLButtonElement {
  const found = page.querySelector<HTMLButtonElement>(`button[aria-label="${name}"]`);
  if (!found) throw new Error(`no button ${name}`);
  return found;
}

describe('LauncherApp', () => {
  flowIt(['api_get'])('starts with the status, then the session, then servers, news and configuration, and follows the state event', async () => {
    const shell = installNativeShell((command, args) => {
      if (command === 'native_status') return ok({ ...NATIVE_STATUS, configured: true });
      if (command === 'restore_session') return ok({ id: 'u1', username: 'steve', rank: 'Игрок' });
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

  flowIt(['api_get']).each(refreshCases)('%s', async (_name, refusals, expected) => {
    localStorage.setItem('varnolet.offline.v1', JSON.stringify({ servers: [{ id: 'o1', name: 'Старый', status: 'online' }, { id: 'o2', name: 'Второй', status: 'online' }], news: [], at: 1 }));
    const shell = installNativeShell((command, args) => {
      if (refusals[command]) return refused(refusals[command]);
      if (command === 'native_status') return ok(NATIVE_STATUS);
      if (command === 'restore_session') return ok({ id: 'u1', username: 'steve' });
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

  flowIt(['api_get', 'check_update', 'install_update'])('shows the update, outdated, maintenance and announcement banners from the status and configuration', async () => {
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
        if (command === 'restore_session') return ok({ id: 'u1', username: 'steve' });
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
    const USER = { id: 'u1', username: 'steve', rank: 'Игрок' };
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

    flowIt(['crash_preview', 'send_crash_report'])('shows a crash once per id, lets it be sent only after it was read, and sends it once', async () => {
      let id = 'r1';
      let release: (() => void) | undefined;
      const shell = signedIn({
        crash_preview: () => ok(preview(id)),
        send_crash_report: () => new Promise((resolve) => (release = () => resolve(ok({ id: 'sent' })))),
      });
      const page = await mount();
      await act(async () => shell.emit('launcher://state', crashed));
      expect(dialog(page)?.querySelector('h2')?.textContent).toBe('Игра неожиданно завершилась');
      expect(dialog(page)?.textContent).toContain(`Код завершения: 0 · ${new Date(1767225600000).toLocaleString('ru-RU')}`);
      const consent = dialog(page)!.querySelector<HTMLInputElement>('.crash-consent input')!;
      expect(consent.disabled).toBe(true);
      expect(named(page, 'Отправить отчёт').disabled).toBe(true);

      await act(async () => named(page, 'Посмотреть диагностику').click());
      expect(dialog(page)?.querySelector('.crash-output')?.textContent).toBe('отчёт r1\n<b>не разметка</b>');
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
      expect(shell.calls.filter((c) => c.command === 'send_crash_report').map((c) => c.args)).toEqual([{ request: { reportId: 'r1', consent: true } }]);
      expect(dialog(page)).toBeNull();
      expect(page.querySelector('.toast')?.textContent).toBe('Отчёт отправлен. Спасибо за помощь!');

      // The same report again: not shown twice. A new one: a fresh dialog, consent cleared.
      await act(async () => shell.emit('launcher://state', idle));
      await act(async () => shell.emit('launcher://state', crashed));
      expect(shell.calls.filter((c) => c.command === 'crash_preview')).toHaveLength(2);
      expect(dialog(page)).toBeNull();
      id = 'r2';
      await act(async () => shell.emit('launcher://state', idle));
      await act(async () => shell.emit('launcher://state', crashed));
      expect(dialog(page)?.querySelector<HTMLInputElement>('.crash-consent input')?.checked).toBe(false);
    });

    flowIt(['crash_preview', 'send_crash_report'])('keeps the dialog and the consent when sending fails', async () => {
      const shell = signedIn({
        crash_preview: () => ok(preview('r1')),
        send_crash_report: () => refused({ code: 'CRASH_REPORT_MISSING', message: 'Отчёт отсутствует или уже отправлен.' }),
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
      const expected = NATIVE.unbuilt.includes('crash_preview') ? NATIVE.refusal.message : 'Нет отчёта.';
      expect(page.querySelector('.content [role="alert"]')?.textContent).toBe(expected);
    });

    flowIt(['get_skin'])('draws the account\'s skin as its avatar and forgets it for another account', async () => {
      let user: unknown = USER;
      signedIn({ restore_session: () => ok(user), get_skin: () => ok((user as { id: string }).id === 'u1' ? { png_base64: 'iVBORw0KGgo=', model: 'classic' } : null) });
      const page = await mount();
      expect(page.querySelector('.account canvas.avatar.avatar-skin')?.getAttribute('aria-label')).toBe('Голова скина');
      user = { id: 'u2', username: 'alex' };
      await act(async () => page.querySelector<HTMLButtonElement>('button[title="Обновить"]')!.click());
      expect(page.querySelector('.account canvas')).toBeNull();
      expect(page.querySelector('.account .avatar')?.textContent).toBe('AL');
    });
  });
});
