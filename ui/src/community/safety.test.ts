import { describe, expect, it } from 'vitest';
import { reasonValid, safetyExplanation, safetyTitle } from './safety';

describe('reasonValid', () => {
  it.each([
    ['two letters inside spaces', '  ab  ', false],
    ['three letters', 'abc', true],
    ['three letters inside spaces', '   абв ', true],
    ['250 two-byte letters (500 bytes)', 'ж'.repeat(250), true],
    ['251 two-byte letters (502 bytes)', 'ж'.repeat(251), false],
    ['500 one-byte letters', 'a'.repeat(500), true],
    ['spaces around 500 bytes do not count', `  ${'a'.repeat(500)}  `, true],
    ['one emoji is two UTF-16 units, so not enough', '🙂', false],
    ['two emoji are four units', '🙂🙂', true],
    ['empty', '', false],
  ])('%s', (_name, reason, valid) => {
    expect(reasonValid(reason)).toBe(valid);
  });
});

describe('the dialog texts', () => {
  it.each([
    [{ kind: 'report', name: 'alex', messageId: '7' } as const, 'Сообщить о нарушении', 'Жалоба на сообщение от alex будет отправлена команде проекта.'],
    [{ kind: 'block', name: 'alex', userId: 'u' } as const, 'Заблокировать игрока', 'alex будет удалён из друзей. Новые сообщения между вами станут недоступны.'],
    [{ kind: 'unfriend', name: 'alex', userId: 'u' } as const, 'Удалить из друзей', 'alex исчезнет из списка друзей. Отправить запрос снова можно в любой момент.'],
    [{ kind: 'device', name: 'Ноутбук', deviceId: 'd', current: false } as const, 'Отозвать устройство', 'Сессии устройства «Ноутбук» и ещё не использованные билеты входа будут отозваны.'],
    [{ kind: 'device', name: 'Ноутбук', deviceId: 'd', current: true } as const, 'Отозвать устройство', 'Сессии устройства «Ноутбук» и ещё не использованные билеты входа будут отозваны. Вы выйдете из аккаунта на этом устройстве.'],
  ])('%o', (action, title, explanation) => {
    expect(safetyTitle(action)).toBe(title);
    expect(safetyExplanation(action)).toBe(explanation);
  });
});
