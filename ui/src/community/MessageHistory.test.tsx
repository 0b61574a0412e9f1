// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ChatMessage } from '../native/types';
import { renderStrict } from '../testing/render';
import type { Rendered } from '../testing/render';
import { MessageHistory } from './MessageHistory';
import { HISTORY_STEP, HISTORY_WINDOW } from './historyWindow';

const ME = 'a0000000-0000-4000-8000-000000000001';
const ALEX = '5f8e3b1a-2c4d-4e6f-8a9b-0c1d2e3f4a01';
const messages = (from: number, to: number): ChatMessage[] =>
  Array.from({ length: to - from + 1 }, (_, i) => ({
    id: String(from + i),
    author_id: (from + i) % 2 ? ALEX : ME,
    author_name: 'alex',
    body: `сообщение ${from + i}`,
    created_at: '2026-12-01T10:00:00Z',
    read_at: null,
  }));

function history(list: ChatMessage[], onEarlier = () => undefined, olderOnServer = true) {
  return <MessageHistory messages={list} ownId={ME} ownName="steve" peerName="alex" olderOnServer={olderOnServer} loading={false} busy={false} onEarlier={onEarlier} onReport={() => undefined} />;
}

const shownIds = (view: Rendered) => [...view.container.querySelectorAll<HTMLElement>('.message')].map((m) => Number(m.dataset.id));
const earlier = (view: Rendered) => view.container.querySelector<HTMLButtonElement>('.earlier-messages');

let view: Rendered | undefined;
afterEach(async () => {
  await view?.unmount();
  view = undefined;
});

// Thousands of messages rendered in jsdom take seconds on a loaded machine.
describe('MessageHistory keeps a bounded window of a long conversation', { timeout: 60_000 }, () => {
  it('shows the newest messages, brings loaded ones back a step at a time, then asks the project', async () => {
    const onEarlier = vi.fn();
    const list = messages(1, 450);
    view = await renderStrict(history(list, onEarlier));
    expect(shownIds(view)).toHaveLength(HISTORY_WINDOW);
    expect(shownIds(view).at(-1)).toBe(450);

    await act(async () => earlier(view!)!.click());
    expect(shownIds(view)[0]).toBe(450 - HISTORY_WINDOW - HISTORY_STEP + 1);
    await act(async () => earlier(view!)!.click());
    expect(shownIds(view)[0]).toBe(1);
    expect(onEarlier).not.toHaveBeenCalled();
    await act(async () => earlier(view!)!.click());
    expect(onEarlier).toHaveBeenCalledTimes(1);
  });

  it('at the end, a conversation of thousands keeps the same window as it grows', async () => {
    let list = messages(1, 100);
    view = await renderStrict(history(list));
    for (let end = 600; end <= 3000; end += 600) {
      list = [...list, ...messages(list.length + 1, end)];
      await view.rerender(history(list));
      expect(shownIds(view)).toHaveLength(HISTORY_WINDOW);
      expect(shownIds(view).at(-1)).toBe(end);
    }
    // The button still leads to the messages kept out of the window, with nothing more on the server.
    await view.rerender(history(list, () => undefined, false));
    expect(earlier(view)).not.toBeNull();
  });
});
