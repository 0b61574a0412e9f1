// Small readers the root's hooks share.
import type { RemoteConfig } from './view';

/** A failure's message when it is an error object, else the caller's text. */
export function messageOf(failure: unknown, fallback: string): string {
  return failure instanceof Error ? failure.message : fallback;
}

export function itemsOf<T>(reply: unknown): T[] {
  const items = (reply as { items?: unknown } | null)?.items;
  return Array.isArray(items) ? (items as T[]) : [];
}

export function recordOf(reply: unknown): RemoteConfig {
  return reply !== null && typeof reply === 'object' && !Array.isArray(reply) ? (reply as RemoteConfig) : {};
}
