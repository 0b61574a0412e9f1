// Feeds the cards' hover glow with the pointer position. Pointer events can arrive many
// times per frame; only the newest one is applied, once per animation frame, so layout is
// read at most once per frame and the passive listener never holds up scrolling.

export const CARD_SELECTOR = '.server-card,.news-card,.product';

interface PointerPosition {
  target: EventTarget | null;
  clientX: number;
  clientY: number;
}

export function trackCardHighlight(
  events: Pick<Document, 'addEventListener'>,
  requestFrame: (callback: () => void) => unknown,
): void {
  let last: PointerPosition | undefined;
  let framePending = false;

  const update = (): void => {
    framePending = false;
    const target = last?.target as Partial<Element> | null | undefined;
    if (!last || !target || (target as Node).nodeType !== 1 || typeof target.closest !== 'function') return;
    const card = target.closest(CARD_SELECTOR) as HTMLElement | null;
    if (!card) return;
    const box = card.getBoundingClientRect();
    card.style.setProperty('--mx', `${last.clientX - box.left}px`);
    card.style.setProperty('--my', `${last.clientY - box.top}px`);
  };

  events.addEventListener(
    'pointermove',
    (event) => {
      last = event as PointerEvent;
      if (framePending) return;
      framePending = true;
      requestFrame(update);
    },
    { passive: true },
  );
}

export function installCardHighlight(): void {
  trackCardHighlight(document, (callback) => window.requestAnimationFrame(callback));
}
