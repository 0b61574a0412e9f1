import { cellsPath, mascotCells, silhouetteOpacity, spriteHas } from './mascot';

// The eyes are holes; the outline is opaque and the rest of the body lighter. One path each,
// with the lighter one's alpha in its fill: no layer of its own is needed to paint it.
const DRAWN = spriteHas((letter) => silhouetteOpacity(letter) > 0);
const CELLS = mascotCells();
const OUTLINE = cellsPath(CELLS.filter((c) => silhouetteOpacity(c.letter) === 1), DRAWN);
const BODY = cellsPath(CELLS.filter((c) => silhouetteOpacity(c.letter) === 0.7), DRAWN);

export function MascotSilhouette({ className = '' }: { className?: string }) {
  return (
    <svg className={className} viewBox="0 0 16 12" shapeRendering="crispEdges" aria-hidden="true">
      <path d={OUTLINE} fill="currentColor" />
      <path d={BODY} fill="currentColor" fillOpacity={0.7} />
    </svg>
  );
}
