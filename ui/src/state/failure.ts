// Small readers the root's hooks share.
import type { RemoteConfig } from './view';

/** A failure's message when it is an error object, else the caller's text. */
export function messageOf(failure: unknown, fallback: string): string {
  return failure instanceof Error ? failure.message : fallback;
}

export function recordOf(reply: unknown): RemoteConfig {
  return reply !== null && typeof reply === 'object' && !Array.isArray(reply) ? (reply as RemoteConfig) : {};
}
