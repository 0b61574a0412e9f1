// Whether a press on a spot whose button may have just been replaced is the player's intent.

export interface Press {
  /**
   * The click count the desktop gave the press (`MouseEvent.detail`): 1 for a single click, 2 and
   * up for the later clicks of a double- or triple-click, 0 for a click without a pointer (a key,
   * or a script's `element.click()`).
   */
  clickCount: number;
  /**
   * Whether the spot shows the same button (same action, same enabled state) as when the first
   * click of this series was pressed there; false when that first click was not seen in the spot
   * (it landed on a disabled button, or beside the spot).
   */
  sameButtonAsFirstClick: boolean;
}

/**
 * The second click of a double-click was aimed at what the first one pressed: landing on the
 * button that took its place since, it is dropped. Anything else is a press of its own: a single
 * click is a new intent whatever just changed, and a key or a script's click is aimed at the
 * focused button. Engines' event times are not on the page's clock, so the desktop's own count
 * (with its double-click time and distance) decides, not a time.
 */
export function pressCounts({ clickCount, sameButtonAsFirstClick }: Press): boolean {
  if (clickCount < 2) return true;
  return sameButtonAsFirstClick;
}
