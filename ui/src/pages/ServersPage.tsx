import { Check, Layers } from 'lucide-react';
import { SceneArt } from '../art/SceneArt';
import { EmptyState } from '../frame/EmptyState';
import { PageHeading } from '../frame/PageHeading';
import type { PageServer } from '../native/types';
import { orDash } from '../state/view';
import { StatusPill } from './StatusPill';

interface ServersPageProps {
  servers: readonly PageServer[];
  selectedId: string;
  busy: boolean;
  onSelect: (id: string) => void;
}

export function ServersPage({ servers, selectedId, busy, onSelect }: ServersPageProps) {
  return (
    <>
      <PageHeading title="Выбери свою историю" caption="Серверы проекта" detail="Разные миры. Одно сообщество." />
      {busy ? (
        <div className="skeleton server-skeleton" />
      ) : servers.length > 0 ? (
        <div className="servers-grid">
          {servers.map((server) => {
            const selected = server.id === selectedId;
            return (
              <section key={server.id} className={selected ? 'panel server-card selected' : 'panel server-card'}>
                <div className="server-cover">
                  <SceneArt />
                  <span className="pill">{server.minecraft_version ?? ''}</span>
                </div>
                <div className="row spaced">
                  <h2>{server.name}</h2>
                  {selected && <Check size={17} color="var(--brand)" />}
                </div>
                <p className="muted">{server.description ?? ''}</p>
                <div className="row spaced">
                  <StatusPill server={server} />
                  <small className="muted">{`${orDash(server.players)} / ${orDash(server.max_players)}`}</small>
                </div>
                <button type="button" className={selected ? 'primary full' : 'secondary full'} onClick={() => onSelect(server.id)}>
                  {selected ? 'Сервер выбран' : 'Выбрать мир'}
                </button>
              </section>
            );
          })}
        </div>
      ) : (
        <div className="panel">
          <EmptyState icon={Layers} title="Новые миры впереди">
            Здесь будут серверы, доступные для твоего аккаунта.
          </EmptyState>
        </div>
      )}
    </>
  );
}
