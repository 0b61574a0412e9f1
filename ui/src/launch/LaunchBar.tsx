import { useState } from 'react';
import { CircleAlert, CircleStop, Layers, Play, RefreshCw, ShieldCheck } from 'lucide-react';
import type { OperationSnapshot, PageServer, User } from '../native/types';
import { useAccountReset } from '../state/useAccountReset';
import { cancelLabel, endedKey, endedMessage, isLaunchActive, playLabel, progressView } from './launchStates';
import { useFocusFollows } from './useFocusFollows';
import { useHandOver } from './useHandOver';

/**
 * The reason of the last failed or cancelled operation, until the next operation starts or the
 * account changes: it was the previous account's, and signing in may well have cured it.
 */
function useEndedReason(snapshot: OperationSnapshot, accountId: string | null): string | undefined {
  const key = endedKey(snapshot);
  const [hidden, setHidden] = useState<string | undefined>(undefined);
  if (key === undefined && hidden !== undefined) setHidden(undefined);
  useAccountReset(accountId, () => setHidden(key));
  return key !== undefined && key !== hidden ? endedMessage(snapshot) : undefined;
}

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
  const ended = useEndedReason(snapshot, user?.id ?? null);
  // The action block is one spot: stop, cancel and play take each other's place in it.
  const running = snapshot.state === 'running';
  const repairOff = !user || !server || configured !== true || pending.repair;
  const playOff = user !== null && (playBlocked || pending.play);
  const face = running ? `stop:${pending.stop}` : active ? `cancel:${pending.cancel}` : `play:${playOff}:${repairOff}`;
  const pressed = useHandOver(face);
  const actions = useFocusFollows<HTMLDivElement>(face);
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
      {/* Keyed: each action is its own element, so one never inherits another's focus or state. */}
      <div className="row" data-focus-follows="" ref={actions.ref} onFocus={actions.onFocus} onBlur={actions.onBlur}>
        {running ? (
          <button key="stop" type="button" className="danger" disabled={pending.stop} onClick={pressed(onStop)}>
            <CircleStop size={18} />
            Завершить игру
          </button>
        ) : active ? (
          <button key="cancel" type="button" className="secondary" disabled={pending.cancel} onClick={pressed(onCancel)}>
            {cancelLabel(snapshot.state)}
          </button>
        ) : (
          <>
            <button
              key="repair"
              type="button"
              className="icon-button"
              title="Проверить и восстановить файлы"
              aria-label="Проверить и восстановить файлы"
              disabled={repairOff}
              onClick={pressed(onRepair)}
            >
              <RefreshCw size={17} />
            </button>
            <button key="play" type="button" className="primary play" disabled={playOff} onClick={pressed(onPlay)}>
              <Play size={18} fill="currentColor" />
              {playLabel(snapshot.state)}
            </button>
          </>
        )}
      </div>
    </footer>
  );
}
