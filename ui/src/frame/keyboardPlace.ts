import { useEffect } from 'react';

/** Where an element stood in the page when it was taken out: its parent's line and its neighbours then. */
interface Place {
  /** The parent it left, then that parent's ancestors, nearest first. */
  chain: Node[];
  previous: Node | null;
  next: Node | null;
}

export const CONTROLS = 'button, input, select, textarea, a[href], [tabindex]';
// The launch bar's action spot gives the keyboard to its own action as its buttons change.
const OWN_RULE = '[data-focus-follows]';

/** A control the keyboard can be put on now, and that shows it there. */
export function usable(element: Element): element is HTMLElement {
  if (!(element instanceof HTMLElement) || !element.isConnected) return false;
  if ((element as HTMLButtonElement).disabled || element.tabIndex < 0) return false;
  if (element instanceof HTMLInputElement && element.type === 'hidden') return false;
  if (element.closest('[hidden], [inert], [aria-hidden="true"]')) return false;
  const dialog = element.closest('dialog');
  if (dialog && !dialog.open) return false;
  return typeof element.checkVisibility === 'function' ? element.checkVisibility({ visibilityProperty: true }) : true;
}

/** The screen a place belongs to: an open dialog, the page's content, or the window's frame. */
function screenOf(node: Node): Element {
  const element = node instanceof Element ? node : node.parentElement;
  return element?.closest('dialog[open]') ?? element?.closest('main.content') ?? document.body;
}

const follows = (anchor: Node, node: Node) => {
  const relation = anchor.compareDocumentPosition(node);
  return (relation & Node.DOCUMENT_POSITION_FOLLOWING) !== 0 && (relation & Node.DOCUMENT_POSITION_CONTAINED_BY) === 0;
};

/**
 * The control that takes the keyboard when the one it was on left the page: in the nearest
 * container of its place that still holds a control, the first control after the place (the one
 * that took its place, or the next row), else the last one before it; past the whole screen, the
 * screen's heading. Null when nothing of the place is left in the page.
 */
export function controlAt(place: Place): HTMLElement | null {
  const index = place.chain.findIndex((node) => node.isConnected);
  if (index < 0) return null;
  let container = place.chain[index] as Element;
  const screen = screenOf(container);
  // The anchor after which the place lies: its old neighbour while that still stands in the same parent.
  let after: Node | null = index === 0 && place.previous?.parentNode === container ? place.previous : null;
  let before: Node | null = index === 0 && place.next?.parentNode === container ? place.next : null;
  for (;;) {
    const controls = [...container.querySelectorAll(CONTROLS)].filter(usable);
    if (controls.length > 0) {
      if (after) {
        const anchor = after;
        return controls.find((control) => follows(anchor, control)) ?? controls[controls.length - 1]!;
      }
      if (before) {
        const anchor = before;
        return controls.find((control) => control === anchor || anchor.contains(control) || follows(anchor, control)) ?? controls[controls.length - 1]!;
      }
      return controls[0]!;
    }
    if (container === screen || !container.parentElement) break;
    after = container;
    before = null;
    container = container.parentElement;
  }
  const heading = screen.querySelector<HTMLElement>('h1, h2');
  if (!heading) return null;
  // The heading is a stop for this one move only (it shows the ring as any other).
  if (heading.tabIndex < 0 && !heading.hasAttribute('tabindex')) heading.tabIndex = -1;
  return heading;
}

/** Nothing has the keyboard: it fell to the page's body. */
const nowhere = () => document.activeElement === null || document.activeElement === document.body;

class KeyboardPlace {
  private observer: MutationObserver | null = null;
  /** The control the keyboard was last on, and its place once it left the page. */
  private held: { element: HTMLElement; place: Place | null } | null = null;
  /** Controls asked after (the openers of dialogs), with their places once they left. */
  private readonly watched = new Map<HTMLElement, Place | null>();
  /** True when the last press was the pointer's: the move then keeps what the player looks at in view. */
  private pointer = false;

  install(): () => void {
    if (this.observer || typeof MutationObserver !== 'function') return () => undefined;
    const observer = new MutationObserver((records) => this.seen(records));
    observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled', 'hidden', 'inert'] });
    this.observer = observer;
    const onFocus = (event: FocusEvent) => {
      const target = event.target;
      this.held = target instanceof HTMLElement && target !== document.body ? { element: target, place: null } : null;
    };
    // Focus the player put nowhere (a click beside every control, the window left) stays there:
    // told apart, once the change that caused it is done, from a control that left or was disabled.
    const onFocusOut = (event: FocusEvent) => {
      const left = event.target;
      if (event.relatedTarget !== null || !(left instanceof HTMLElement)) return;
      queueMicrotask(() => {
        if (this.held?.element === left && usable(left) && nowhere()) this.held = null;
      });
    };
    const onKey = () => {
      this.pointer = false;
    };
    const onPointer = () => {
      this.pointer = true;
    };
    document.addEventListener('focusin', onFocus, true);
    document.addEventListener('focusout', onFocusOut, true);
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('pointerdown', onPointer, true);
    return () => {
      document.removeEventListener('focusin', onFocus, true);
      document.removeEventListener('focusout', onFocusOut, true);
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('pointerdown', onPointer, true);
      observer.disconnect();
      this.observer = null;
      this.held = null;
      this.watched.clear();
    };
  }

  /**
   * Remembers where `element` stands from now on; `release` gives the control to put the keyboard
   * on afterwards: the element itself while it is usable, else the one at its place.
   */
  watch(element: HTMLElement): { release: () => HTMLElement | null } {
    this.watched.set(element, null);
    return {
      release: () => {
        this.take();
        const place = this.watched.get(element) ?? null;
        this.watched.delete(element);
        if (usable(element)) return element;
        return place ? controlAt(place) : null;
      },
    };
  }

  /** Reads the changes not yet seen, so that a decision made now knows where everything went. */
  private take(): void {
    const records = this.observer?.takeRecords();
    if (records && records.length > 0) this.seen(records);
  }

  private seen(records: MutationRecord[]): void {
    for (const record of records) {
      for (const removed of record.removedNodes) {
        if (this.held) this.held.place = placed(this.held.element, this.held.place, removed, record);
        for (const [element, place] of this.watched) this.watched.set(element, placed(element, place, removed, record));
      }
    }
    this.restore();
  }

  /** After a change took the keyboard's control away, the keyboard goes to the control at its place. */
  private restore(): void {
    const held = this.held;
    if (!held || !nowhere()) return;
    const { element, place } = held;
    const inside = (test: (node: Element) => boolean) => {
      for (let node: Node | null = element; node; node = node.parentNode) if (node instanceof Element && test(node)) return true;
      return place?.chain.some((node) => node instanceof Element && test(node)) ?? false;
    };
    if (inside((node) => node.matches(OWN_RULE))) return;
    // A dialog that closed gave the keyboard back itself (to its opener, or the opener's place).
    if (inside((node) => node instanceof HTMLDialogElement && !node.open)) return;
    if (element.isConnected) {
      // A control disabled while its action runs keeps the turn: it has the keyboard back once it can be pressed.
      if (usable(element)) element.focus({ preventScroll: this.pointer });
      return;
    }
    // After a click the player reads where the pointer is (earlier messages loading above a
    // reader): the keyboard goes to its place without scrolling the page to it.
    if (place) controlAt(place)?.focus({ preventScroll: this.pointer });
  }
}

/**
 * The place of `element` after `removed` left `record.target`: where it stood when it went itself,
 * or, once the container it was in goes too, where that container stood.
 */
function placed(element: HTMLElement, place: Place | null, removed: Node, record: MutationRecord): Place | null {
  const went = removed === element || removed.contains(element) || (place?.chain.includes(removed) ?? false);
  if (!went) return place;
  const chain: Node[] = [];
  for (let node: Node | null = record.target; node; node = node.parentNode) chain.push(node);
  return { chain, previous: record.previousSibling, next: record.nextSibling };
}

/** The page's one keyboard place: the root installs it for the page's life. */
export const keyboardPlace = new KeyboardPlace();

export function useKeyboardPlace(): void {
  useEffect(() => keyboardPlace.install(), []);
}
