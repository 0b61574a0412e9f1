import { Component, Fragment } from 'react';
import type { ErrorInfo, ReactNode } from 'react';
import { INTERNAL_ERROR_TEXT } from '../native/commands';

interface PageBoundaryProps {
  children: ReactNode;
}

interface PageBoundaryState {
  failed: boolean;
  /** Raised by "Повторить", so the page is mounted afresh rather than re-rendered. */
  attempt: number;
}

/**
 * Whatever a page throws while it renders stays inside the page area: the frame around it (title
 * bar, sidebar, launch bar) keeps working, and "Повторить" mounts the page again.
 */
export class PageBoundary extends Component<PageBoundaryProps, PageBoundaryState> {
  override state: PageBoundaryState = { failed: false, attempt: 0 };

  static getDerivedStateFromError(): Partial<PageBoundaryState> {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('the page failed to render', error, info.componentStack);
  }

  override render() {
    if (this.state.failed) {
      return (
        <div className="error page-failure row spaced" role="alert">
          <span>{INTERNAL_ERROR_TEXT}</span>
          <button type="button" className="secondary" onClick={() => this.setState(({ attempt }) => ({ failed: false, attempt: attempt + 1 }))}>
            Повторить
          </button>
        </div>
      );
    }
    return <Fragment key={this.state.attempt}>{this.props.children}</Fragment>;
  }
}
