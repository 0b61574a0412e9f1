import { useLayoutEffect, useRef } from 'react';

/**
 * Runs `reset` when the signed-in account shown changes: in a layout effect, so it runs only for
 * a render that React commits (never for one it throws away), and before the browser paints, so
 * nothing of the previous account is painted for the next one even once. `reset` sets only this
 * component's state and refs (every area hook lives in the root). Late replies are kept out
 * separately: each one compares the account reference, which changes before any render.
 */
export function useAccountReset(accountId: string | null, reset: () => void) {
  const seen = useRef(accountId);
  useLayoutEffect(() => {
    if (seen.current === accountId) return;
    seen.current = accountId;
    reset();
    // `reset` is the one of the render that changed the account; later ones need not run.
  }, [accountId]);
}
