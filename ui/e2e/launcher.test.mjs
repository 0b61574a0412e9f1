// The built page in Chromium, served with the shell's policy, against a fake shell bridge.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chromium } from 'playwright-core';
import { fakeBridgeScript } from './fakeBridge.mjs';
import { readNativeRecords } from './nativeRecords.mjs';
import { makePng } from './png.mjs';
import { servePage } from './server.mjs';

const ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync'];
const RESULTS = new URL('../test-results/', import.meta.url);
const MIB = 1048576;

const IDLE = { state: 'idle', completedBytes: 0, totalBytes: 0, bytesPerSecond: 0, etaSeconds: null, message: '', code: null, processId: null };
const STATUS = { platform: 'linux', configured: true, api: true, capabilities: ['project_auth', 'microsoft'], launch: IDLE, physicalMemoryMb: 16384, downloadConcurrencyMax: 4, version: '0.1.1' };
const USER = { id: 'a0000000-0000-4000-8000-000000000001', username: 'steve', rank: 'Игрок', email_verified: true };
const VALLEY = '11111111-1111-4111-8111-111111111111';
const PLAINS = '22222222-2222-4222-8222-222222222222';
const SERVERS = {
  items: [
    { id: VALLEY, slug: 'valley', name: 'Долина', description: 'Выживание с друзьями и ярмарками по выходным.', host: 'a', port: 25565, mode: 'Выживание', minecraft_version: '1.21.1', status: 'online', maintenance: false, players_online: 42, players_max: 200, latency_ms: 38 },
    { id: PLAINS, slug: 'plains', name: 'Равнины', description: 'Творческий мир для больших построек.', host: 'b', port: 25565, mode: 'Творчество', minecraft_version: '1.20.4', status: 'online', maintenance: false, players_online: 7, players_max: 100, latency_ms: 0 },
    { id: '33333333-3333-4333-8333-333333333333', slug: 'sky', name: 'Скайблок', description: 'Острова в небе.', host: 'c', port: 25565, mode: 'Скайблок', minecraft_version: '1.21.1', status: 'online', maintenance: true, players_online: null, players_max: null, latency_ms: null },
  ],
};
const NEWS = {
  items: [
    { id: 'n1', title: 'Сезон урожая открыт', summary: 'Ярмарка, новые рецепты и награды за участие.', body: 'Полный текст новости о сезоне урожая.', published_at: '2026-09-01T10:00:00Z', pinned: true },
    { id: 'n2', title: '<img src=x onerror="window.__pwned=1">Патч 1.4', summary: 'Исправления и улучшения.', published_at: 'когда-то', pinned: false },
  ],
};
const CONFIG = { store_enabled: false, minimum_launcher_version: '0.1.0', maintenance: false, maintenance_message: '', announcement: '' };

// The launcher's own records: the fake bridge refuses what the launcher refuses, with its code.
const NATIVE = readNativeRecords();
// Ids as the launcher checks them: every id it names a resource by is a UUID.
const ALEX = '5f8e3b1a-2c4d-4e6f-8a9b-0c1d2e3f4a01';
const MIRA = '5f8e3b1a-2c4d-4e6f-8a9b-0c1d2e3f4a02';
const OLEG_REQUEST = '7a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c01';
const GRIEF = '3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e01';
const THIS_PC = '9d3a0c61-0000-4000-8000-000000000001';
const LAPTOP = '9d3a0c61-0000-4000-8000-000000000002';
const FARMER = '6b8f2d40-0000-4000-8000-000000000001';

function scenario(replies = {}, storage = {}) {
  const known = new Set(Object.keys(NATIVE.commands));
  for (const key of Object.keys(replies)) assert.ok(known.has(key.split(':')[0]), `no native command ${key}`);
  return {
    native: NATIVE,
    replies: {
      native_status: { ok: STATUS },
      restore_session: { ok: null },
      list_servers: { ok: SERVERS },
      'api_get:news': { ok: NEWS },
      'api_get:config': { ok: CONFIG },
      'api_get:friends': { ok: { items: [{ id: ALEX, username: 'alex', presence: 'playing', server_name: 'Долина' }, { id: MIRA, username: 'mira', presence: 'offline' }] } },
      check_update: { ok: null },
      ...replies,
    },
    storage,
  };
}

let server;
before(async () => {
  server = await servePage(new URL('../dist/', import.meta.url));
  mkdirSync(RESULTS, { recursive: true });
});
after(async () => {
  await server?.stop();
});

// `sheet` rewrites the served style sheet (e.g. to take a font off the stack) before the page loads it.
async function open(setup, { width = 1280, height = 800, storage, sheet } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'varn-e2e-'));
  const context = await chromium.launchPersistentContext(dir, { executablePath: '/usr/bin/chromium', args: ARGS, viewport: { width, height } });
  const page = context.pages()[0] ?? (await context.newPage());
  if (sheet) {
    await page.route('**/app.css', async (route) => {
      const response = await route.fetch();
      await route.fulfill({ response, body: sheet(await response.text()) });
    });
  }
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  if (setup) await page.addInitScript({ content: fakeBridgeScript(setup) });
  // Each painted frame's theme and body colour, from the first on, up to five frames after the root drew.
  await page.addInitScript(() => {
    const frames = { list: [], done: false };
    window.__frames = frames;
    let drawn = 0;
    const tick = () => {
      if (document.body) frames.list.push({ theme: document.documentElement.dataset.theme, background: getComputedStyle(document.body).backgroundColor, drawn: document.querySelector('.launcher') !== null, art: document.querySelector('.backdrop .decor, .season-layer') !== null });
      if (document.querySelector('.launcher')) drawn += 1;
      if (drawn >= 5) frames.done = true;
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  if (storage) {
    await page.addInitScript((entries) => {
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, JSON.stringify(value));
    }, storage);
  }
  await page.goto(`${server.origin}/index.html`);
  await page.locator('.launcher').waitFor();
  return {
    page,
    problems,
    keys: () => page.evaluate(() => window.__fake.keys()),
    calls: (key) => page.evaluate((k) => window.__fake.calls.filter((c) => c.key === k).map((c) => c.args), key),
    release: (key, reply) => page.evaluate(([k, r]) => window.__fake.release(k, r), [key, reply]),
    emit: (payload) => page.evaluate((p) => window.__fake.emit('launcher://state', p), payload),
    shot: (name) => page.screenshot({ path: new URL(`${name}.png`, RESULTS).pathname, animations: 'disabled' }),
    // Closes the window; a reply the launcher could never have sent fails the test here.
    close: async () => {
      const faults = setup ? await page.evaluate(() => window.__fake.faults).catch(() => []) : [];
      await context.close();
      rmSync(dir, { recursive: true, force: true });
      assert.deepEqual(faults, [], 'replies the launcher never sends');
    },
  };
}

async function until(check, what) {
  for (let i = 0; i < 100; i += 1) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 30));
  }
  assert.fail(`timed out waiting for ${what}`);
}

const text = (page, selector) => page.locator(selector).first().innerText();
const dialogOpen = (page) => page.locator('dialog.auth-dialog').evaluate((d) => d.open);

describe('start-up', () => {
  it('outside the launcher shows the preview state and calls nothing', async () => {
    const t = await open(undefined);
    try {
      const { page } = t;
      assert.equal(await text(page, '.connection'), 'Ожидает подключения');
      await page.getByText('Просмотр интерфейса • подключение доступно в приложении').waitFor();
      for (const name of ['Свернуть', 'Развернуть', 'Закрыть']) assert.equal(await page.getByRole('button', { name, exact: true }).isDisabled(), true);
      assert.equal(await text(page, '.version'), '');
      assert.deepEqual(t.problems, []);
      // The browser's own favicon probe aside, the page asks for nothing but its three files.
      assert.deepEqual(server.requests.filter((p) => !['/index.html', '/app.js', '/app.css', '/favicon.ico'].includes(p)), []);
      await t.shot('preview-dark');
    } finally {
      await t.close();
    }
  });

  it('with api false loads nothing beyond the status', async () => {
    const t = await open(scenario({ native_status: { ok: { ...STATUS, api: false } } }));
    try {
      await t.page.locator('.version', { hasText: '0.1.1' }).waitFor();
      assert.equal(await text(t.page, '.connection'), 'Ожидает подключения');
      assert.deepEqual([...new Set(await t.keys())].sort(), ['native_status', 'set_download_settings']);
    } finally {
      await t.close();
    }
  });

  it('asks for the status, then the session, then servers, news and configuration, and shows them as text', async () => {
    const t = await open(scenario({ 'api_get:config': { ok: { ...CONFIG, announcement: 'Турнир в субботу!' } } }));
    try {
      const { page } = t;
      await page.locator('.connection', { hasText: 'Подключено' }).waitFor();
      const keys = await t.keys();
      assert.deepEqual(keys.slice(0, 2), ['native_status', 'restore_session']);
      assert.deepEqual(keys.slice(2, 5).sort(), ['api_get:config', 'api_get:news', 'list_servers']);
      assert.deepEqual(await t.calls('set_download_settings'), [{ request: { concurrency: 4, limitKibPerSecond: 0 } }]);
      assert.ok((await text(page, '.launchbar-info')).includes('Долина'));
      await page.getByText('Турнир в субботу!').waitFor();
      // Outside text is text: the markup in a news title stays visible and runs nothing.
      await page.getByText('<img src=x onerror="window.__pwned=1">Патч 1.4').waitFor();
      assert.equal(await page.evaluate(() => document.querySelectorAll('.content img').length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      const snapshot = await page.evaluate(() => JSON.parse(localStorage.getItem('varnolet.offline.v1')));
      assert.deepEqual(snapshot.servers[0], { id: VALLEY, name: 'Долина', description: SERVERS.items[0].description, mode: 'Выживание', minecraft_version: '1.21.1', status: 'online', maintenance: false });
      await t.shot('home-dark');
      await page.locator('.content').evaluate((content) => content.scrollTo({ top: content.scrollHeight, behavior: 'instant' }));
      await t.shot('home-bottom-dark');

      await page.locator('.news-card', { hasText: 'Сезон урожая' }).click();
      await page.locator('dialog.news-dialog .article-body', { hasText: 'Полный текст новости' }).waitFor();
      await t.shot('news-dialog-dark');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('dialog.news-dialog').evaluate((d) => d.open), false);
      assert.deepEqual(t.problems, []);
    } finally {
      await t.close();
    }
  });

  // The start-up script renders the page itself, so the first frame that paints anything holds it
  // (no empty frame before it, which delayed the page by one frame's paint); the art joins later.
  it('paints the page in its first painted frame and the art in a later one', async () => {
    const t = await open(undefined, { storage: { 'varn-preferences': { season: 'winter' } } });
    try {
      const { page } = t;
      await page.waitForFunction(() => window.__frames && window.__frames.done);
      const frames = await page.evaluate(() => window.__frames.list);
      const painted = frames.filter((f) => f.drawn || f.background !== 'rgba(0, 0, 0, 0)');
      assert.deepEqual(painted[0], { ...painted[0], drawn: true, art: false });
      assert.ok(painted.some((f) => f.art), 'the art joins within five frames');
    } finally {
      await t.close();
    }
  });
});

describe('sign-in', () => {
  it('closes by Escape while signing in, then confirms a new device and signs in', async () => {
    const untrusted = { code: 'DEVICE_NOT_TRUSTED', message: 'Новое устройство. Введите код из письма, отправленного на email аккаунта.', recoverable: false };
    const t = await open(scenario({
      restore_session: { queue: [{ ok: null }, { ok: USER }] },
      authenticate_project: {
        queue: [{ hold: true, error: untrusted }, { error: untrusted }, { ok: USER }],
      },
      verify_account_code: { ok: null },
    }));
    try {
      const { page } = t;
      await page.locator('.connection', { hasText: 'Подключено' }).waitFor();
      await page.getByRole('button', { name: 'Войти в аккаунт' }).click();
      assert.equal(await dialogOpen(page), true);

      // Registration validation happens in the form: nothing is sent for a two-letter name.
      await page.getByRole('button', { name: 'Создать', exact: true }).click();
      await page.getByLabel('Имя игрока', { exact: true }).fill('ab');
      await page.getByLabel('Email').fill('steve@example.org');
      await page.getByLabel('Пароль').fill('a long password 1');
      await page.getByRole('button', { name: 'Создать аккаунт' }).click();
      assert.equal((await t.calls('register_project')).length, 0);
      await page.getByRole('button', { name: 'Войти', exact: true }).click();

      await page.getByLabel('Имя игрока или email').fill('steve');
      await page.getByLabel('Пароль').fill('secret');
      await t.shot('sign-in-dark');
      await page.getByRole('button', { name: 'Войти', exact: true }).click();
      await page.getByRole('button', { name: 'Подключаемся…' }).waitFor();
      // The dialog closes at any time, its request in flight included; that request's late
      // refusal is the closed form's, and the dialog opens again as a fresh sign-in.
      await page.keyboard.press('Escape');
      assert.equal(await dialogOpen(page), false, 'Escape closes the dialog while its sign-in waits');
      await t.release('authenticate_project');
      await page.getByRole('button', { name: 'Войти в аккаунт' }).click();
      assert.equal(await dialogOpen(page), true);
      assert.equal(await text(page, 'dialog h2'), 'Рады тебя видеть');
      assert.equal(await page.locator('dialog .error').count(), 0);
      assert.equal(await page.getByLabel('Пароль').inputValue(), '');

      await page.getByLabel('Пароль').fill('secret');
      await page.getByRole('button', { name: 'Войти', exact: true }).click();
      await page.getByText('Это устройство входит впервые.').waitFor();
      assert.equal(await text(page, 'dialog .error'), untrusted.message);
      assert.deepEqual(await t.calls('authenticate_project'), [
        { request: { identifier: 'steve', password: 'secret' } },
        { request: { identifier: 'steve', password: 'secret' } },
      ]);

      await page.getByLabel('Код из письма').fill('c'.repeat(43));
      await page.getByRole('button', { name: 'Подтвердить устройство' }).click();
      await page.getByText('Устройство подтверждено. Войдите ещё раз.').first().waitFor();
      assert.deepEqual(await t.calls('verify_account_code'), [{ request: { purpose: 'device', code: 'c'.repeat(43) } }]);
      assert.equal(await page.getByLabel('Имя игрока или email').inputValue(), 'steve');
      assert.equal(await page.getByLabel('Пароль').inputValue(), '');

      await page.getByLabel('Пароль').fill('secret');
      await page.getByRole('button', { name: 'Войти', exact: true }).click();
      await page.locator('.toast', { hasText: 'Вы вошли в аккаунт.' }).waitFor();
      assert.equal(await dialogOpen(page), false);
      assert.equal(await text(page, '.page-heading h1'), 'Привет, steve');
      assert.equal(await text(page, '.account .avatar'), 'ST');
      await page.locator('.friend', { hasText: 'Играет • Долина' }).waitFor();
      assert.deepEqual(t.problems, []);
    } finally {
      await t.close();
    }
  });

  it('resets a password in two steps and keeps the code step after a wrong code', async () => {
    const t = await open(scenario({
      password_reset: { queue: [{ ok: null }, { error: { code: 'CODE_INVALID', message: 'Код не подошёл.', recoverable: false } }, { ok: null }] },
    }));
    try {
      const { page } = t;
      await page.locator('.connection', { hasText: 'Подключено' }).waitFor();
      await page.getByRole('button', { name: 'Войти в аккаунт' }).click();
      await page.getByRole('button', { name: 'Забыли пароль?' }).click();
      await page.getByLabel('Email аккаунта').fill('steve@example.org');
      await page.getByRole('button', { name: 'Отправить код' }).click();
      await page.getByText('Если такой email есть, на него отправлен код.').first().waitFor();

      await page.getByLabel('Код из письма').fill('wrongwrongwrongwrongwrongwrongwrongwrong123');
      await page.getByLabel('Новый пароль').fill('new password 12');
      await page.getByRole('button', { name: 'Сменить пароль' }).click();
      await page.locator('dialog .error', { hasText: 'Код не подошёл.' }).waitFor();
      assert.equal(await page.getByLabel('Код из письма').inputValue(), 'wrongwrongwrongwrongwrongwrongwrongwrong123');
      assert.equal(await page.getByLabel('Новый пароль').inputValue(), '');

      await page.getByLabel('Новый пароль').fill('new password 12');
      await page.getByRole('button', { name: 'Сменить пароль' }).click();
      await page.getByText('Пароль изменён. Все сессии завершены — войдите заново.').first().waitFor();
      await page.getByText('Рады тебя видеть').waitFor();
      assert.deepEqual(await t.calls('password_reset'), [
        { request: { email: 'steve@example.org' } },
        { request: { code: 'wrongwrongwrongwrongwrongwrongwrongwrong123', password: 'new password 12' } },
        { request: { code: 'wrongwrongwrongwrongwrongwrongwrongwrong123', password: 'new password 12' } },
      ]);
    } finally {
      await t.close();
    }
  });

  it('signs in with a Microsoft device code; a new flow waits for the last cancellation', async () => {
    const t = await open(scenario({
      restore_session: { queue: [{ ok: null }, { ok: USER }] },
      microsoft_begin: { ok: { userCode: 'BCDF-GHJK', verificationUri: 'https://www.microsoft.com/link', expiresIn: 900 } },
      microsoft_complete: { hold: true, ok: { user: USER, linked: false, premiumName: null, premiumNameConflict: false } },
      microsoft_cancel: { hold: true, ok: null },
    }));
    try {
      const { page } = t;
      await page.locator('.connection', { hasText: 'Подключено' }).waitFor();
      await page.getByRole('button', { name: 'Войти в аккаунт' }).click();
      await page.getByRole('button', { name: 'Войти через Microsoft' }).click();
      await page.locator('.device-code', { hasText: 'BCDF-GHJK' }).waitFor();
      await page.getByText('Страница https://www.microsoft.com/link открыта в браузере. Введите код и подтвердите вход.').waitFor();
      await page.getByText('Ждём подтверждения в браузере…').waitFor();
      await t.shot('microsoft-dark');

      await page.getByRole('button', { name: 'Отмена' }).click();
      await page.getByText('Рады тебя видеть').waitFor();
      await page.getByRole('button', { name: 'Войти через Microsoft' }).click();
      await page.getByText('Получаем код у Microsoft…').waitFor();
      assert.equal((await t.calls('microsoft_begin')).length, 1, 'no new flow before the cancellation completed');
      await t.release('microsoft_cancel');
      await until(async () => (await t.calls('microsoft_begin')).length === 2, 'the second microsoft_begin');

      // The cancelled flow's own failure arrives late and is ignored.
      await t.release('microsoft_complete', { error: { code: 'OPERATION_CANCELLED', message: 'Вход отменён.', recoverable: true } });
      await until(async () => (await t.calls('microsoft_complete')).length === 2, 'the second microsoft_complete');
      assert.equal(await page.locator('dialog .error').count(), 0);
      await t.release('microsoft_complete');
      await page.locator('.toast', { hasText: 'Вы вошли через Microsoft.' }).waitFor();
      assert.equal(await dialogOpen(page), false);
      assert.equal(await text(page, '.account strong'), 'steve');
    } finally {
      await t.close();
    }
  });
});

describe('notifications', () => {
  it('collects realtime events behind the bell and leads to their page', async () => {
    const t = await open(scenario({ restore_session: { ok: USER } }));
    try {
      const { page } = t;
      await page.locator('.connection', { hasText: 'Подключено' }).waitFor();
      await page.locator('.friend').first().waitFor();
      const realtime = (payload) => page.evaluate((p) => window.__fake.emit('launcher://realtime', p), payload);
      await realtime({ type: 'friend_request' });
      await realtime({ type: 'chat_message', message: { id: 7, sender_id: ALEX, body: 'привет', created_at: '2026-09-01T10:00:00Z' } });
      await realtime({ type: 'chat_message', message: { id: 8, sender_id: USER.id, body: 'моё', created_at: '2026-09-01T10:00:00Z' } });
      await realtime({ type: 'presence', user_id: MIRA, presence: 'online' });
      await page.locator('.toast', { hasText: 'Новое сообщение от alex' }).waitFor();
      await page.locator('.friend', { hasText: 'mira' }).filter({ hasText: 'В лаунчере' }).waitFor();
      const bell = page.locator('.bell');
      assert.equal(await bell.getAttribute('aria-label'), 'Уведомления: 2 новых');
      assert.equal(await text(page, '.bell-badge'), '2');

      await bell.click();
      assert.equal(await page.locator('.bell-badge').count(), 0);
      assert.deepEqual(await page.locator('.feed-item strong').allInnerTexts(), ['Новое сообщение от alex', 'Новый запрос в друзья']);
      await t.shot('notifications-dark');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('.notification-panel').count(), 0);

      await bell.click();
      await page.locator('.feed-item', { hasText: 'Новое сообщение от alex' }).click();
      assert.equal(await text(page, '.crumb'), 'Проект / Чат');
      await bell.click();
      await page.getByRole('button', { name: 'Очистить' }).click();
      await page.getByText('Всё спокойно').waitFor();
      assert.deepEqual(t.problems, []);
    } finally {
      await t.close();
    }
  });
});

describe('launch', () => {
  it('chooses a server and launches it with progress, pause, stop and a refused repair', async () => {
    const t = await open(scenario(
      {
        restore_session: { ok: USER },
        launch_game: { hold: true, ok: null },
        prepare_build: { error: { code: 'API_ERROR', message: 'Сервер проекта не отдал манифест сборки.', recoverable: true } },
      },
      // More memory than 16 GiB installed can spare: the page clamps it to 12 GiB before the launch.
      { 'varn-preferences': { memoryMb: 16384, fullscreen: true } },
    ));
    try {
      const { page } = t;
      await page.locator('.connection', { hasText: 'Подключено' }).waitFor();
      await page.getByRole('button', { name: 'Серверы', exact: true }).click();
      const plains = page.locator('.server-card', { hasText: 'Равнины' });
      await plains.getByRole('button', { name: 'Выбрать мир' }).click();
      await plains.getByRole('button', { name: 'Сервер выбран' }).waitFor();
      assert.equal(await text(page, '.launchbar-info small'), '1.20.4 • Творчество');
      const sky = page.locator('.server-card', { hasText: 'Скайблок' });
      assert.ok((await sky.innerText()).includes('Техработы'));
      assert.ok((await sky.innerText()).includes('— / —'));
      await t.shot('servers-dark');

      await page.locator('.launchbar .play').click();
      await until(async () => (await t.calls('launch_game')).length === 1, 'launch_game');
      assert.deepEqual(await t.calls('launch_game'), [{ request: { serverId: PLAINS, memoryMb: 12288, width: 1280, height: 720, fullscreen: true } }]);

      await t.emit({ ...IDLE, state: 'checking' });
      await page.locator('.launchbar-status', { hasText: 'Проверка файлов' }).waitFor();
      assert.equal(await page.locator('.launchbar progress').count(), 0);
      assert.equal(await text(page, '.launchbar .secondary'), 'Отменить');

      await t.emit({ ...IDLE, state: 'downloading', completedBytes: 100 * MIB, totalBytes: 200 * MIB, bytesPerSecond: 5 * MIB, etaSeconds: 19.2 });
      await page.locator('.launchbar-status', { hasText: '100.0 МБ / 200.0 МБ • 5.0 МБ/с • ~20 сек.' }).waitFor();
      assert.ok((await text(page, '.launchbar-status')).includes('50%'));
      await t.shot('launch-progress-dark');
      await page.getByRole('button', { name: 'Пауза' }).click();
      await until(async () => (await t.calls('cancel_operation')).length === 1, 'cancel_operation');

      await t.emit({ ...IDLE, state: 'starting', message: 'Запускаем игру' });
      await t.release('launch_game');
      await t.emit({ ...IDLE, state: 'running', processId: 4242 });
      await page.getByRole('button', { name: 'Завершить игру' }).click();
      await until(async () => (await t.calls('stop_game')).length === 1, 'stop_game');

      await t.emit({ ...IDLE, state: 'cancelled' });
      await page.locator('.launchbar .play', { hasText: 'Продолжить' }).waitFor();
      await page.getByRole('button', { name: 'Проверить и восстановить файлы' }).click();
      await page.locator('.content .error', { hasText: 'Сервер проекта не отдал манифест сборки.' }).waitFor();
      assert.deepEqual(await t.calls('prepare_build'), [{ request: { serverId: PLAINS } }]);
      assert.deepEqual(t.problems, []);
    } finally {
      await t.close();
    }
  });

  it('falls back to the offline snapshot on a network time-out and recovers on retry', async () => {
    const at = Date.UTC(2026, 8, 1, 12, 30);
    const snapshot = { servers: [{ id: VALLEY, name: 'Долина', description: 'Старое описание', mode: 'Выживание', minecraft_version: '1.21.1', status: 'online', maintenance: false }], news: [NEWS.items[0]], at };
    const t = await open(
      scenario(
        { restore_session: { ok: USER }, list_servers: { error: { code: 'NETWORK_TIMEOUT', message: 'Сервер не ответил вовремя.', recoverable: true } } },
        { 'varnolet.offline.v1': snapshot },
      ),
    );
    try {
      const { page } = t;
      const banner = page.locator('.remote-banner.warn');
      await banner.waitFor();
      assert.match(await banner.innerText(), /^Нет связи с сервером проекта\. Показаны данные от .+\. Вход в игру на серверах проекта станет доступен, когда связь восстановится\./);
      assert.equal(await text(page, '.connection'), 'Нет связи с сервером');
      assert.equal(await page.locator('.hero .play').isDisabled(), true);
      assert.equal(await page.locator('.launchbar .play').isDisabled(), true);
      assert.equal(await text(page, '.server-facts'), 'ИГРОКИ\n— / —\nПОДКЛЮЧЕНИЕ\n—');
      await t.shot('offline-dark');

      await page.evaluate((servers) => window.__fake.setReply('list_servers', { ok: servers }), SERVERS);
      await banner.getByRole('button', { name: 'Повторить' }).click();
      await page.locator('.connection', { hasText: 'Подключено' }).waitFor();
      assert.equal(await banner.count(), 0);
      assert.equal(await page.locator('.launchbar .play').isDisabled(), false);
    } finally {
      await t.close();
    }
  });
});

describe('preferences', () => {
  it('applies a stored light theme, reduced motion and winter to the page', async () => {
    const t = await open(scenario({}, { 'varn-preferences': { theme: 'varn-light', reducedMotion: true, season: 'winter' } }));
    try {
      const { page } = t;
      await page.locator('.connection', { hasText: 'Подключено' }).waitFor();
      const look = await page.evaluate(() => {
        const root = document.documentElement;
        const style = (selector, name) => getComputedStyle(document.querySelector(selector)).getPropertyValue(name);
        return {
          theme: root.dataset.theme,
          motion: root.dataset.motion,
          season: root.dataset.season,
          background: getComputedStyle(document.body).backgroundColor,
          text: getComputedStyle(document.body).color,
          decor: style('.backdrop', 'color'),
          sidebarAnimation: style('.sidebar', 'animation-name'),
          buttonTransition: style('.primary', 'transition-duration'),
          particle: style('.season-particle', 'display'),
        };
      });
      assert.deepEqual(look, {
        theme: 'varn-light', motion: 'reduced', season: 'winter', background: 'rgb(251, 246, 239)', text: 'rgb(42, 29, 20)',
        decor: 'rgb(124, 196, 255)', sidebarAnimation: 'none', buttonTransition: '0s', particle: 'none',
      });
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('varn-preferences')));
      assert.equal(Object.keys(stored).length, 10);
      await t.shot('home-light');
      await page.getByRole('button', { name: 'Серверы', exact: true }).click();
      await page.locator('.server-card').first().waitFor();
      await t.shot('servers-light');
      await page.getByRole('button', { name: 'Войти в аккаунт' }).click();
      await t.shot('sign-in-light');
    } finally {
      await t.close();
    }
  });

  it('animates by default, in the dark theme, and shows the season\'s particles', async () => {
    // 1050 px wide: under the first breakpoint, where the launch bar's status column goes.
    const t = await open(scenario({}, { 'varn-preferences': { season: 'autumn' } }), { width: 1050, height: 720 });
    try {
      await t.page.locator('.connection', { hasText: 'Подключено' }).waitFor();
      const look = await t.page.evaluate(() => ({
        background: getComputedStyle(document.body).backgroundColor,
        sidebarAnimation: getComputedStyle(document.querySelector('.sidebar')).animationName,
        particles: document.querySelectorAll('.season-autumn .season-particle').length,
        particle: getComputedStyle(document.querySelector('.season-particle')).display,
        status: getComputedStyle(document.querySelector('.launchbar-status')).display,
      }));
      assert.deepEqual(look, { background: 'rgb(20, 14, 11)', sidebarAnimation: 'slide-in', particles: 16, particle: 'block', status: 'none' });
      await t.shot('home-autumn-1050-dark');
    } finally {
      await t.close();
    }
  });
});

describe('the window at its smallest', () => {
  const themes = [
    ['varn-dark', 'rgb(20, 14, 11)'],
    ['varn-light', 'rgb(251, 246, 239)'],
  ];
  for (const [theme, background] of themes) {
    it(`paints ${theme} from the first frame and fits the hero into 1000 × 700`, async () => {
      const t = await open(undefined, { width: 1000, height: 700, storage: { 'varn-preferences': { theme } } });
      try {
        const { page } = t;
        await page.waitForFunction(() => window.__frames && window.__frames.done);
        // Before the script ran the page paints no background (the window's shows); from then on
        // only the stored theme's.
        const frames = await page.evaluate(() => window.__frames.list);
        const painted = frames.filter((f) => f.drawn || f.background !== 'rgba(0, 0, 0, 0)');
        assert.ok(painted.length >= 5);
        assert.deepEqual([...new Set(painted.map((f) => `${f.theme} ${f.background}`))], [`${theme} ${background}`]);

        const layout = await page.evaluate(() => {
          const box = (element) => element.getBoundingClientRect();
          const title = document.querySelector('.hero h2');
          const range = document.createRange();
          range.selectNodeContents(title);
          const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
          const text = box(document.querySelector('.hero-content'));
          const art = box(document.querySelector('.hero-art'));
          const buttons = [...document.querySelectorAll('.hero-actions button')].map((b) => ({ name: b.innerText, right: box(b).right, bottom: box(b).bottom }));
          return { lines, art: { left: art.left, width: art.width }, textRight: text.right, textBottom: text.bottom, buttons };
        });
        assert.equal(layout.lines, 2, 'the title keeps its two lines');
        assert.ok(layout.art.width >= 300, `the art column keeps 300 px (${layout.art.width})`);
        for (const button of layout.buttons) {
          assert.ok(button.right <= layout.art.left, `${button.name} ends before the art (${button.right} > ${layout.art.left})`);
          assert.ok(button.bottom <= layout.textBottom, `${button.name} stays inside the hero`);
        }
        assert.deepEqual(t.problems, []);
        await t.shot(`home-1000x700-${theme === 'varn-dark' ? 'dark' : 'light'}`);
      } finally {
        await t.close();
      }
    });
  }

  it('hovers the primary button in plain --brand-hover under its light band', async () => {
    const t = await open(undefined);
    try {
      const button = t.page.locator('.hero .primary');
      const before = await button.evaluate((b) => getComputedStyle(b).backgroundImage);
      assert.match(before, /^linear-gradient/);
      await button.hover();
      const read = () => button.evaluate((b) => ({ image: getComputedStyle(b).backgroundImage, colour: getComputedStyle(b).backgroundColor, band: getComputedStyle(b, '::after').backgroundImage }));
      // The colour eases in over the button's transition; a loaded machine may take a while.
      await until(async () => (await read()).colour === 'rgb(255, 154, 61)', 'the hover colour');
      const look = await read();
      assert.deepEqual({ image: look.image, colour: look.colour }, { image: 'none', colour: 'rgb(255, 154, 61)' });
      assert.match(look.band, /linear-gradient\(110deg/);
    } finally {
      await t.close();
    }
  });
});

describe('the boxes at the window\'s sizes, with the fonts a Debian desktop has', () => {
  // The stack as shipped (Inter here), and the same stack on a desktop without Inter: the generic
  // sans-serif, which is DejaVu Sans on Debian.
  const FONTS = [
    ['Inter', undefined, 'Inter'],
    ['the generic sans-serif (no Inter)', (css) => css.replace(/(["'])Inter\1/g, '"No Such Font"'), 'DejaVu Sans'],
  ];
  const SIZES = [[1280, 820], [1000, 700]];
  const usedFont = async (page, selector) => {
    const cdp = await page.context().newCDPSession(page);
    const { root } = await cdp.send('DOM.getDocument');
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId }).catch(async () => {
      await cdp.send('CSS.enable');
      return cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    });
    await cdp.detach();
    return fonts.map((f) => f.familyName);
  };
  const setup = (signedIn) => scenario({
    restore_session: { ok: signedIn ? { ...USER, balance: 12500 } : null },
    'api_get:config': { ok: { ...CONFIG, store_enabled: true } },
    'api_get:store': { ok: { enabled: true, checkout_available: true, providers: [{ id: 'yookassa', title: 'Банковская карта' }], items: [
      { id: FARMER, kind: 'rank', name: 'Фермер+', description: 'Больше участков и свой рынок.', price_minor: 49900, currency: 'RUB', grant_rank: 'Фермер+' },
      { id: '6b8f2d40-0000-4000-8000-000000000002', kind: 'balance', name: '1 500 монет', price_minor: 149950, currency: 'RUB', grant_balance: 1500 },
      { id: '6b8f2d40-0000-4000-8000-000000000003', kind: 'balance', name: 'Монеты', price_minor: 990, currency: 'RUB', grant_balance: 100 },
    ] } },
    'api_get:devices': { ok: { items: [] } },
    'api_get:telegram': { ok: { available: false, linked: false } },
    get_skin: { ok: null },
  });

  for (const [fontName, sheet, family] of FONTS) {
    for (const [width, height] of SIZES) {
      it(`keeps the hero's buttons on one row above the launch bar, the store's buttons round their text and the skin box square, at ${width} × ${height} in ${fontName}`, async () => {
        const signedOut = await open(setup(false), { width, height, sheet });
        try {
          const { page } = signedOut;
          await page.locator('.connection', { hasText: 'Подключено' }).waitFor();
          await page.locator('.hero-mascot').waitFor();
          const fonts = await usedFont(page, '.hero-link');
          assert.ok(fonts.includes(family), `the hero link is drawn in ${family} (${fonts})`);
          const hero = await page.evaluate(() => {
            const box = (element) => element.getBoundingClientRect();
            const [play, link] = [...document.querySelectorAll('.hero-actions button')].map(box);
            return { row: link.top >= play.top && link.bottom <= play.bottom, linkRight: link.right, textRight: box(document.querySelector('.hero-content')).right, heroBottom: box(document.querySelector('.hero')).bottom, mascotBottom: box(document.querySelector('.hero-mascot')).bottom, barTop: box(document.querySelector('.launchbar')).top };
          });
          assert.ok(hero.row, '"Выбрать сервер" stands beside the play button');
          assert.ok(hero.linkRight <= hero.textRight, `"Выбрать сервер" ends inside the text column (${hero.linkRight} > ${hero.textRight})`);
          assert.ok(hero.heroBottom <= hero.barTop, `the hero ends above the launch bar (${hero.heroBottom} > ${hero.barTop})`);
          assert.ok(hero.mascotBottom <= hero.barTop, `the mascot stands above the launch bar (${hero.mascotBottom} > ${hero.barTop})`);

          await page.getByRole('button', { name: 'Магазин' }).click();
          await page.locator('.product').first().waitFor();
          const buttons = await page.evaluate(() => [...document.querySelectorAll('.product-foot .primary')].map((button) => {
            const range = document.createRange();
            range.selectNodeContents(button);
            const inner = range.getBoundingClientRect();
            const outer = button.getBoundingClientRect();
            return { text: button.innerText, left: Math.round(inner.left - outer.left), right: Math.round(outer.right - inner.right) };
          }));
          assert.ok(buttons.length === 3 && buttons.every((b) => b.text === 'Войти и купить'));
          assert.deepEqual(buttons.filter((b) => b.left < 20 || b.right < 20), [], 'every buy button keeps 20 px on each side of its text');
          await signedOut.shot(`boxes-store-${width}x${height}-${family.replace(' ', '-')}`);
          assert.deepEqual(signedOut.problems, []);
        } finally {
          await signedOut.close();
        }

        const signedIn = await open(setup(true), { width, height, sheet });
        try {
          const { page } = signedIn;
          await page.locator('.account', { hasText: 'steve' }).waitFor();
          await page.getByRole('button', { name: 'Настройки', exact: true }).click();
          const head = page.locator('.skin-head.avatar');
          await head.waitFor();
          assert.equal(await head.innerText(), 'ST');
          const size = await head.evaluate((element) => {
            const box = element.getBoundingClientRect();
            return [box.width, box.height];
          });
          assert.deepEqual(size, [64, 64]);
          assert.deepEqual(signedIn.problems, []);
        } finally {
          await signedIn.close();
        }
      });
    }
  }
});

describe('settings', () => {
  // Face red, hat transparent but for its top-left pixel, the rest grey.
  const FACE = [200, 40, 40, 255];
  const HAT = [30, 60, 220, 255];
  const skin = makePng(64, 64, (x, y) => {
    if (x >= 40 && x < 48 && y >= 8 && y < 16) return x === 40 && y === 8 ? HAT : [0, 0, 0, 0];
    if (x >= 8 && x < 16 && y >= 8 && y < 16) return FACE;
    return [90, 90, 90, 255];
  });
  const DEVICES = {
    items: [
      { id: THIS_PC, name: 'Этот ПК', os: 'Linux', last_seen_at: '2026-12-01T10:00:00Z', current: true, trusted: true },
      { id: LAPTOP, name: 'Ноутбук', os: 'Windows 11', last_seen_at: '2026-11-01T10:00:00Z', trusted: false },
    ],
  };

  it('edits preferences, revokes a device with Escape held off, runs diagnostics and uploads a skin', async () => {
    const t = await open(scenario({
      restore_session: { ok: { ...USER, account_type: 'offline' } },
      'api_get:devices': { ok: DEVICES },
      'api_get:telegram': { ok: { available: true, linked: false, alerts: false } },
      'api_action:device_revoke': { hold: true, ok: null },
      run_diagnostics: { ok: { 'ОС': 'Linux 6.1', 'Java': '21.0.5', 'Свободно на диске': '41.2 ГБ' } },
      get_skin: { queue: [{ ok: null }, { ok: null }, { ok: { png_base64: skin.toString('base64'), model: 'classic', source: 'upload' } }] },
      upload_skin: { ok: null },
    }));
    try {
      const { page } = t;
      await page.locator('.account', { hasText: 'steve' }).waitFor();
      await page.getByRole('button', { name: 'Настройки', exact: true }).click();
      await page.locator('.device', { hasText: 'Ноутбук' }).waitFor();
      assert.deepEqual(await page.locator('.device .pill').allInnerTexts(), ['Это устройство', 'Ожидает проверки']);
      await page.getByRole('button', { name: 'Провести диагностику' }).click();
      await page.locator('.diagnostics').waitFor();
      assert.deepEqual(await page.locator('.diagnostics > div > small:first-child').allInnerTexts(), ['ОС', 'Java', 'Свободно на диске']);
      await page.getByText('Получайте в Telegram оповещения о входах с новых устройств, смене пароля и покупках.').waitFor();
      const top = () => page.locator('.content').evaluate((content) => content.scrollTo({ top: 0, behavior: 'instant' }));
      await top();
      await t.shot('settings-dark');
      await page.locator('.panel', { hasText: 'Безопасность и профиль' }).scrollIntoViewIfNeeded();
      await t.shot('settings-security-dark');

      // A skin of the wrong size never reaches the launcher; a right one does, and its head is drawn.
      const input = page.locator('input[type="file"]');
      await input.setInputFiles({ name: 'big.png', mimeType: 'image/png', buffer: makePng(128, 128, () => FACE) });
      await page.locator('.panel .error', { hasText: 'Скин должен быть 64×64 или 64×32.' }).waitFor();
      await input.setInputFiles({ name: 'skin.png', mimeType: 'image/png', buffer: skin });
      await page.locator('.toast', { hasText: 'Скин обновлён.' }).waitFor();
      assert.deepEqual(await t.calls('upload_skin'), [{ request: { model: 'classic', pngBase64: skin.toString('base64') } }]);
      await page.getByText('Загруженный скин').waitFor();
      await until(async () => (await page.locator('canvas.avatar-skin').count()) === 2, 'the two avatars');
      const pixels = await page.evaluate(() => {
        const canvas = document.querySelector('.panel canvas.skin-head');
        const context = canvas.getContext('2d');
        const at = (x, y) => [...context.getImageData(x, y, 1, 1).data];
        return { hat: at(4, 4), face: at(36, 36), edge: at(63, 63) };
      });
      assert.deepEqual(pixels, { hat: HAT, face: FACE, edge: FACE });

      // Revoking another device: Escape is refused while the revocation runs.
      await page.getByRole('button', { name: 'Отозвать устройство Ноутбук' }).click();
      const dialog = page.locator('dialog.safety-dialog');
      await dialog.getByText('Сессии устройства «Ноутбук» и ещё не использованные билеты входа будут отозваны.').waitFor();
      await dialog.locator('button.danger').click();
      await dialog.getByRole('button', { name: 'Отправляем…' }).waitFor();
      for (let i = 0; i < 3; i += 1) await page.keyboard.press('Escape');
      await page.waitForTimeout(150);
      assert.equal(await dialog.evaluate((d) => d.open), true, 'the dialog stays open through three Escapes while busy');
      await t.release('api_action:device_revoke');
      await page.locator('.toast', { hasText: 'Устройство отозвано.' }).waitFor();
      assert.equal(await dialog.count(), 0);
      assert.deepEqual(await t.calls('api_action:device_revoke'), [{ action: 'device_revoke', payload: { device_id: LAPTOP } }]);

      await top();
      await page.getByRole('button', { name: 'Varn Light' }).click();
      await t.shot('settings-light');
      await page.locator('.panel', { hasText: 'Безопасность и профиль' }).scrollIntoViewIfNeeded();
      await t.shot('settings-security-light');
      assert.deepEqual(t.problems, []);
    } finally {
      await t.close();
    }
  });
});

describe('crash report', () => {
  for (const theme of ['varn-dark', 'varn-light']) {
    it(`shows a crash once, lets it be sent after reading, in ${theme}`, async () => {
      const report = { id: '5d0c1e5a-0000-4000-8000-000000000001', buildId: GRIEF, exitCode: -1, createdAt: 1767225600, report: '---- Minecraft Crash Report ----\nDescription: Ticking entity\n<script>window.__pwned=1</script>' };
      const t = await open(scenario({ restore_session: { ok: USER }, crash_preview: { ok: report }, send_crash_report: { hold: true, ok: null } }, { 'varn-preferences': { theme } }));
      try {
        const { page } = t;
        await page.locator('.account', { hasText: 'steve' }).waitFor();
        await t.emit({ ...IDLE, state: 'crashed' });
        const dialog = page.locator('dialog.crash-dialog');
        await dialog.waitFor();
        assert.equal(await dialog.locator('.crash-consent input').isDisabled(), true);
        await dialog.getByRole('button', { name: 'Посмотреть диагностику' }).click();
        assert.equal(await dialog.locator('.crash-output').innerText(), report.report);
        await dialog.locator('.crash-consent input').check();
        await t.shot(`crash-${theme === 'varn-dark' ? 'dark' : 'light'}`);
        await dialog.getByRole('button', { name: 'Отправить отчёт' }).click();
        await dialog.getByRole('button', { name: 'Отправляем…' }).waitFor();
        for (let i = 0; i < 3; i += 1) await page.keyboard.press('Escape');
        await page.waitForTimeout(150);
        assert.equal(await dialog.evaluate((d) => d.open), true);
        await t.release('send_crash_report');
        await page.locator('.toast', { hasText: 'Отчёт отправлен. Спасибо за помощь!' }).waitFor();
        assert.deepEqual(await t.calls('send_crash_report'), [{ request: { reportId: report.id, consent: true } }]);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
      } finally {
        await t.close();
      }
    });
  }
});

describe('store', () => {
  const STORE = {
    enabled: true,
    checkout_available: true,
    // The project lists a provider the launcher does not know; the launcher refuses it before any request.
    providers: [{ id: 'yookassa', title: 'Банковская карта' }, { id: 'cryptopay', title: 'Криптовалюта' }, { id: 'sbp', title: 'СБП' }],
    items: [
      { id: FARMER, kind: 'rank', name: 'Фермер+', description: 'Больше участков и свой рынок.', price_minor: 49900, currency: 'RUB', grant_rank: 'Фермер+' },
      { id: '6b8f2d40-0000-4000-8000-000000000002', kind: 'balance', name: '1 500 монет', price_minor: 14950, currency: 'RUB', grant_balance: 1500 },
      { id: '6b8f2d40-0000-4000-8000-000000000003', kind: 'balance', name: 'Монеты <b>жирные</b>', price_minor: 990, currency: 'XTS1', grant_balance: 100 },
    ],
  };
  const ORDERS = { items: [{ id: 'o1', product: 'Фермер+', created_at: '2026-12-01T10:00:00Z', total_minor: 49900, currency: 'RUB', status: 'paid' }, { id: 'o2', product: 'Монеты', created_at: '2026-12-02T11:30:00Z', total_minor: 14950, currency: 'RUB', status: 'pending' }] };

  for (const theme of ['varn-dark', 'varn-light']) {
    it(`chooses a provider, holds Escape off while the checkout opens, and shows its failure in the dialog, in ${theme}`, async () => {
      const t = await open(scenario({
        restore_session: { ok: { ...USER, balance: 12500 } },
        'api_get:store': { ok: STORE },
        'api_get:orders': { ok: ORDERS },
        'api_action:store_checkout': { queue: [{ hold: true, error: { code: 'API_ERROR', message: 'Платёжный сервис не ответил.', recoverable: true } }, { ok: { order_id: 'c2a1f7e0-0000-4000-8000-000000000001', opened: true } }] },
      }, { 'varn-preferences': { theme } }));
      try {
        const { page } = t;
        await page.locator('.account', { hasText: 'steve' }).waitFor();
        await page.getByRole('button', { name: 'Магазин' }).click();
        await page.locator('.product').first().waitFor();
        assert.equal(await page.locator('.product h3').nth(2).innerText(), 'Монеты <b>жирные</b>');
        assert.equal(await page.locator('.product-price').nth(2).innerText(), '9.90 XTS1');
        await t.shot(`store-${theme === 'varn-dark' ? 'dark' : 'light'}`);
        await page.locator('.product', { hasText: 'Фермер+' }).getByRole('button', { name: 'Купить' }).click();
        const dialog = page.locator('dialog.provider-dialog');
        await dialog.getByRole('button', { name: 'Криптовалюта' }).click();
        await dialog.getByRole('button', { name: 'Открываем…' }).waitFor();
        for (let i = 0; i < 3; i += 1) await page.keyboard.press('Escape');
        await page.waitForTimeout(150);
        assert.equal(await dialog.evaluate((d) => d.open), true);
        await t.release('api_action:store_checkout');
        await dialog.locator('.error', { hasText: 'Платёжный сервис не ответил.' }).waitFor();
        // A provider the launcher does not know never reaches the project.
        await dialog.getByRole('button', { name: 'СБП' }).click();
        await dialog.locator('.error', { hasText: 'Неизвестный способ оплаты.' }).waitFor();
        await dialog.getByRole('button', { name: 'Банковская карта' }).click();
        await page.locator('.toast', { hasText: 'Страница оплаты открыта в браузере.' }).waitFor();
        assert.equal(await dialog.evaluate((d) => d.open), false);
        assert.deepEqual(await t.calls('api_action:store_checkout'), [
          { action: 'store_checkout', payload: { product_id: FARMER, provider: 'cryptopay' } },
          { action: 'store_checkout', payload: { product_id: FARMER, provider: 'sbp' } },
          { action: 'store_checkout', payload: { product_id: FARMER, provider: 'yookassa' } },
        ]);
        assert.deepEqual(t.problems, []);
      } finally {
        await t.close();
      }
    });
  }
});

describe('friends and chat', () => {
  for (const theme of ['varn-dark', 'varn-light']) {
    it(`lists friends, opens a chat, receives a realtime message and reports one, in ${theme}`, async () => {
      const wire = (id, sender, body) => ({ id, sender_id: sender, body, created_at: '2026-12-01T10:00:00Z', read_at: null });
      const t = await open(scenario({
        restore_session: { ok: USER },
        'api_get:friends': { ok: { items: [{ id: ALEX, username: 'alex', presence: 'playing', server_name: 'Долина' }, { id: MIRA, username: 'mira', presence: 'offline' }], requests: [{ id: OLEG_REQUEST, direction: 'incoming', sender_username: 'oleg' }] } },
        'api_get:blocks': { ok: { items: [{ id: GRIEF, username: 'grief' }] } },
        'api_get:conversations': { ok: { items: [{ peer_id: ALEX, username: 'alex', unread: 1 }] } },
        'api_action:chat_history': { ok: { items: [wire(2, ALEX, 'Идёшь на ярмарку? <b>сегодня</b>'), wire(1, USER.id, 'Привет!')], next_cursor: null } },
        'api_action:chat_read': { ok: null },
        'api_action:chat_report': { ok: null },
      }, { 'varn-preferences': { theme } }));
      try {
        const { page } = t;
        const suffix = theme === 'varn-dark' ? 'dark' : 'light';
        await page.locator('.account', { hasText: 'steve' }).waitFor();
        await page.getByRole('button', { name: 'Друзья', exact: true }).click();
        await page.locator('.request', { hasText: 'oleg' }).waitFor();
        await page.getByText('grief').waitFor();
        await t.shot(`friends-${suffix}`);
        await page.getByRole('button', { name: 'Написать alex' }).click();
        await page.locator('.message', { hasText: 'Идёшь на ярмарку? <b>сегодня</b>' }).waitFor();
        await until(async () => (await t.calls('api_action:chat_read')).length > 0, 'the read mark');
        await page.evaluate((m) => window.__fake.emit('launcher://realtime', { type: 'chat_message', message: m }), wire(3, ALEX, 'Жду у фонтана'));
        await page.locator('.message', { hasText: 'Жду у фонтана' }).waitFor();
        await t.shot(`chat-${suffix}`);

        await page.locator('.message', { hasText: 'Жду у фонтана' }).getByRole('button', { name: 'Пожаловаться на сообщение' }).click();
        const dialog = page.locator('dialog.safety-dialog');
        const send = dialog.getByRole('button', { name: 'Отправить жалобу' });
        await dialog.getByLabel('Причина').fill('  аб  ');
        assert.equal(await send.isDisabled(), true);
        await dialog.getByLabel('Причина').fill('Оскорбления');
        await t.shot(`safety-report-${suffix}`);
        await send.click();
        await page.locator('.toast', { hasText: 'Жалоба отправлена команде.' }).waitFor();
        assert.deepEqual(await t.calls('api_action:chat_report'), [{ action: 'chat_report', payload: { message_id: 3, reason: 'Оскорбления' } }]);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.deepEqual(t.problems, []);
      } finally {
        await t.close();
      }
    });
  }

  it('blocks the player of the open chat from the chat page: Escape refused while it runs, then friend, conversation and chat gone, the block listed', async () => {
    const t = await open(scenario({
      restore_session: { ok: USER },
      'api_get:blocks': { ok: { items: [] } },
      'api_get:conversations': { ok: { items: [{ peer_id: ALEX, username: 'alex', unread: 0 }, { peer_id: MIRA, username: 'mira', unread: 0 }] } },
      'api_action:chat_history': { ok: { items: [{ id: 1, sender_id: ALEX, body: 'Лови лут', created_at: '2026-12-01T10:00:00Z', read_at: null }], next_cursor: null } },
      'api_action:chat_read': { ok: null },
      'api_action:user_block': { ok: null, hold: true },
    }));
    try {
      const { page } = t;
      await page.locator('.account', { hasText: 'steve' }).waitFor();
      await page.getByRole('button', { name: 'Чат', exact: true }).click();
      await page.locator('.conversation', { hasText: 'alex' }).click();
      await page.locator('.message', { hasText: 'Лови лут' }).waitFor();
      await page.getByRole('button', { name: 'Заблокировать собеседника' }).click();
      const dialog = page.locator('dialog.safety-dialog');
      await dialog.getByText('alex будет удалён из друзей. Новые сообщения между вами станут недоступны.').waitFor();
      await t.shot('safety-block-from-chat');
      await dialog.getByRole('button', { name: 'Заблокировать игрока' }).click();
      await dialog.getByRole('button', { name: 'Отправляем…' }).waitFor();
      for (let i = 0; i < 3; i += 1) await page.keyboard.press('Escape');
      assert.equal(await dialog.evaluate((d) => d.open), true, 'Escape closed the dialog while the block ran');
      assert.deepEqual(await t.calls('api_action:user_block'), [{ action: 'user_block', payload: { user_id: ALEX } }]);

      await t.release('api_action:user_block');
      await page.locator('.toast', { hasText: 'Игрок заблокирован.' }).waitFor();
      await until(async () => (await page.locator('dialog.safety-dialog[open]').count()) === 0, 'the dialog to close');
      await page.getByText('Начни разговор').waitFor();
      assert.equal(await page.locator('.conversation', { hasText: 'alex' }).count(), 0);
      assert.equal(await page.locator('.conversation', { hasText: 'mira' }).count(), 1);
      await t.shot('chat-after-block');
      // The friends page asks the project again; it now answers as after the block.
      await page.evaluate(([mira, alex]) => {
        window.__fake.setReply('api_get:friends', { ok: { items: [{ id: mira, username: 'mira', presence: 'offline' }] } });
        window.__fake.setReply('api_get:blocks', { ok: { items: [{ id: alex, username: 'alex' }] } });
      }, [MIRA, ALEX]);
      await page.getByRole('button', { name: 'Друзья', exact: true }).click();
      await page.getByRole('button', { name: 'Разблокировать' }).waitFor();
      await page.getByRole('button', { name: 'Написать mira' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Написать alex' }).count(), 0, 'alex is still a friend');
      assert.match(await text(page, '.panel:has-text("Заблокированные")'), /alex/);
      assert.equal((await t.calls('api_action:user_block')).length, 1);
      assert.deepEqual(t.problems, []);
    } finally {
      await t.close();
    }
  });
  it('keeps the text being typed through a resync and while a message sends, in a field that keeps the focus', async () => {
    const t = await open(scenario({
      restore_session: { ok: USER },
      'api_get:blocks': { ok: { items: [] } },
      'api_get:conversations': { ok: { items: [{ peer_id: ALEX, username: 'alex', unread: 0 }] } },
      'api_action:chat_history': { ok: { items: [{ id: 1, sender_id: ALEX, body: 'Лови лут', created_at: '2026-12-01T10:00:00Z', read_at: '2026-12-01T10:01:00Z' }], next_cursor: null } },
      'api_action:chat_send': { hold: true, ok: { id: 2, sender_id: USER.id, body: 'Спасибо', created_at: '2026-12-01T10:02:00Z', read_at: null } },
    }));
    try {
      const { page } = t;
      await page.locator('.account', { hasText: 'steve' }).waitFor();
      await page.getByRole('button', { name: 'Чат', exact: true }).click();
      await page.locator('.conversation', { hasText: 'alex' }).click();
      await page.locator('.message', { hasText: 'Лови лут' }).waitFor();
      const field = page.locator('input[aria-label="Сообщение"]');
      await field.pressSequentially('Спаси');
      const loads = (await t.calls('api_action:chat_history')).length;
      await page.evaluate(() => window.__fake.emit('launcher://realtime', { type: 'resync_required' }));
      await until(async () => (await t.calls('api_action:chat_history')).length > loads, 'the reload of the conversation');
      await page.locator('.message', { hasText: 'Лови лут' }).waitFor();
      await field.pressSequentially('бо');
      assert.equal(await field.inputValue(), 'Спасибо');
      await page.keyboard.press('Enter');
      await until(async () => (await t.calls('api_action:chat_send')).length === 1, 'the send');
      // The field was the message: what is typed now is the next one, sent after the first.
      assert.equal(await field.inputValue(), '');
      await field.pressSequentially('ещё');
      await page.keyboard.press('Enter');
      assert.equal(await field.evaluate((input) => document.activeElement === input && !input.disabled), true);
      assert.equal((await t.calls('api_action:chat_send')).length, 1);
      await t.release('api_action:chat_send');
      await page.locator('.message-history .message.own', { hasText: 'Спасибо' }).waitFor();
      await until(async () => (await t.calls('api_action:chat_send')).length === 2, 'the second send');
      await t.release('api_action:chat_send');
      assert.equal(await field.inputValue(), '');
      assert.deepEqual((await t.calls('api_action:chat_send')).map((call) => call.payload.body), ['Спасибо', 'ещё']);
      assert.deepEqual(t.problems, []);
    } finally {
      await t.close();
    }
  });

  it('marks a message that was not sent and the one held behind it, readable in every theme, and lets that one go once the first is given up', async () => {
    const sent = { id: 2, sender_id: USER.id, body: 'второе', created_at: '2026-12-01T10:02:00Z', read_at: null };
    const t = await open(scenario({
      restore_session: { ok: USER },
      'api_get:blocks': { ok: { items: [] } },
      'api_get:conversations': { ok: { items: [{ peer_id: ALEX, username: 'alex', unread: 0 }] } },
      'api_action:chat_history': { ok: { items: [], next_cursor: null } },
      'api_action:chat_send': { queue: [{ error: { code: 'NETWORK_ERROR', message: 'curl: no route', recoverable: true } }, { ok: sent }] },
    }));
    try {
      const { page } = t;
      await page.locator('.account', { hasText: 'steve' }).waitFor();
      await page.getByRole('button', { name: 'Чат', exact: true }).click();
      await page.locator('.conversation', { hasText: 'alex' }).click();
      const field = page.locator('input[aria-label="Сообщение"]');
      await field.fill('первое');
      await page.keyboard.press('Enter');
      await page.locator('.chat-outbox .not-sent', { hasText: 'первое' }).waitFor();
      await field.fill('второе');
      await page.keyboard.press('Enter');
      await page.locator('.chat-outbox .held', { hasText: 'второе' }).waitFor();
      // The worst contrast of each part's text against what is painted behind it, as the browser computes them.
      const contrasts = () =>
        page.evaluate(() => {
          const rgba = (text) => {
            const n = text.match(/[\d.]+/g)?.map(Number) ?? [0, 0, 0, 0];
            return [n[0], n[1], n[2], n[3] ?? 1];
          };
          const behind = (element) => {
            for (let at = element; at; at = at.parentElement) {
              const style = getComputedStyle(at);
              const stops = style.backgroundImage.match(/rgba?\([^)]*\)/g);
              if (stops) return stops.map(rgba);
              const colour = rgba(style.backgroundColor);
              if (colour[3] > 0) return [colour];
            }
            return [rgba(getComputedStyle(document.body).backgroundColor)];
          };
          const luminance = ([r, g, b]) => {
            const linear = (c) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
            return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
          };
          const ratio = (a, b) => (Math.max(luminance(a), luminance(b)) + 0.05) / (Math.min(luminance(a), luminance(b)) + 0.05);
          return [...document.querySelectorAll('.chat-outbox :is(.not-sent, .held) :is(p, small, button)')].map((part) => {
            const text = rgba(getComputedStyle(part).color);
            return [part.textContent.trim(), Math.min(...behind(part).map((back) => ratio(text, back)))];
          });
        });
      for (const theme of ['varn-dark', 'varn-light', 'obsidian']) {
        await page.evaluate((name) => (document.documentElement.dataset.theme = name), theme);
        const measured = await contrasts();
        assert.deepEqual(measured.map(([part]) => part), ['первое', 'Не отправлено', 'Повторить', 'Удалить', 'второе', 'Ждёт, пока не отправится предыдущее']);
        for (const [part, contrast] of measured) assert.ok(contrast >= 4.5, `${part} in ${theme}: ${contrast.toFixed(2)}`);
        await t.shot(`chat-not-sent-${theme}`);
      }
      await page.locator('.chat-outbox .not-sent').getByRole('button', { name: 'Удалить' }).click();
      await page.locator('.message-history .message.own', { hasText: 'второе' }).waitFor();
      assert.equal(await page.locator('.chat-outbox').count(), 0);
      assert.deepEqual((await t.calls('api_action:chat_send')).map((call) => call.payload.body), ['первое', 'второе']);
      assert.deepEqual(t.problems, []);
    } finally {
      await t.close();
    }
  });

  it('sends a message entered while the conversation reloads at once, as typed, and keeps what is typed after it', async () => {
    const history = { items: [{ id: 1, sender_id: ALEX, body: 'Лови лут', created_at: '2026-12-01T10:00:00Z', read_at: '2026-12-01T10:01:00Z' }], next_cursor: null };
    const t = await open(scenario({
      restore_session: { ok: USER },
      'api_get:blocks': { ok: { items: [] } },
      'api_get:conversations': { ok: { items: [{ peer_id: ALEX, username: 'alex', unread: 0 }] } },
      'api_action:chat_history': { ok: history },
      'api_action:chat_send': { ok: { id: 2, sender_id: USER.id, body: 'Спасибо', created_at: '2026-12-01T10:02:00Z', read_at: null } },
    }));
    try {
      const { page } = t;
      await page.locator('.account', { hasText: 'steve' }).waitFor();
      await page.getByRole('button', { name: 'Чат', exact: true }).click();
      await page.locator('.conversation', { hasText: 'alex' }).click();
      await page.locator('.message', { hasText: 'Лови лут' }).waitFor();
      await page.evaluate((reply) => window.__fake.setReply('api_action:chat_history', { hold: true, ok: reply }), history);
      await page.evaluate(() => window.__fake.emit('launcher://realtime', { type: 'resync_required' }));
      await page.locator('.message-history[aria-busy="true"]').waitFor();
      const field = page.locator('input[aria-label="Сообщение"]');
      await field.pressSequentially('Спасибо');
      await page.keyboard.press('Enter');
      await page.keyboard.type(' и до');
      await until(async () => (await t.calls('api_action:chat_send')).length === 1, 'the message sent');
      assert.deepEqual(await t.calls('api_action:chat_send'), [{ action: 'chat_send', payload: { conversation_id: ALEX, body: 'Спасибо' } }]);
      while (await t.release('api_action:chat_history'));
      await page.locator('.message.own', { hasText: 'Спасибо' }).waitFor();
      assert.equal(await field.inputValue(), ' и до');
      assert.equal((await t.calls('api_action:chat_send')).length, 1);
      assert.deepEqual(t.problems, []);
    } finally {
      await t.close();
    }
  });
});

// The chat in the window's usual size (1290 × 830 with its frame) and at its smallest: the
// message line in view without scrolling the page, the history at its newest message.
describe('the chat at its newest message', () => {
  const wire = (id, sender, body) => ({ id, sender_id: sender, body, created_at: '2026-12-01T10:00:00Z', read_at: '2026-12-01T10:01:00Z' });
  const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => wire(to - i, (to - i) % 3 ? ALEX : USER.id, `Сообщение ${to - i}`));
  // Where the page's parts stand: the message line against the content area and the bar, the
  // history's scroll, and one message's top within the history.
  const where = (probe) => {
    const content = document.querySelector('.content');
    const box = content.getBoundingClientRect();
    const line = document.querySelector('input[aria-label="Сообщение"]').getBoundingClientRect();
    const bar = document.querySelector('.launchbar').getBoundingClientRect();
    const history = document.querySelector('.message-history');
    const message = [...history.querySelectorAll('.message')].find((m) => m.querySelector('p')?.textContent === probe);
    return {
      lineInView: line.top >= box.top && line.bottom <= bar.top,
      pageScrolled: content.scrollTop,
      fromEnd: Math.round(history.scrollHeight - history.scrollTop - history.clientHeight),
      scrollTop: history.scrollTop,
      probeTop: message ? message.getBoundingClientRect().top - history.getBoundingClientRect().top : null,
    };
  };
  const frames = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

  for (const [width, height] of [[1290, 830], [1000, 700]]) {
    it(`opens at the newest message, follows new ones from the end, keeps a reader who scrolled up, at ${width} × ${height}`, async () => {
      const t = await open(scenario({
        restore_session: { ok: USER },
        'api_get:blocks': { ok: { items: [] } },
        'api_get:conversations': { ok: { items: [{ peer_id: ALEX, username: 'alex', unread: 0 }] } },
        'api_action:chat_history': { ok: { items: range(41, 80), next_cursor: 41 } },
        'api_action:chat_send': { ok: wire(82, USER.id, 'Иду') },
      }), { width, height });
      try {
        const { page } = t;
        const realtime = (message) => page.evaluate((m) => window.__fake.emit('launcher://realtime', { type: 'chat_message', message: m }), message);
        await page.locator('.account', { hasText: 'steve' }).waitFor();
        await page.getByRole('button', { name: 'Чат', exact: true }).click();
        await page.locator('.conversation', { hasText: 'alex' }).click();
        await page.locator('.message', { hasText: 'Сообщение 80' }).waitFor();
        await frames(page);
        let at = await page.evaluate(where, 'Сообщение 80');
        assert.equal(at.lineInView, true, 'the message line is under the launch bar');
        assert.equal(at.pageScrolled, 0);
        assert.ok(at.fromEnd <= 2, `opened ${at.fromEnd} px above the newest message`);

        // Received at the end, and sent: both come into view.
        await realtime({ ...wire(81, ALEX, 'Сообщение 81'), read_at: null });
        await page.locator('.message', { hasText: 'Сообщение 81' }).waitFor();
        await frames(page);
        assert.ok((await page.evaluate(where, '')).fromEnd <= 2, 'a message received at the end stays out of view');
        await page.locator('input[aria-label="Сообщение"]').fill('Иду');
        await page.keyboard.press('Enter');
        await page.locator('.message.own', { hasText: 'Иду' }).waitFor();
        await frames(page);
        at = await page.evaluate(where, '');
        assert.ok(at.fromEnd <= 2, 'the message sent is out of view');
        assert.equal(at.lineInView, true);

        // A reader who scrolled up stays where they read.
        await page.locator('.message-history').evaluate((history) => history.scrollTo({ top: 300, behavior: 'instant' }));
        await frames(page);
        const reading = await page.evaluate(where, 'Сообщение 50');
        await realtime({ ...wire(83, ALEX, 'Сообщение 83'), read_at: null });
        await page.locator('.message', { hasText: 'Сообщение 83' }).waitFor();
        await frames(page);
        at = await page.evaluate(where, 'Сообщение 50');
        assert.equal(at.scrollTop, reading.scrollTop, 'a message received moved the reader');

        // Earlier messages load above the reader, who stays on the same message.
        await page.locator('.message-history').evaluate((history) => history.scrollTo({ top: 0, behavior: 'instant' }));
        await frames(page);
        const before = await page.evaluate(where, 'Сообщение 41');
        await page.evaluate((reply) => window.__fake.setReply('api_action:chat_history', { ok: reply }), { items: range(1, 40), next_cursor: null });
        await page.getByRole('button', { name: 'Более ранние сообщения' }).click();
        await page.locator('.message', { hasText: 'Сообщение 1' }).first().waitFor();
        await until(async () => (await page.locator('.earlier-messages').count()) === 0, 'the last page of the history');
        await frames(page);
        at = await page.evaluate(where, 'Сообщение 41');
        assert.ok(Math.abs(at.probeTop - before.probeTop) <= 2, `the reader moved from ${before.probeTop} to ${at.probeTop} px`);
        assert.deepEqual(t.problems, []);
      } finally {
        await t.close();
      }
    });
  }
});

// The launch bar floats over the bottom of every page; scrolled to its end, a page shows nothing
// but its scrolling space under the bar, in the window's usual size (1290 × 830 with its frame),
// just above the width where the bar's status column goes (where its lines are narrowest), and
// at the window's smallest (1000 × 700), with the bar idle and in its tallest state.
describe('nothing under the launch bar', () => {
  const uuid = (group, n) => `${group}-0000-4000-8000-${String(n).padStart(12, '0')}`;
  const many = (n, make) => Array.from({ length: n }, (_, i) => make(i + 1));
  const servers = many(6, (i) => ({
    id: uuid('11111111', i), slug: `s${i}`, name: i === 1 ? 'Долина ярмарок и долгих вечеров у костра' : `Мир ${i}`, description: 'Выживание с друзьями и ярмарками по выходным.',
    host: 'a', port: 25565, mode: 'Выживание', minecraft_version: '1.21.1', status: 'online', maintenance: false, players_online: 42, players_max: 200, latency_ms: 18,
  }));
  const friendIds = many(6, (i) => uuid('5f8e3b1a', i));
  const setup = scenario({
    restore_session: { ok: { ...USER, account_type: 'offline', balance: 12500 } },
    list_servers: { ok: { items: servers } },
    'api_get:news': { ok: { items: many(4, (i) => ({ id: `n${i}`, title: `Новость ${i}`, summary: 'Ярмарка, новые рецепты и награды за участие.', published_at: '2026-09-01T10:00:00Z', pinned: i === 1 })) } },
    'api_get:config': { ok: { ...CONFIG, store_enabled: true } },
    'api_get:friends': {
      ok: {
        items: friendIds.map((id, i) => ({ id, username: `friend${i + 1}`, presence: i % 2 ? 'offline' : 'playing', server_name: 'Долина' })),
        requests: [{ id: uuid('7a1b2c3d', 1), direction: 'incoming', sender_username: 'oleg' }, { id: uuid('7a1b2c3d', 2), direction: 'outgoing', recipient_username: 'nina' }],
      },
    },
    'api_get:blocks': { ok: { items: many(3, (i) => ({ id: uuid('3c4d5e6f', i), username: `grief${i}` })) } },
    'api_get:conversations': { ok: { items: friendIds.map((id, i) => ({ peer_id: id, username: `friend${i + 1}`, unread: i })) } },
    'api_action:chat_history': { ok: { items: many(14, (i) => ({ id: 15 - i, sender_id: i % 3 ? friendIds[0] : USER.id, body: `Сообщение ${15 - i}`, created_at: '2026-12-01T10:00:00Z', read_at: '2026-12-01T10:01:00Z' })), next_cursor: 1 } },
    'api_get:store': {
      ok: {
        enabled: true, checkout_available: true, providers: [{ id: 'yookassa', title: 'Банковская карта' }],
        items: many(6, (i) => ({ id: uuid('6b8f2d40', i), kind: i % 2 ? 'balance' : 'rank', name: `Товар ${i}`, description: 'Больше участков и свой рынок.', price_minor: 49900, currency: 'RUB', grant_balance: 100, grant_rank: 'Фермер+' })),
      },
    },
    'api_get:orders': { ok: { items: many(4, (i) => ({ id: `o${i}`, product: `Товар ${i}`, created_at: '2026-12-01T10:00:00Z', total_minor: 49900, currency: 'RUB', status: 'paid' })) } },
    'api_get:devices': { ok: { items: many(4, (i) => ({ id: uuid('9d3a0c61', i), name: `Устройство ${i}`, os: 'Linux', last_seen_at: '2026-12-01T10:00:00Z', current: i === 1, trusted: true })) } },
    'api_get:telegram': { ok: { available: true, linked: false } },
  });
  const PAGES = [
    ['Главная', '.news-card'],
    ['Серверы', '.server-card'],
    ['Друзья', '.request'],
    ['Чат', '.message'],
    ['Магазин', '.order'],
    ['Новости', '.news-card'],
    ['Настройки', '.device'],
  ];
  const STATES = [
    ['idle', IDLE],
    ['downloading', { ...IDLE, state: 'downloading', message: 'Загружаем файлы сборки, библиотеки и ресурсы игры', completedBytes: 1500 * MIB, totalBytes: 3 * 1024 * MIB, bytesPerSecond: 12 * MIB, etaSeconds: 1234.5 }],
  ];

  // Every element of the page whose visible part (cut by the boxes that scroll or clip it) meets the bar.
  const underTheBar = () => {
    const content = document.querySelector('.content');
    content.scrollTo({ top: content.scrollHeight, behavior: 'instant' });
    const bar = document.querySelector('.launchbar').getBoundingClientRect();
    const found = [];
    for (const element of content.querySelectorAll('*')) {
      const style = getComputedStyle(element);
      if (style.visibility === 'hidden' || style.display === 'contents') continue;
      let { top, bottom, left, right } = element.getBoundingClientRect();
      for (let box = element.parentElement; box && box !== document.body; box = box.parentElement) {
        const overflow = getComputedStyle(box);
        if (overflow.overflowX === 'visible' && overflow.overflowY === 'visible') continue;
        const clip = box.getBoundingClientRect();
        top = Math.max(top, clip.top);
        bottom = Math.min(bottom, clip.bottom);
        left = Math.max(left, clip.left);
        right = Math.min(right, clip.right);
        if (box === content) break;
      }
      if (bottom - top < 0.5 || right - left < 0.5) continue;
      if (bottom > bar.top && top < bar.bottom && right > bar.left && left < bar.right) {
        found.push(`${element.tagName.toLowerCase()}.${[...element.classList].join('.')} (${Math.round(bottom - bar.top)} px under)`);
      }
    }
    return { found, scrolled: content.scrollTop, barHeight: bar.height };
  };
  const settled = () => Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity).map((a) => a.finished.catch(() => undefined)));

  for (const [width, height] of [[1290, 830], [1101, 760], [1000, 700]]) {
    it(`on every page, scrolled to its end, at ${width} × ${height}`, async () => {
      const t = await open(setup, { width, height });
      try {
        const { page } = t;
        await page.locator('.connection', { hasText: 'Подключено' }).waitFor();
        const seen = [];
        for (const [label, ready] of PAGES) {
          await page.getByRole('button', { name: label, exact: true }).click();
          if (label === 'Чат') await page.locator('.conversation').first().click();
          await page.locator(ready).first().waitFor();
          for (const [name, snapshot] of STATES) {
            await t.emit(snapshot);
            await page.evaluate(settled);
            const { found, barHeight } = await page.evaluate(underTheBar);
            seen.push(`${label}, ${name} (bar ${barHeight} px): ${found.length === 0 ? 'clear' : found.slice(0, 4).join(', ')}`);
          }
        }
        assert.deepEqual(seen.filter((line) => !line.endsWith(': clear')), [], seen.join('\n'));
        assert.deepEqual(t.problems, []);
      } finally {
        await t.close();
      }
    });
  }
});

describe('notices and the bar over the page', () => {
  const chatSetup = () =>
    scenario({
      restore_session: { ok: USER },
      'api_get:conversations': { ok: { items: [{ peer_id: ALEX, username: 'alex', unread: 0 }] } },
      'api_action:chat_history': { ok: { items: [], next_cursor: null } },
      'api_action:chat_send': { ok: { id: 7, sender_id: USER.id, body: 'через уведомление', created_at: '2026-12-01T10:00:00Z' } },
    });

  it('a notice never takes the clicks of the chat\'s send button at 1000 × 700', async () => {
    const t = await open(chatSetup(), { width: 1000, height: 700 });
    try {
      const { page } = t;
      await page.locator('.account', { hasText: 'steve' }).waitFor();
      await page.getByRole('button', { name: 'Друзья', exact: true }).click();
      await page.getByRole('button', { name: 'Написать alex' }).click();
      await page.getByRole('textbox', { name: 'Сообщение' }).fill('через уведомление');
      await page.evaluate(() => window.__fake.emit('launcher://realtime', { type: 'friend_request' }));
      const toast = page.locator('.toast', { hasText: 'Новый запрос в друзья' });
      await toast.waitFor();
      const send = page.getByRole('button', { name: 'Отправить' });
      const [over, button] = [await toast.boundingBox(), await send.boundingBox()];
      // Where the two meet (the middle of their common part), the press reaches the button, not the notice.
      const left = Math.max(over.x, button.x);
      const top = Math.max(over.y, button.y);
      const right = Math.min(over.x + over.width, button.x + button.width);
      const bottom = Math.min(over.y + over.height, button.y + button.height);
      const at = right > left && bottom > top ? { x: (left + right) / 2, y: (top + bottom) / 2 } : { x: button.x + button.width / 2, y: button.y + button.height / 2 };
      assert.equal(await page.evaluate(({ x: px, y: py }) => document.elementFromPoint(px, py)?.closest('button')?.getAttribute('aria-label') ?? null, at), 'Отправить');
      await page.mouse.click(at.x, at.y);
      await until(async () => (await t.calls('api_action:chat_send')).length === 1, 'the message sent');
      assert.deepEqual(t.problems, []);
    } finally {
      await t.close();
    }
  });

  it('"Загрузить PNG" is a button the keyboard reaches, and it opens the file chooser', async () => {
    const t = await open(scenario({ restore_session: { ok: USER }, get_skin: { ok: null }, upload_skin: { ok: null } }));
    try {
      const { page } = t;
      await page.locator('.account', { hasText: 'steve' }).waitFor();
      await page.getByRole('button', { name: 'Настройки', exact: true }).click();
      const upload = page.getByRole('button', { name: 'Загрузить PNG' });
      await upload.waitFor();
      // Tab from the model choice reaches it.
      await page.getByRole('radio', { name: 'Slim' }).check();
      await page.getByRole('radio', { name: 'Slim' }).focus();
      for (let i = 0; i < 3 && !(await upload.evaluate((b) => b === document.activeElement)); i += 1) await page.keyboard.press('Tab');
      assert.equal(await upload.evaluate((b) => b === document.activeElement), true, 'Tab did not reach the button');
      // What Enter opens is the file input's chooser: the press must reach the input's click.
      // Headless Chromium itself sometimes shows no chooser for a click it was given (seen on
      // loaded machines), so the chooser's files are set on the input.
      await page.evaluate(() => {
        const input = document.querySelector('input[type=file]');
        input.addEventListener('click', () => { globalThis.__chooserOpened = (globalThis.__chooserOpened ?? 0) + 1; });
      });
      await page.keyboard.press('Enter');
      await until(async () => (await page.evaluate(() => globalThis.__chooserOpened ?? 0)) === 1, 'Enter opened the file chooser');
      const skin = makePng(64, 64, () => [200, 40, 40, 255]);
      await page.locator('input[type=file]').setInputFiles({ name: 'skin.png', mimeType: 'image/png', buffer: skin });
      await page.locator('.toast', { hasText: 'Скин обновлён.' }).waitFor();
      assert.deepEqual(await t.calls('upload_skin'), [{ request: { model: 'slim', pngBase64: skin.toString('base64') } }]);
    } finally {
      await t.close();
    }
  });

  it('where the shell says WebKit paints on the CPU, the launch bar is opaque', async () => {
    const backgroundOf = async (marked) => {
      const t = await open(scenario());
      try {
        const { page } = t;
        if (marked) await page.evaluate(() => document.documentElement.classList.add('cpu-painting'));
        return await page.locator('.launchbar').evaluate((bar) => {
          const style = getComputedStyle(bar);
          // An opaque colour reads rgb(...); a translucent one rgba(...) or color(... / a).
          return { translucent: /rgba|\/\s*0?\.\d/.test(style.backgroundColor), filter: style.backdropFilter };
        });
      } finally {
        await t.close();
      }
    };
    assert.deepEqual(await backgroundOf(true), { translucent: false, filter: 'none' });
    assert.equal((await backgroundOf(false)).translucent, true);
  });
});

describe('the keyboard\'s place', () => {
  it('every check box, radio button, slider and list shows where the keyboard is', async () => {
    const t = await open(scenario({ restore_session: { ok: USER }, get_skin: { ok: null } }));
    try {
      const { page } = t;
      await page.locator('.account', { hasText: 'steve' }).waitFor();
      await page.getByRole('button', { name: 'Настройки', exact: true }).click();
      const controls = [
        ['checkbox', 'Отключить анимацию'],
        ['checkbox', 'Полноэкранный режим'],
        ['slider', 'Оперативная память'],
        ['slider', 'Параллельные загрузки'],
        ['combobox', 'Разрешение'],
        ['radio', 'Slim'],
      ];
      const painted = [];
      for (const [role, name] of controls) {
        const control = page.getByRole(role, { name, exact: true });
        await control.scrollIntoViewIfNeeded();
        await page.evaluate(() => document.activeElement?.blur());
        const box = await control.boundingBox();
        const clip = { x: box.x - 8, y: box.y - 8, width: box.width + 16, height: box.height + 16 };
        const before = await page.screenshot({ clip, animations: 'disabled' });
        // As the keyboard reaches it: a key first, so the engine shows the focus as a key's.
        await page.keyboard.press('Shift');
        await control.focus();
        const ring = await control.evaluate((element) => {
          const style = getComputedStyle(element);
          return { focusVisible: element.matches(':focus-visible'), outline: style.outlineStyle === 'none' ? 0 : parseFloat(style.outlineWidth), shadow: style.boxShadow !== 'none' };
        });
        const after = await page.screenshot({ clip, animations: 'disabled' });
        painted.push([role, name, ring.focusVisible, role === 'combobox' ? ring.shadow : ring.outline >= 2, !before.equals(after)]);
      }
      assert.deepEqual(painted, controls.map(([role, name]) => [role, name, true, true, true]));
      assert.deepEqual(t.problems, []);
    } finally {
      await t.close();
    }
  });

  // The control that has the keyboard, and whether it shows the ring where it is.
  const stop = (page) => page.evaluate(() => {
    const active = document.activeElement;
    if (!document.hasFocus() || !active || active === document.body || active === document.documentElement) return { name: 'nothing', shown: false };
    const style = getComputedStyle(active);
    const ring = (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2) || style.boxShadow !== 'none';
    const name = active.getAttribute('aria-label') || active.innerText?.trim().split('\n')[0] || active.tagName.toLowerCase();
    return { name: active.tagName === 'DIALOG' ? 'the dialog itself' : name, shown: active.matches(':focus-visible') && ring, inDialog: active.closest('dialog') !== null };
  });
  // Presses Tab from the stop the keyboard is on until it is back there; every stop on the way.
  const round = async (page, key = 'Tab') => {
    const start = await stop(page);
    await page.evaluate(() => (window.__roundStart = document.activeElement));
    const seen = [];
    for (let i = 0; i < 120; i += 1) {
      await page.keyboard.press(key);
      seen.push(await stop(page));
      if (await page.evaluate(() => document.activeElement === window.__roundStart)) return seen;
    }
    assert.fail(`Tab never came back to ${start.name}: ${seen.map((s) => s.name).join(', ')}`);
  };

  for (const [pageName, ready] of [['Главная', '.hero'], ['Настройки', '.device']]) {
    it(`goes round the window's controls on ${pageName}, each showing the ring, from the launch bar's last button to the first and back`, async () => {
      const t = await open(scenario({
        restore_session: { ok: USER },
        get_skin: { ok: null },
        'api_get:devices': { ok: { items: [{ id: THIS_PC, name: 'Этот ПК', os: 'Linux', last_seen_at: '2026-12-01T10:00:00Z', current: true, trusted: true }] } },
        'api_get:telegram': { ok: { available: false, linked: false } },
      }));
      try {
        const { page } = t;
        await page.locator('.account', { hasText: 'steve' }).waitFor();
        await page.getByRole('button', { name: pageName, exact: true }).click();
        await page.locator(ready).first().waitFor();
        const last = page.locator('.launchbar button').last();
        await page.keyboard.press('Shift');
        await last.focus();
        const from = (await stop(page)).name;
        const forward = await round(page);
        assert.deepEqual(forward.filter((s) => !s.shown).map((s) => s.name), [], 'stops where nothing shows the keyboard');
        const first = await page.evaluate(() => {
          const control = document.querySelector('.sidebar button');
          return control.getAttribute('aria-label') || control.innerText.trim().split('\n')[0];
        });
        assert.equal(forward[0].name, first, `Tab from the launch bar's last button goes to the window's first control (${forward.map((s) => s.name).join(', ')})`);
        assert.equal(forward.at(-1).name, from);
        // Shift+Tab the other way: from the first control to the launch bar's last button.
        await page.keyboard.press('Tab');
        assert.equal((await stop(page)).name, first);
        await page.keyboard.press('Shift+Tab');
        assert.deepEqual(await stop(page), { name: from, shown: true, inDialog: false });
        assert.deepEqual(t.problems, []);
      } finally {
        await t.close();
      }
    });
  }

  it('keeps the keyboard on the friends page when the request it answered goes, on the next request, with the ring', async () => {
    const oleg = { id: OLEG_REQUEST, direction: 'incoming', sender_username: 'oleg' };
    const nina = { id: '7a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c02', direction: 'outgoing', recipient_username: 'nina' };
    const items = [{ id: ALEX, username: 'alex', presence: 'playing', server_name: 'Долина' }];
    const t = await open(scenario({
      restore_session: { ok: USER },
      'api_get:friends': { ok: { items, requests: [oleg, nina] } },
      'api_get:blocks': { ok: { items: [] } },
      'api_action:friend_accept': { ok: null },
    }));
    try {
      const { page } = t;
      await page.locator('.account', { hasText: 'steve' }).waitFor();
      await page.getByRole('button', { name: 'Друзья', exact: true }).click();
      await page.keyboard.press('Shift');
      await page.getByRole('button', { name: 'Принять' }).focus();
      // The project lists oleg's request no more once it is accepted.
      await page.evaluate((reply) => window.__fake.setReply('api_get:friends', { ok: reply }), { items, requests: [nina] });
      await page.keyboard.press('Enter');
      await until(async () => (await page.locator('.request').count()) === 1, 'the answered request to go');
      await until(async () => (await stop(page)).name !== 'nothing', 'the keyboard to come back');
      assert.deepEqual(await stop(page), { name: 'Отменить', shown: true, inDialog: false });
      assert.deepEqual(t.problems, []);
    } finally {
      await t.close();
    }
  });

  it('stays among the payment dialog\'s controls, each showing the ring, both ways', async () => {
    const t = await open(scenario({
      restore_session: { ok: { ...USER, balance: 12500 } },
      'api_get:config': { ok: { ...CONFIG, store_enabled: true } },
      'api_get:store': { ok: { enabled: true, checkout_available: true, providers: [{ id: 'yookassa', title: 'Банковская карта' }, { id: 'sbp', title: 'СБП' }], items: [{ id: FARMER, kind: 'rank', name: 'Фермер+', price_minor: 49900, currency: 'RUB', grant_rank: 'Фермер+' }] } },
      'api_get:orders': { ok: { items: [] } },
    }));
    try {
      const { page } = t;
      await page.locator('.account', { hasText: 'steve' }).waitFor();
      await page.getByRole('button', { name: 'Магазин' }).click();
      await page.keyboard.press('Shift');
      await page.getByRole('button', { name: 'Купить' }).focus();
      await page.keyboard.press('Enter');
      await until(() => page.locator('dialog.provider-dialog').evaluate((d) => d.open), 'the payment dialog');
      assert.equal((await stop(page)).name, 'Закрыть');
      const controls = ['Банковская карта', 'СБП', 'Закрыть'].map((name) => ({ name, shown: true, inDialog: true }));
      assert.deepEqual(await round(page), controls);
      assert.deepEqual(await round(page, 'Shift+Tab'), [controls[1], controls[0], controls[2]]);
      assert.deepEqual(t.problems, []);
    } finally {
      await t.close();
    }
  });

  it('the sign-in dialog opens in its first field, and the launch bar keeps the focus as its button changes', async () => {
    const t = await open(scenario({ launch_game: { hold: true, ok: null } }));
    try {
      const { page } = t;
      await page.locator('.connection', { hasText: 'Подключено' }).waitFor();
      await page.locator('.launchbar .play').click();
      await until(() => dialogOpen(page), 'the sign-in dialog');
      assert.equal(await page.getByLabel('Имя игрока или email').evaluate((input) => input === document.activeElement), true);
      await page.keyboard.press('Escape');
      await until(async () => !(await dialogOpen(page)), 'the dialog to close');

      await t.emit({ ...IDLE, state: 'checking' });
      await page.getByRole('button', { name: 'Отменить' }).focus();
      const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '');
      const seen = [];
      for (const [state, label] of [['downloading', 'Пауза'], ['cancelled', 'Продолжить'], ['running', 'Завершить игру'], ['exited', 'Играть']]) {
        await t.emit({ ...IDLE, state });
        await page.locator('.launchbar button', { hasText: label }).waitFor();
        seen.push(await focused());
      }
      assert.deepEqual(seen, ['Пауза', 'Продолжить', 'Завершить игру', 'Играть']);
      assert.deepEqual(t.problems, []);
    } finally {
      await t.close();
    }
  });
});
