import { PLAYER_PLACEHOLDER } from '../native/api';

/**
 * The avatar's letters: the first two characters of the name, in upper case; "?" for a player
 * the reply did not name. Project user names are Latin letters, digits and "_", so the
 * placeholder name can never be a real player's.
 */
export function initials(name: unknown): string {
  if (typeof name !== 'string' || name.trim() === '' || name === PLAYER_PLACEHOLDER) return '?';
  return [...name].slice(0, 2).join('').toUpperCase();
}
