import { useCallback, useState } from 'react';
import type { MutableRefObject } from 'react';
import { LauncherApi } from '../native/api';
import { parseMessageId } from '../native/chat';
import type { User } from '../native/types';
import { useAccountReset } from '../state/useAccountReset';
import { SAFETY_NOTICES, SIGN_IN_FIRST_TEXT } from './safety';
import type { SafetyAction } from './safety';
import type { Chat } from './useChat';
import type { Friends } from './useFriends';

interface SafetyInputs {
  accountId: string | null;
  accountRef: MutableRefObject<string | null>;
  friends: Friends;
  chat: Chat;
  reloadDevices: () => Promise<void>;
  setSession: (user: User | null) => void;
  setNotice: (text: string) => void;
}

/** The action awaiting the player's confirmation, and running it once confirmed. */
export function useSafety({ accountId, accountRef, friends, chat, reloadDevices, setSession, setNotice }: SafetyInputs) {
  const [safety, setSafety] = useState<SafetyAction | null>(null);
  useAccountReset(accountId, () => setSafety(null));
  const { drop, reload } = friends;
  const { forget } = chat;

  /** Runs a confirmed action and brings the lists up to date; a failure goes back to the dialog. */
  const confirmSafetyAction = useCallback(
    async (action: SafetyAction, reason: string) => {
      const account = accountRef.current;
      if (!account) throw new Error(SIGN_IN_FIRST_TEXT);
      const same = () => account === accountRef.current;
      let signedOut = false;
      switch (action.kind) {
        case 'report':
          // An id that does not read fails here, before anything is sent.
          await LauncherApi.action('chat_report', { message_id: parseMessageId(action.messageId), reason });
          break;
        case 'block':
          await LauncherApi.action('user_block', { user_id: action.userId });
          if (same()) {
            drop(action.userId, { id: action.userId, username: action.name });
            forget(action.userId);
          }
          break;
        case 'unfriend':
          await LauncherApi.action('friend_remove', { user_id: action.userId });
          // Gone at once, and the friends asked again: the list is the project's word on it.
          if (same()) {
            drop(action.userId);
            void reload();
          }
          break;
        case 'device':
          await LauncherApi.action('device_revoke', { device_id: action.deviceId });
          if (!same()) return;
          if (action.current) {
            await LauncherApi.logout().catch(() => undefined);
            setSession(null);
            signedOut = true;
          } else {
            await reloadDevices();
          }
          break;
      }
      if (same() || signedOut) setNotice(SAFETY_NOTICES[action.kind]);
    },
    [accountRef, drop, reload, forget, reloadDevices, setSession, setNotice],
  );

  return { safety, setSafety, confirmSafetyAction };
}
