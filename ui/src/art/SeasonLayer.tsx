import { useMemo } from 'react';
import type { CSSProperties } from 'react';
import type { Season } from '../state/preferences';
import { seasonParticles } from './particles';

export function SeasonLayer({ season }: { season: Season | undefined }) {
  // The layout depends on the season alone, so it is computed once per season.
  const particles = useMemo(() => (season ? seasonParticles(season) : []), [season]);
  if (!season) return null;
  return (
    <div className={`season-layer season-${season}`} aria-hidden="true">
      <div className="season-glow" />
      {particles.map((p, i) => (
        <span key={i} className="season-particle" style={p as unknown as CSSProperties} />
      ))}
    </div>
  );
}
