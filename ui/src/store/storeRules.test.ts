import { describe, expect, it } from 'vitest';
import { formatPrice, orderStatusLabel, productGrantLabel } from './storeRules';

// ru-RU separates thousands and the sign with no-break spaces.
const plain = (text: string) => text.replace(/[\u00a0\u202f]/g, ' ');

describe('store rules', () => {
  it.each([
    [49900, 'RUB', '499 ₽'],
    [12345, 'RUB', '123,45 ₽'],
    [100, 'RUB', '1 ₽'],
    [123456700, 'RUB', '1 234 567 ₽'],
    [1999, 'EUR', '19,99 €'],
    [12345, 'JPY', '123,45 ¥'],
    [12300, 'JPY', '123 ¥'],
    [12345, 'NOT-A-CODE', '123.45 NOT-A-CODE'],
    [12300, '', '123.00 '],
  ])('formatPrice(%s, %s)', (minor, currency, text) => {
    expect(plain(formatPrice(minor, currency))).toBe(text);
  });

  it.each([
    [{ kind: 'rank', grant_rank: 'Фермер' }, 'Ранг Фермер'],
    [{ kind: 'balance', grant_balance: 15000 }, '+15 000 на баланс'],
    [{ kind: 'coins' }, '+0 на баланс'],
  ])('productGrantLabel(%o)', (product, text) => {
    expect(plain(productGrantLabel(product))).toBe(text);
  });

  it('labels the known order states and leaves others empty', () => {
    expect(orderStatusLabel('paid')).toBe('Оплачено');
    expect(orderStatusLabel('failed')).toBe('Не создано');
    expect(orderStatusLabel('toString')).toBe('');
    expect(orderStatusLabel('shipped')).toBe('');
  });
});
