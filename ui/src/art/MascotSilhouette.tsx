import { mascotCells, silhouetteOpacity } from './mascot';

const CELLS = mascotCells();

export function MascotSilhouette({ className = '' }: { className?: string }) {
  return (
    <svg className={className} viewBox="0 0 16 12" shapeRendering="crispEdges" aria-hidden="true">
      {CELLS.map((c) => (
        <rect key={`${c.x}-${c.y}`} x={c.x} y={c.y} width={1.02} height={1.02} fill="currentColor" opacity={silhouetteOpacity(c.letter)} />
      ))}
    </svg>
  );
}
