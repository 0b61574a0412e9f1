// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { LauncherApp } from '../LauncherApp';
import { installNativeShell, ok, refused } from '../native/testing/fakeShell';
import type { FakeShell } from '../native/testing/fakeShell';
import { escapeDialog, typeInto } from '../testing/events';
import { STEVE, nativeStatus } from '../testing/fixtures';
import { renderStrict } from '../testing/render';
import type { Rendered } from '../testing/render';

const NATIVE_STATUS = nativeStatus();
const CODE = 'c'.repeat(43);
const UNTRUSTED = refused({ code: 'DEVICE_NOT_TRUSTED', message: 'Новое устройство. Введите код из письма.', recoverable: false });
const CODE_INVALID = refused({ code: 'CODE_INVALID', message: 'Код не подошёл.', recoverable: false });

let shell: FakeShell | undefined;
let rendered: Rendered | undefined;
afterEach(async () => {
  const faults = shell?.faults ?? [];
  shell = undefined;
  await rendered?.unmount();
  rendered = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
  expect(faults).toEqual([]);
});

/**
 * The launcher, signed out, whose account commands answer as `reply` says: a text at once, or
 * `hold` to keep the answer until the test gives it through `answer`.
 */
async function launcher(reply: (command: string) => string | 'hold' | 'never' | undefined) {
  const held = new Map<string, (text: string) => void>();
  shell = installNativeShell((command, args) => {
    const given = reply(command);
    if (given === 'never') return new Promise(() => undefined);
    if (given === 'hold') return new Promise<string>((resolve) => held.set(command, resolve));
    if (given !== undefined) return given;
    if (command === 'native_status') return ok(NATIVE_STATUS);
    if (command === 'restore_session') return ok(null);
    if (command === 'list_servers') return ok({ items: [] });
    if (command === 'api_get') return ok((args as { resource: string }).resource === 'config' ? {} : { items: [] });
    return ok(null);
  });
  rendered = await renderStrict(<LauncherApp />);
  const page = rendered.container;
  const dialog = page.querySelector<HTMLDialogElement>('dialog.auth-dialog')!;
  const answer = (command: string, text: string) =>
    act(async () => {
      const release = held.get(command);
      if (!release) throw new Error(`${command} was not asked`);
      held.delete(command);
      release(text);
    });
  return { page, dialog, answer };
}

async function fill(dialog: HTMLElement, selector: string, value: string) {
  const input = dialog.querySelector<HTMLInputElement>(selector);
  if (!input) throw new Error(`no field ${selector}`);
  await typeInto(input, value);
}
function buttonNamed(dialog: HTMLElement, name: string): HTMLButtonElement {
  const found = [...dialog.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === name || b.getAttribute('aria-label') === name);
  if (!found) throw new Error(`no button ${name}`);
  return found;
}
/** Presses a button as the player does: it has the keyboard, then it is clicked. */
const press = (dialog: HTMLElement, name: string) =>
  act(async () => {
    const target = buttonNamed(dialog, name);
    target.focus();
    target.click();
  });
const submit = (dialog: HTMLElement) => act(async () => dialog.querySelector('form')!.requestSubmit());
const escape = escapeDialog;
const title = (dialog: HTMLElement) => dialog.querySelector('h2')?.textContent;
const closeButton = (dialog: HTMLElement) => buttonNamed(dialog, 'Закрыть');

async function openDialog(page: HTMLElement) {
  await act(async () => page.querySelector<HTMLButtonElement>('.account')!.click());
}
async function fillSignIn(dialog: HTMLElement) {
  await fill(dialog, 'input[autocomplete="username"]', 'steve');
  await fill(dialog, 'input[type="password"]', 'secret');
}
async function toDeviceForm(dialog: HTMLElement) {
  await fillSignIn(dialog);
  await submit(dialog);
  expect(title(dialog)).toBe('Новое устройство');
  await fill(dialog, 'input[autocomplete="one-time-code"]', CODE);
}
async function toResetForm(dialog: HTMLElement) {
  await press(dialog, 'Забыли пароль?');
  await fill(dialog, 'input[type="email"]', 'steve@example.org');
}
async function toRegisterForm(dialog: HTMLElement) {
  await press(dialog, 'Создать');
  await fill(dialog, 'input[autocomplete="username"]', 'steve');
  await fill(dialog, 'input[type="email"]', 'steve@example.org');
  await fill(dialog, 'input[type="password"]', 'a long password 1');
}

interface Form {
  /** The command the form's submit sends. */
  command: string;
  /** What the other commands answer on the way to the form. */
  replies?: Record<string, string>;
  /** Brings the form on screen, filled. */
  reach: (dialog: HTMLElement) => Promise<void>;
  /** The button that puts another form in its place, and the title shown then. */
  leave: string;
  then: string;
  /** The answer that comes once the form was left: it must change nothing. */
  late: string;
}
const FORMS: [string, Form][] = [
  ['the new-device form', { command: 'verify_account_code', replies: { authenticate_project: UNTRUSTED }, reach: toDeviceForm, leave: 'Назад ко входу', then: 'Рады тебя видеть', late: ok(null) }],
  ['the password-reset form', { command: 'password_reset', reach: toResetForm, leave: 'Назад ко входу', then: 'Рады тебя видеть', late: CODE_INVALID }],
  ['the sign-in form', { command: 'authenticate_project', reach: fillSignIn, leave: 'Забыли пароль?', then: 'Восстановление пароля', late: UNTRUSTED }],
  ['the registration form', { command: 'register_project', reach: toRegisterForm, leave: 'Войти', then: 'Рады тебя видеть', late: refused({ code: 'API_ERROR', message: 'Имя занято.', recoverable: false }) }],
];

describe('the sign-in dialog', () => {
  it.each(FORMS)('%s left while its request waits frees the dialog, and its late answer changes nothing', async (_name, form) => {
    const { page, dialog, answer } = await launcher((command) => (command === form.command ? 'hold' : form.replies?.[command]));
    await openDialog(page);
    await form.reach(dialog);
    await submit(dialog);
    expect(closeButton(dialog).disabled).toBe(false);

    await press(dialog, form.leave);
    expect(title(dialog)).toBe(form.then);
    expect(closeButton(dialog).disabled).toBe(false);
    expect(dialog.querySelector<HTMLButtonElement>('button[type="submit"]')?.disabled).toBe(false);

    await answer(form.command, form.late);
    expect(title(dialog)).toBe(form.then);
    expect(dialog.querySelector('[role="alert"]')).toBeNull();
    expect(dialog.querySelector('[role="status"]')).toBeNull();
    expect(page.querySelector('.account strong')?.textContent).toBe('Ваш аккаунт');

    await escape(dialog);
    expect(dialog.open).toBe(false);
    expect(shell!.calls.filter((call) => call.command === form.command)).toHaveLength(1);
  });

  const CLOSES: [string, (dialog: HTMLDialogElement) => Promise<void>][] = [
    ['its close button', (dialog) => act(async () => closeButton(dialog).click())],
    ['Escape', escape],
  ];
  it.each(FORMS.flatMap(([name, form]) => CLOSES.map(([by, close]) => [name, by, form, close] as const)))(
    '%s whose request waits closes at once by %s, opens again as a fresh sign-in, and its late answer changes nothing',
    async (_name, _by, form, close) => {
      const { page, dialog, answer } = await launcher((command) => (command === form.command ? 'hold' : form.replies?.[command]));
      await openDialog(page);
      await form.reach(dialog);
      await submit(dialog);
      expect(dialog.querySelector<HTMLButtonElement>('button[type="submit"]')?.disabled).toBe(true);

      await close(dialog);
      expect(dialog.open).toBe(false);
      await openDialog(page);
      expect(dialog.open).toBe(true);
      expect(title(dialog)).toBe('Рады тебя видеть');
      expect(dialog.querySelector<HTMLInputElement>('input[type="password"]')?.value).toBe('');
      expect(dialog.querySelector('[role="alert"]')).toBeNull();
      expect(dialog.querySelector<HTMLButtonElement>('button[type="submit"]')?.disabled).toBe(false);

      await answer(form.command, form.late);
      expect(title(dialog)).toBe('Рады тебя видеть');
      expect(page.querySelector('[role="alert"]')).toBeNull();
      expect(page.querySelector('.account strong')?.textContent).toBe('Ваш аккаунт');
    },
  );

  it.each([
    ['sign-in', 'authenticate_project', fillSignIn, 'Вы вошли в аккаунт.'],
    ['registration', 'register_project', toRegisterForm, 'Аккаунт создан. Проверьте письмо подтверждения.'],
  ] as const)('a %s that succeeds after the dialog was closed still signs the player in', async (_name, command, reach, notice) => {
    let signedIn = false;
    const { page, dialog, answer } = await launcher((asked) => {
      if (asked === command) return 'hold';
      if (asked === 'restore_session' && signedIn) return ok(STEVE);
      return undefined;
    });
    await openDialog(page);
    await reach(dialog);
    await submit(dialog);
    await escape(dialog);
    expect(dialog.open).toBe(false);
    signedIn = true;
    await answer(command, ok(STEVE));
    expect(dialog.open).toBe(false);
    expect(page.querySelector('.account strong')?.textContent).toBe('steve');
    expect(page.querySelector('.toast')?.textContent).toBe(notice);
  });

  it('shows the session a sign-in made although the player went to another form while it waited', async () => {
    let signedIn = false;
    const { page, dialog, answer } = await launcher((command) => {
      if (command === 'authenticate_project') return 'hold';
      // The refresh after the sign-in finds the session the launcher now keeps.
      if (command === 'restore_session' && signedIn) return ok(STEVE);
      return undefined;
    });
    await openDialog(page);
    await fillSignIn(dialog);
    await submit(dialog);
    await press(dialog, 'Забыли пароль?');
    signedIn = true;
    expect(title(dialog)).toBe('Восстановление пароля');

    // The launcher now holds steve's session: the page must not go on showing him signed out.
    await answer('authenticate_project', ok(STEVE));
    expect(dialog.open).toBe(false);
    expect(page.querySelector('.account strong')?.textContent).toBe('steve');
  });

  it('gives the keyboard to the first field of each form it switches to, as at its opening', async () => {
    const { page, dialog } = await launcher((command) => (command === 'authenticate_project' ? UNTRUSTED : undefined));
    const focused = () => (document.activeElement as HTMLInputElement | null)?.getAttribute('autocomplete');
    await openDialog(page);
    expect(focused()).toBe('username');
    expect(document.activeElement?.closest('label')?.textContent).toContain('Имя игрока или email');

    const steps: [string, string, string][] = [
      ['Создать', 'Начнём твою историю', 'Имя игрока'],
      ['Войти', 'Рады тебя видеть', 'Имя игрока или email'],
      ['Забыли пароль?', 'Восстановление пароля', 'Email аккаунта'],
      ['Назад ко входу', 'Рады тебя видеть', 'Имя игрока или email'],
    ];
    for (const [name, heading, label] of steps) {
      await press(dialog, name);
      expect(title(dialog)).toBe(heading);
      expect(document.activeElement?.closest('label')?.textContent).toBe(label);
    }

    // A refusal that asks for the device code puts the keyboard in the code's field.
    await fillSignIn(dialog);
    await press(dialog, 'Войти');
    expect(title(dialog)).toBe('Новое устройство');
    expect(focused()).toBe('one-time-code');
  });
});
