import { useCallback, useEffect, useLayoutEffect, useRef } from 'react';
import type { PageKey } from '../frame/navTabs';

/**
 * Whether the screen that sent something still shows: `sentFrom()`, called when it sends, gives
 * the test its answer is judged by. Leaving the screen ends that visit for good: coming back is
 * another visit, whose error line is not the earlier one's.
 */
export function useScreenShows(page: PageKey, screen: PageKey): () => () => boolean {
  const visit = useRef({ showing: page === screen, count: 0 });
  useLayoutEffect(() => {
    const showing = page === screen;
    if (showing !== visit.current.showing) visit.current = { showing, count: visit.current.count + 1 };
  }, [page, screen]);
  return useCallback(() => {
    const sent = visit.current;
    return () => visit.current === sent && sent.showing;
  }, []);
}

/** Whether the component that sent something is still on screen (mounted), for answers that come later. */
export function useMounted(): () => boolean {
  const mounted = useRef(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return useCallback(() => mounted.current, []);
}
