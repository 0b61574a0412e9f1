import { useEffect, useEffectEvent } from 'react';
import type { MutableRefObject } from 'react';
import { LauncherApi } from '../native/api';
import { readChatMessage } from '../native/chat';
import type { RealtimeEvent } from '../native/types';
import type { NotificationPage } from '../state/notifications';
import type { Chat } from './useChat';
import type { Friends } from './useFriends';

interface RealtimeInputs {
  accountId: string | null;
  accountRef: MutableRefObject<string | null>;
  api: boolean;
  friends: Friends;
  chat: Chat;
  pushNotification: (text: string, page: NotificationPage) => void;
  /** A paid order: the root refreshes and the store reloads. */
  onOrderPaid: () => void;
}

/** The project's realtime events while someone is signed in, each handed to the area it concerns. */
export function useRealtime({ accountId, accountRef, api, friends, chat, pushNotification, onOrderPaid }: RealtimeInputs) {
  // Reads this render's friends and chat, whichever render the subscription was made in.
  const onEvent = useEffectEvent((event: RealtimeEvent) => {
    switch (event.type) {
      case 'presence':
        friends.setPresence(String(event.user_id), event.presence as string);
        break;
      case 'chat_message': {
        // A message whose id or body does not read is left out, as in the history.
        let message;
        try {
          message = readChatMessage(event.message);
        } catch {
          return;
        }
        if (message === null || message.author_id === accountId) return;
        const friend = friends.friends.items.find((f) => f.id === message.author_id);
        if (!chat.incoming(message, friend?.username ?? 'Игрок')) pushNotification(friend ? `Новое сообщение от ${friend.username}` : 'Новое сообщение', 'chat');
        break;
      }
      case 'chat_read':
        chat.markRead(String(event.id), event.read_at);
        break;
      case 'store_order_paid':
        pushNotification('Покупка оплачена — спасибо за поддержку!', 'store');
        onOrderPaid();
        break;
      case 'resync_required':
        void friends.reload();
        chat.resync();
        break;
      case 'friend_removed':
        if (typeof event.user_id === 'string') friends.drop(event.user_id);
        void friends.reload();
        break;
      case 'friend_request':
        void friends.reload();
        pushNotification('Новый запрос в друзья', 'friends');
        break;
      case 'friend_accepted':
        void friends.reload();
        pushNotification('Запрос в друзья принят', 'friends');
        break;
      default:
        break;
    }
  });

  useEffect(() => {
    if (!accountId || !api) return;
    let current = true;
    let remove: (() => void) | undefined;
    LauncherApi.realtime((event) => {
      if (current && accountId === accountRef.current) onEvent(event);
    }).then(
      (removeListener) => {
        if (current) remove = removeListener;
        else removeListener();
      },
      () => undefined,
    );
    return () => {
      current = false;
      remove?.();
    };
  }, [accountId, api, accountRef]);
}
