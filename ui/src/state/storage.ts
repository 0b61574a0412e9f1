// The page's local storage, the one place where its preferences and offline snapshot live.
export type Store = Pick<Storage, 'getItem' | 'setItem'>;

export function defaultStorage(): Store | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    // Storage can be refused outright (for example for an opaque origin).
    return undefined;
  }
}
