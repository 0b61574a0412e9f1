// Prices, grants and order states as the store shows them.

import type { Product } from '../native/types';

// The shapes the command layer reads the store's replies into.
export type { Order, Product, Provider, StoreResult as StoreReply } from '../native/types';

export const ORDER_STATUS_LABELS: Readonly<Record<string, string>> = {
  pending: 'Ожидает оплаты',
  paid: 'Оплачено',
  cancelled: 'Отменено',
  refunded: 'Возврат',
  failed: 'Не создано',
};

export function orderStatusLabel(status: string): string {
  return Object.hasOwn(ORDER_STATUS_LABELS, status) ? ORDER_STATUS_LABELS[status]! : '';
}

/** Minor units in the currency's own style; whole amounts without decimals. */
export function formatPrice(minor: number, currency: string): string {
  const whole = minor % 100 === 0;
  try {
    const probe = new Intl.NumberFormat('ru-RU', { style: 'currency', currency });
    const own = probe.resolvedOptions().minimumFractionDigits ?? 2;
    const maximumFractionDigits = whole ? 0 : 2;
    return new Intl.NumberFormat('ru-RU', { style: 'currency', currency, minimumFractionDigits: Math.min(own, maximumFractionDigits), maximumFractionDigits }).format(minor / 100);
  } catch {
    return `${(minor / 100).toFixed(2)} ${currency}`;
  }
}

export function productGrantLabel(product: Pick<Product, 'kind' | 'grant_rank' | 'grant_balance'>): string {
  if (product.kind === 'rank') return `Ранг ${product.grant_rank ?? ''}`;
  return `+${(product.grant_balance ?? 0).toLocaleString('ru-RU')} на баланс`;
}
