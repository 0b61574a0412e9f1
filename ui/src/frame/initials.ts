/** The avatar's letters: the first two characters of the name, in upper case. */
export function initials(name: string): string {
  return [...name].slice(0, 2).join('').toUpperCase();
}
