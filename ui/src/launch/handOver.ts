// Whether a press on a spot whose button may have just been replaced is the player's intent.

/** What a spot learns, in the order the engine hands it over. `T` names an element. */
export type SpotEvent<T> =
  /** Another button took the spot: its action or its enabled state changed. */
  | { type: 'replaced' }
  /** A key went down (`repeat`: the desktop's auto-repeat of a key held down) on `target`. */
  | { type: 'keydown'; key: string; repeat: boolean; target: T }
  | { type: 'keyup'; key: string }
  /** The window lost the keyboard: a key let go elsewhere is never seen here. */
  | { type: 'blur' }
  /**
   * A click on `target`, with the click count the desktop gave it (`MouseEvent.detail`): 1 for a
   * single click, 2 and up for the later clicks of a double- or triple-click, 0 for a click
   * without a pointer (a key's, or a script's `element.click()`).
   */
  | { type: 'click'; detail: number; target: T };

export interface SpotMemory<T> {
  /** How many times another button took the spot. */
  replacements: number;
  /** `replacements` when the last single click was pressed here; null while none was seen. */
  firstClickAt: number | null;
  /** The last key that went down and is not up yet. */
  keyDown: { key: string; repeat: boolean; target: T } | null;
}

export const EMPTY_SPOT: SpotMemory<never> = { replacements: 0, firstClickAt: null, keyDown: null };

// The keys with which the engine presses a focused button.
const PRESSING_KEYS = new Set(['Enter', ' ']);

/**
 * A press's intent, decided from the platform's own signals, never from a clock (the engine's
 * event times are not on the page's clock):
 * - a single click is a new intent, whatever just changed;
 * - a later click of a double- or triple-click was aimed at what the first one pressed: it counts
 *   only while the spot still shows that button;
 * - a key held down is one press: the clicks its auto-repeat makes (the engine hands them over
 *   with count 0, on the focused button, which by then may be the one that took the pressed
 *   one's place) never count; the next fresh key press does;
 * - any other click without a pointer (a fresh key press, a script's, Space's on release) counts.
 * Returns what the spot remembers next, and whether this event is a press to act on.
 */
export function pressIntent<T>(memory: SpotMemory<T>, event: SpotEvent<T>): { memory: SpotMemory<T>; press: boolean } {
  switch (event.type) {
    case 'replaced':
      return { memory: { ...memory, replacements: memory.replacements + 1 }, press: false };
    case 'keydown':
      return { memory: { ...memory, keyDown: { key: event.key, repeat: event.repeat, target: event.target } }, press: false };
    case 'keyup':
      return { memory: memory.keyDown?.key === event.key ? { ...memory, keyDown: null } : memory, press: false };
    case 'blur':
      return { memory: { ...memory, keyDown: null }, press: false };
    case 'click': {
      if (event.detail === 1) return { memory: { ...memory, firstClickAt: memory.replacements }, press: true };
      if (event.detail > 1) return { memory, press: memory.firstClickAt === memory.replacements };
      // The engine clicks a focused button from the key that went down on it, before the key is up.
      const key = memory.keyDown;
      const repeated = key !== null && key.repeat && key.target === event.target && PRESSING_KEYS.has(key.key);
      return { memory, press: !repeated };
    }
  }
}
