import type { Season } from '../state/preferences';
import { MASCOT_PALETTE, MASCOT_WEAR, cellsPath, mascotCells, spriteHas } from './mascot';
import type { Cell } from './mascot';

// One path per colour of a group, in the palette's order.
function colourPaths(cells: Cell[], filled: (x: number, y: number) => boolean) {
  return Object.keys(MASCOT_PALETTE)
    .map((letter) => [letter, cells.filter((c) => c.letter === letter)] as const)
    .filter(([, mine]) => mine.length > 0)
    .map(([letter, mine]) => <path key={letter} d={cellsPath(mine, filled)} fill={MASCOT_PALETTE[letter]} />);
}

// The sprite never changes: its shapes are made once, at its first draw (after the page's first
// frame, which made at load time they came before).
let shapes: ReturnType<typeof makeShapes> | undefined;

function makeShapes() {
  const cells = mascotCells();
  const filled = spriteHas(() => true);
  return {
    body: colourPaths(cells.filter((c) => !'wep'.includes(c.letter)), filled),
    cheeks: colourPaths(cells.filter((c) => c.letter === 'p'), filled),
    eyes: colourPaths(cells.filter((c) => c.letter === 'w' || c.letter === 'e'), filled),
  };
}

interface MascotSpriteProps {
  className?: string;
  season?: Season | undefined;
}

export function MascotSprite({ className = '', season }: MascotSpriteProps) {
  shapes ??= makeShapes();
  const { body, cheeks, eyes } = shapes;
  return (
    <svg className={`mascot ${className}`} viewBox="0 0 16 12" overflow="visible" shapeRendering="crispEdges" aria-hidden="true">
      <g className="mascot-body">
        {body}
        <g className="mascot-cheeks">{cheeks}</g>
        <g className="mascot-eyes">{eyes}</g>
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
