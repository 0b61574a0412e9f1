// @vitest-environment jsdom
import { Suspense, act, startTransition, use, useState } from 'react';
import { describe, expect, it } from 'vitest';
import { renderStrict } from '../testing/render';
import { useAccountReset } from './useAccountReset';

const never = new Promise<never>(() => undefined);

function Waits({ wait }: { wait: boolean }) {
  if (wait) use(never);
  return null;
}

describe('useAccountReset', () => {
  it('resets once per account change that is shown, and not for a render that is thrown away', async () => {
    const resets: (string | null)[] = [];
    let switchTo: (account: string | null, wait?: boolean) => void = () => undefined;
    function Area() {
      const [state, setState] = useState<{ account: string | null; wait: boolean }>({ account: 'a', wait: false });
      switchTo = (account, wait = false) => setState({ account, wait });
      useAccountReset(state.account, () => resets.push(state.account));
      return (
        <Suspense fallback="…">
          <Waits wait={state.wait} />
          <span>{state.account}</span>
        </Suspense>
      );
    }
    const view = await renderStrict(<Area />);
    expect(resets).toEqual([]);

    // A transition that waits keeps the shown account: its render never becomes the page.
    await act(async () => startTransition(() => switchTo('b', true)));
    expect(view.container.textContent).toBe('a');
    expect(resets).toEqual([]);

    await act(async () => switchTo('c'));
    expect(view.container.textContent).toBe('c');
    expect(resets).toEqual(['c']);
    await act(async () => switchTo(null));
    expect(resets).toEqual(['c', null]);
    await view.unmount();
  });
});
