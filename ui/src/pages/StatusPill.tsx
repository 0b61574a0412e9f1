import type { PageServer } from '../native/types';
import { serverStatusText } from '../state/view';

export function StatusPill({ server }: { server: PageServer }) {
  return (
    <span className="pill">
      <span className={server.status === 'online' ? 'dot online' : 'dot'} />
      {serverStatusText(server)}
    </span>
  );
}
