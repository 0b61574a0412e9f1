import { cellsPath, mascotCells, silhouetteOpacity, spriteHas } from './mascot';

// The eyes are holes; the outline is opaque and the rest of the body lighter. One path each,
// with the lighter one's alpha in its fill: no layer of its own is needed to paint it. Made at
// the first draw, once: the art joins after the page's first frame, and made at load time the
// shapes came before that frame.
let shapes: ReturnType<typeof makeShapes> | undefined;

function makeShapes(): { outline: string; body: string } {
  const drawn = spriteHas((letter) => silhouetteOpacity(letter) > 0);
  const cells = mascotCells();
  return {
    outline: cellsPath(cells.filter((c) => silhouetteOpacity(c.letter) === 1), drawn),
    body: cellsPath(cells.filter((c) => silhouetteOpacity(c.letter) === 0.7), drawn),
  };
}

export function MascotSilhouette({ className = '' }: { className?: string }) {
  shapes ??= makeShapes();
  const { outline, body } = shapes;
  return (
    <svg className={className} viewBox="0 0 16 12" shapeRendering="crispEdges" aria-hidden="true">
      <path d={outline} fill="currentColor" />
      <path d={body} fill="currentColor" fillOpacity={0.7} />
    </svg>
  );
}
