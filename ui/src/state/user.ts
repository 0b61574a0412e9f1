import type { User } from '../native/types';

/** A user record only when it names an account; anything else counts as signed out. */
export function asUser(value: unknown): User | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  return typeof record.id === 'string' && record.id !== '' && typeof record.username === 'string' ? (record as User) : null;
}
