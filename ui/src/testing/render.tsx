// The page's tests render as the launcher does: inside React's strict mode, which renders each
// component twice and runs each effect's set-up, clean-up and set-up again at mount, so that work
// done during a render, or an effect that does not clean up, shows in a test.
import { StrictMode, act } from 'react';
import type { ReactNode } from 'react';
import { createRoot } from 'react-dom/client';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Rendered {
  container: HTMLElement;
  /** Renders another element in the same root. */
  rerender(element: ReactNode): Promise<void>;
  unmount(): Promise<void>;
}

export async function renderStrict(element: ReactNode): Promise<Rendered> {
  const container = document.createElement('div');
  document.body.append(container);
  const root = createRoot(container);
  const rerender = (next: ReactNode) => act(async () => root.render(<StrictMode>{next}</StrictMode>));
  await rerender(element);
  return {
    container,
    rerender,
    unmount: async () => {
      await act(async () => root.unmount());
      container.remove();
    },
  };
}
