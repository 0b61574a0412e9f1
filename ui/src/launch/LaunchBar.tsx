import { CircleAlert, CircleStop, Layers, Play, RefreshCw, ShieldCheck } from 'lucide-react';
import type { OperationSnapshot, PageServer, User } from '../native/types';
import { cancelLabel, endedMessage, isLaunchActive, playLabel, progressView } from './launchStates';
import { useHandOver } from './useHandOver';

interface LaunchBarProps {
  snapshot: OperationSnapshot;
  user: User | null;
  server: PageServer | undefined;
  configured: boolean;
  playBlocked: boolean;
  /** The bar's actions still in flight: each button is disabled while its own runs. */
  pending: { play: boolean; repair: boolean; cancel: boolean; stop: boolean };
  onPlay: () => void;
  onRepair: () => void;
  onCancel: () => void;
  onStop: () => void;
}

export function LaunchBar({ snapshot, user, server, configured, playBlocked, pending, onPlay, onRepair, onCancel, onStop }: LaunchBarProps) {
  const active = isLaunchActive(snapshot.state);
  const progress = active ? progressView(snapshot) : undefined;
  const ended = endedMessage(snapshot);
  // The action block is one spot: stop, cancel and play take each other's place in it.
  const running = snapshot.state === 'running';
  const face = running ? `stop:${pending.stop}` : active ? `cancel:${pending.cancel}` : `play:${user !== null && (playBlocked || pending.play)}`;
  const pressed = useHandOver(face);
  return (
    <footer className="launchbar">
      <div className="launchbar-info">
        <span className="small-mark">
          <Layers size={19} />
        </span>
        <div>
          <strong>{server ? server.name : 'Выбери свой мир'}</strong>
          <small>{server ? `${server.minecraft_version ?? ''} • ${server.mode ?? ''}` : 'Всё для новой истории в одном месте'}</small>
        </div>
      </div>
      <div className="launchbar-status">
        {progress ? (
          <>
            <div className="row spaced">
              <small>{progress.text}</small>
              <small>{progress.percent}</small>
            </div>
            {progress.bytesLine !== undefined && (
              <>
                <progress className="progress" max={snapshot.totalBytes} value={Math.min(snapshot.completedBytes, snapshot.totalBytes)} />
                <small>{progress.bytesLine}</small>
              </>
            )}
          </>
        ) : ended ? (
          <div className="row launchbar-ended" role="status">
            <CircleAlert size={15} />
            <span title={ended}>{ended}</span>
          </div>
        ) : (
          <div className="row">
            <ShieldCheck size={15} />
            <span>{user ? 'Файлы будут проверены перед запуском' : 'Войди, чтобы начать играть'}</span>
          </div>
        )}
      </div>
      <div className="row">
        {running ? (
          <button type="button" className="danger" disabled={pending.stop} onClick={pressed(onStop)}>
            <CircleStop size={18} />
            Завершить игру
          </button>
        ) : active ? (
          <button type="button" className="secondary" disabled={pending.cancel} onClick={pressed(onCancel)}>
            {cancelLabel(snapshot.state)}
          </button>
        ) : (
          <>
            <button
              type="button"
              className="icon-button"
              title="Проверить и восстановить файлы"
              aria-label="Проверить и восстановить файлы"
              disabled={!user || !server || configured !== true || pending.repair}
              onClick={pressed(onRepair)}
            >
              <RefreshCw size={17} />
            </button>
            <button type="button" className="primary play" disabled={user !== null && (playBlocked || pending.play)} onClick={pressed(onPlay)}>
              <Play size={18} fill="currentColor" />
              {playLabel(snapshot.state)}
            </button>
          </>
        )}
      </div>
    </footer>
  );
}
