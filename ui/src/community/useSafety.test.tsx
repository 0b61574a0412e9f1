// @vitest-environment jsdom
import { act, useRef } from 'react';
import { afterEach, expect, it, vi } from 'vitest';
import { MESSAGE_ID_INVALID_TEXT } from '../native/chat';
import { installNativeShell } from '../native/testing/fakeShell';
import { renderStrict } from '../testing/render';
import { SafetyDialog } from './SafetyDialog';
import type { Chat } from './useChat';
import type { Friends } from './useFriends';
import { useSafety } from './useSafety';

const ME = 'a0d1e2f3-0000-4000-8000-000000000001';

afterEach(() => vi.unstubAllGlobals());

function Report({ messageId }: { messageId: string }) {
  const accountRef = useRef<string | null>(ME);
  const safety = useSafety({
    accountId: ME,
    accountRef,
    friends: { drop: () => undefined } as unknown as Friends,
    chat: { forget: () => undefined } as unknown as Chat,
    reloadDevices: async () => undefined,
    setSession: () => undefined,
    setNotice: () => undefined,
  });
  return <SafetyDialog action={{ kind: 'report', messageId, name: 'alex' }} onClose={() => undefined} onConfirm={safety.confirmSafetyAction} />;
}

it('a report naming a message id that does not read says so in the dialog and sends nothing', async () => {
  const shell = installNativeShell();
  const { container, unmount } = await renderStrict(<Report messageId="12abc" />);
  const reason = container.querySelector('textarea')!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(reason, 'Оскорбления');
    reason.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(async () => container.querySelector('form')!.requestSubmit());
  expect(container.querySelector('[role="alert"]')?.textContent).toBe(MESSAGE_ID_INVALID_TEXT);
  expect(shell.calls).toEqual([]);
  await unmount();
});
