import type { Season } from '../state/preferences';
import { MASCOT_PALETTE, MASCOT_WEAR, mascotCells } from './mascot';
import type { Cell } from './mascot';

// Squares slightly wider than a cell, so neighbours overlap and no seams show.
const CELL = 1.02;
const CELLS = mascotCells();

function squares(cells: Cell[]) {
  return cells.map((c) => <rect key={`${c.x}-${c.y}`} x={c.x} y={c.y} width={CELL} height={CELL} fill={MASCOT_PALETTE[c.letter]} />);
}

interface MascotSpriteProps {
  className?: string;
  season?: Season | undefined;
}

export function MascotSprite({ className = '', season }: MascotSpriteProps) {
  const body = CELLS.filter((c) => !'wep'.includes(c.letter));
  const cheeks = CELLS.filter((c) => c.letter === 'p');
  const eyes = CELLS.filter((c) => c.letter === 'w' || c.letter === 'e');
  return (
    <svg className={`mascot ${className}`} viewBox="0 0 16 12" overflow="visible" shapeRendering="crispEdges" aria-hidden="true">
      <g className="mascot-body">
        {squares(body)}
        <g className="mascot-cheeks">{squares(cheeks)}</g>
        <g className="mascot-eyes">{squares(eyes)}</g>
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
