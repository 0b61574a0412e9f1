import type { PointerEvent as ReactPointerEvent } from 'react';
import { Minus, Square, X } from 'lucide-react';
import type { WindowOperation } from '../native/bridge';
import { windowOperation } from '../native/commands';
import type { InFlight } from '../state/useInFlight';

interface WindowTitleBarProps {
  present: boolean;
  version: string;
  inFlight: InFlight;
  runAction: (action: () => Promise<unknown>) => Promise<unknown>;
}

export function WindowTitleBar({ present, version, inFlight, runAction }: WindowTitleBarProps) {
  // A bouncing press must not maximise and restore again.
  const run = (operation: WindowOperation) => void inFlight.runForLauncher(`window:${operation}`, () => runAction(() => windowOperation(operation)));
  const off = (operation: WindowOperation) => !present || inFlight.held(`window:${operation}`);

  // Only a left press on the bar itself (not on its buttons) moves the window. Moving it is
  // not an action: it leaves the error line alone, and a refused drag has nothing to show.
  const startDrag = (event: ReactPointerEvent<HTMLElement>) => {
    if (!present || event.button !== 0) return;
    if ((event.target as Element).closest('button')) return;
    windowOperation('start_dragging').catch(() => undefined);
  };

  return (
    <header className="titlebar" onPointerDown={startDrag}>
      <div className="row">
        <span className="tiny-square" />
        {' LAUNCHER '}
        <span className="version">{version}</span>
      </div>
      <div className="window-controls">
        <button type="button" aria-label="Свернуть" disabled={off('minimize')} onClick={() => run('minimize')}>
          <Minus size={13} />
        </button>
        <button type="button" aria-label="Развернуть" disabled={off('toggle_maximize')} onClick={() => run('toggle_maximize')}>
          <Square size={11} />
        </button>
        <button type="button" aria-label="Закрыть" disabled={off('close')} onClick={() => run('close')}>
          <X size={14} />
        </button>
      </div>
    </header>
  );
}
