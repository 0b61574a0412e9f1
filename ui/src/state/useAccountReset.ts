import { useState } from 'react';

/**
 * Runs `reset` during the render in which the signed-in account changes, so nothing of the
 * previous account is painted for the next one even once. `reset` sets only this component's
 * state (every area hook lives in the root). Late replies are kept out separately: each one
 * compares the account reference, which changes before any render.
 */
export function useAccountReset(accountId: string | null, reset: () => void) {
  const [seen, setSeen] = useState(accountId);
  if (seen !== accountId) {
    setSeen(accountId);
    reset();
  }
}
