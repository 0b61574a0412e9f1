import { Component } from 'react';
import type { ErrorInfo, ReactNode } from 'react';
import { X } from 'lucide-react';
import { INTERNAL_ERROR_TEXT, windowOperation } from '../native/commands';

interface FrameBoundaryProps {
  children: ReactNode;
}

/**
 * The last line: the window has no system frame, so when the page's own frame fails to render,
 * a minimal one takes its place that can still close the window (through the same window
 * operation as the title bar's button).
 */
export class FrameBoundary extends Component<FrameBoundaryProps, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('the launcher frame failed to render', error, info.componentStack);
  }

  override render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="launcher frame-failure">
        <div className="main-shell">
          <header className="titlebar">
            <div className="row">
              <span className="tiny-square" />
              {' LAUNCHER '}
            </div>
            <div className="window-controls">
              <button type="button" aria-label="Закрыть" onClick={() => windowOperation('close').catch(() => undefined)}>
                <X size={14} />
              </button>
            </div>
          </header>
          <main className="content">
            <p className="error" role="alert">
              {INTERNAL_ERROR_TEXT}
            </p>
          </main>
        </div>
      </div>
    );
  }
}
