import type { Season } from '../state/preferences';
import { MASCOT_PALETTE, MASCOT_WEAR, cellsPath, mascotCells, spriteHas } from './mascot';
import type { Cell } from './mascot';

const CELLS = mascotCells();
const FILLED = spriteHas(() => true);

// One path per colour of a group, in the palette's order.
function colourPaths(cells: Cell[]) {
  return Object.keys(MASCOT_PALETTE)
    .map((letter) => [letter, cells.filter((c) => c.letter === letter)] as const)
    .filter(([, mine]) => mine.length > 0)
    .map(([letter, mine]) => <path key={letter} d={cellsPath(mine, FILLED)} fill={MASCOT_PALETTE[letter]} />);
}

// The sprite never changes: its shapes are made once.
const BODY = colourPaths(CELLS.filter((c) => !'wep'.includes(c.letter)));
const CHEEKS = colourPaths(CELLS.filter((c) => c.letter === 'p'));
const EYES = colourPaths(CELLS.filter((c) => c.letter === 'w' || c.letter === 'e'));

interface MascotSpriteProps {
  className?: string;
  season?: Season | undefined;
}

export function MascotSprite({ className = '', season }: MascotSpriteProps) {
  return (
    <svg className={`mascot ${className}`} viewBox="0 0 16 12" overflow="visible" shapeRendering="crispEdges" aria-hidden="true">
      <g className="mascot-body">
        {BODY}
        <g className="mascot-cheeks">{CHEEKS}</g>
        <g className="mascot-eyes">{EYES}</g>
        {season && (
          <g className={`mascot-wear wear-${season}`}>
            {MASCOT_WEAR[season].map(([x, y, w, h, fill], i) => (
              <rect key={i} x={x} y={y} width={w + 0.02} height={h + 0.02} fill={fill} />
            ))}
          </g>
        )}
      </g>
    </svg>
  );
}
