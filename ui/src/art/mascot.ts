// The mascot: a 16 × 12 cell sprite, its palette and the seasonal accessories.
import type { Season } from '../state/preferences';

export const MASCOT_ROWS: readonly string[] = [
  '....oooooooo....',
  '..oolhhllllloo..',
  '.olhhllllllllco.',
  'olllllllllllllco',
  'occcccccccccccco',
  'occcweccccweccco',
  'occceecccceeccco',
  'occpcccmmcccpcco',
  'occcccccccccccco',
  'odccccccccccccdo',
  '.oddddddddddddo.',
  '..oooooooooooo..',
];

export const MASCOT_PALETTE: Readonly<Record<string, string>> = {
  o: '#5a2f12',
  l: '#f4b866',
  h: '#ffe6b3',
  c: '#e08e3c',
  d: '#b9682a',
  w: '#ffffff',
  e: '#24150b',
  p: '#ff8a80',
  m: '#7a2e1a',
};

export type WearRect = readonly [x: number, y: number, width: number, height: number, colour: string];

export const MASCOT_WEAR: Readonly<Record<Season, readonly WearRect[]>> = {
  winter: [
    [7, -6, 2, 2, '#ffffff'], [6, -4, 4, 1, '#d93a4a'], [5, -3, 6, 1, '#e8475a'], [4, -2, 8, 1, '#d93a4a'],
    [6, -3, 1, 1, '#ffffff'], [9, -3, 1, 1, '#ffffff'], [7, -2, 2, 1, '#ffffff'], [3, -1, 10, 2, '#f4f1ee'],
    [3, 0, 10, 1, '#dcd6d0'],
  ],
  spring: [
    [11, -4, 1, 1, '#ff9ec7'], [10, -3, 1, 1, '#ff9ec7'], [12, -3, 1, 1, '#ff9ec7'], [11, -2, 1, 1, '#ff9ec7'],
    [11, -3, 1, 1, '#ffd84d'], [11, -1, 1, 1, '#4caf50'], [10, -1, 1, 1, '#6fcf6a'], [4, -1, 1, 1, '#ff9ec7'],
    [5, -2, 1, 1, '#ffffff'], [3, -2, 1, 1, '#ffffff'], [4, -3, 1, 1, '#ffffff'], [4, -2, 1, 1, '#ffd84d'],
  ],
  summer: [
    [3, 5, 4, 2, '#1d1d24'], [9, 5, 4, 2, '#1d1d24'], [7, 5, 2, 1, '#1d1d24'], [1, 5, 2, 1, '#1d1d24'],
    [13, 5, 2, 1, '#1d1d24'], [4, 5, 1, 1, '#6fd3ff'], [10, 5, 1, 1, '#6fd3ff'],
  ],
  autumn: [
    [9, -3, 3, 1, '#e8742a'], [8, -2, 4, 1, '#d4531f'], [9, -1, 3, 1, '#f0a03a'], [12, -4, 1, 1, '#e8742a'],
    [10, 0, 1, 1, '#7a3e12'], [1, 8, 14, 1, '#b83a2e'], [1, 9, 2, 2, '#b83a2e'], [2, 9, 1, 1, '#e0c070'],
  ],
};

export interface Cell {
  x: number;
  y: number;
  letter: string;
}

/** Every non-empty cell of the sprite, row by row. */
export function mascotCells(): Cell[] {
  const cells: Cell[] = [];
  MASCOT_ROWS.forEach((row, y) => {
    [...row].forEach((letter, x) => {
      if (letter !== '.') cells.push({ x, y, letter });
    });
  });
  return cells;
}

/** How opaque each cell of the one-colour silhouette is: the eyes become holes. */
export function silhouetteOpacity(letter: string): number {
  if (letter === 'o') return 1;
  if (letter === 'e' || letter === 'w') return 0;
  return 0.7;
}

// How far a cell on the sprite's outer edge reaches past its square. Drawn square by square,
// every cell was this much larger so neighbours overlapped and no seam showed; drawn as one
// path per colour, cells meet exactly inside, and only the outer edge keeps the overhang.
const EDGE_OVERHANG = 0.02;

function number(value: number): string {
  return String(Math.round(value * 100) / 100);
}

/**
 * One SVG path for a set of cells, each row's runs of neighbouring cells as one rectangle:
 * a handful of shapes in place of a few hundred squares, each of which the page had to style,
 * lay out and paint on its own. `filled` tells where the drawn sprite has a cell, so a cell with
 * nothing beyond it to the right or below keeps the overhang there.
 */
export function cellsPath(cells: readonly Cell[], filled: (x: number, y: number) => boolean): string {
  const rows = new Map<number, number[]>();
  for (const c of cells) {
    const row = rows.get(c.y);
    if (row) row.push(c.x);
    else rows.set(c.y, [c.x]);
  }
  const parts: string[] = [];
  for (const y of [...rows.keys()].sort((a, b) => a - b)) {
    const xs = rows.get(y)!.sort((a, b) => a - b);
    let i = 0;
    while (i < xs.length) {
      const start = xs[i]!;
      const open = !filled(start, y + 1);
      let end = start + 1;
      i += 1;
      // A run also breaks where the cell below changes, since only open cells reach down.
      while (i < xs.length && xs[i] === end && !filled(end, y + 1) === open) {
        end += 1;
        i += 1;
      }
      const width = end - start + (filled(end, y) ? 0 : EDGE_OVERHANG);
      const height = 1 + (open ? EDGE_OVERHANG : 0);
      parts.push(`M${start} ${y}h${number(width)}v${number(height)}h${number(-width)}z`);
    }
  }
  return parts.join('');
}

/** Whether the sprite has a cell at (x, y) whose letter passes `drawn`. */
export function spriteHas(drawn: (letter: string) => boolean): (x: number, y: number) => boolean {
  return (x, y) => {
    const letter = MASCOT_ROWS[y]?.[x];
    return letter !== undefined && letter !== '.' && drawn(letter);
  };
}
