import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { MutableRefObject } from 'react';
import type { PageKey } from '../frame/navTabs';
import { LauncherApi } from '../native/api';
import { parseMessageId, toChatMessage } from '../native/chat';
import type { ConversationEntry, Device, FriendsResult, RealtimeEvent, User, WireChatMessage } from '../native/types';
import type { Busy } from '../state/useBusy';
import { itemsOf, messageOf } from '../state/failure';
import type { NotificationPage } from '../state/notifications';
import { SAFETY_NOTICES, SIGN_IN_FIRST_TEXT } from './safety';
import type { Chat } from './useChat';
import type { SafetyAction } from './safety';

export interface BlockedUser {
  id: string;
  username: string;
  [key: string]: unknown;
}

const FRIENDS_POLL_MS = 30000;
const EMPTY_FRIENDS: FriendsResult = { items: [], requests: [] };

interface CommunityInputs {
  page: PageKey;
  accountId: string | null;
  accountRef: MutableRefObject<string | null>;
  api: boolean;
  storeEnabled: boolean;
  busy: Busy;
  setError: (text: string) => void;
  pushNotification: (text: string, page: NotificationPage) => void;
  setNotice: (text: string) => void;
  setSession: (user: User | null) => void;
  /** A paid order: the root refreshes and the store reloads. */
  onOrderPaid: () => void;
  /** The open conversation, set once the chat hook exists (it needs this hook's lists). */
  chatRef?: MutableRefObject<Chat | null>;
}

/** Friends, conversations and the skin of the signed-in account, with their loads and realtime events. */
export function useCommunity(inputs: CommunityInputs) {
  const { page, accountId, accountRef, api, storeEnabled, busy, setError, pushNotification, setNotice, setSession, chatRef } = inputs;
  const [friends, setFriends] = useState<FriendsResult>(EMPTY_FRIENDS);
  const [conversations, setConversations] = useState<ConversationEntry[]>([]);
  const [blocks, setBlocks] = useState<BlockedUser[]>([]);
  const [devices, setDevices] = useState<Device[]>([]);
  const [skin, setSkin] = useState<string | null>(null);
  const [safety, setSafety] = useState<SafetyAction | null>(null);
  const onOrderPaid = inputs.onOrderPaid;

  // Read by the realtime handler and the poll, which outlive the render that made them.
  const live = useRef({ page, friends, onOrderPaid });
  useLayoutEffect(() => {
    live.current = { page, friends, onOrderPaid };
  });

  const resetAccount = useCallback(() => {
    setConversations([]);
    setFriends(EMPTY_FRIENDS);
    setBlocks([]);
    setDevices([]);
    setSkin(null);
    setSafety(null);
  }, []);

  /** Runs a confirmed safety action and brings the lists up to date; a failure goes back to the dialog. */
  const confirmSafetyAction = useCallback(
    async (action: SafetyAction, reason: string) => {
      const account = accountRef.current;
      if (!account) throw new Error(SIGN_IN_FIRST_TEXT);
      const same = () => account === accountRef.current;
      let signedOut = false;
      switch (action.kind) {
        case 'report':
          await LauncherApi.action('chat_report', { message_id: parseMessageId(action.messageId), reason });
          break;
        case 'block':
          await LauncherApi.action('user_block', { user_id: action.userId });
          if (same()) {
            setFriends((f) => ({ ...f, items: f.items.filter((friend) => friend.id !== action.userId) }));
            setConversations((list) => list.filter((c) => c.id !== action.userId));
            setBlocks((list) => (list.some((b) => b.id === action.userId) ? list : [...list, { id: action.userId, username: action.name }]));
            if (chatRef?.current?.openRef.current === action.userId) chatRef?.current.close();
          }
          break;
        case 'unfriend':
          await LauncherApi.action('friend_remove', { user_id: action.userId });
          if (same()) setFriends((f) => ({ ...f, items: f.items.filter((friend) => friend.id !== action.userId) }));
          break;
        case 'device':
          await LauncherApi.action('device_revoke', { device_id: action.deviceId });
          if (!same()) return;
          if (action.current) {
            await LauncherApi.logout().catch(() => undefined);
            setSession(null);
            signedOut = true;
          } else {
            const reply = await LauncherApi.query('devices');
            if (same()) setDevices(itemsOf<Device>(reply));
          }
          break;
      }
      if (same() || signedOut) setNotice(SAFETY_NOTICES[action.kind]);
    },
    [accountRef, setNotice, setSession, chatRef],
  );

  const reloadFriends = useCallback(
    async (isCurrent: () => boolean) => {
      const account = accountRef.current;
      try {
        const result = await LauncherApi.query('friends');
        if (isCurrent() && account === accountRef.current) setFriends(result);
      } catch {
        // Background reloads stay quiet; the next event or poll tries again.
      }
    },
    [accountRef],
  );

  // Conversations the project lists come first; one opened here survives until it is listed.
  const loadConversations = useCallback(
    async (account: string | null, isCurrent: () => boolean) => {
      const result = await LauncherApi.query('conversations');
      if (!isCurrent() || account !== accountRef.current) return;
      setConversations((previous) => {
        const listed = new Set(result.items.map((entry) => entry.id));
        return [...result.items, ...previous.filter((entry) => !listed.has(entry.id))];
      });
    },
    [accountRef],
  );

  // The account's skin, drawn as its avatar; without one the initials stay.
  useEffect(() => {
    if (!accountId || !api) return;
    let current = true;
    LauncherApi.skin().then(
      (record) => {
        if (current && accountId === accountRef.current) setSkin(typeof record?.png_base64 === 'string' ? record.png_base64 : null);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [accountId, api, accountRef]);

  // Page data of the signed-in account, in order; the first failure stops the rest.
  const { begin, end } = busy;
  useEffect(() => {
    if (!accountId || !api) return;
    if (page !== 'home' && page !== 'friends' && page !== 'settings' && page !== 'chat') return;
    let current = true;
    let counted = true;
    const keep = () => current && accountId === accountRef.current;
    const release = () => {
      if (counted) end();
      counted = false;
    };
    begin();
    void (async () => {
      try {
        if (page === 'friends' || page === 'home') {
          const result = await LauncherApi.query('friends');
          if (keep()) setFriends(result);
        }
        if (page === 'friends') {
          const reply = await LauncherApi.query('blocks');
          if (keep()) setBlocks(itemsOf<BlockedUser>(reply));
        }
        if (page === 'settings') {
          const reply = await LauncherApi.query('devices');
          if (keep()) setDevices(itemsOf<Device>(reply));
        }
        if (page === 'chat') {
          const chat = chatRef?.current;
          const open = chat?.openRef.current;
          if (chat && open) void chat.openConversation(open);
          await loadConversations(accountId, keep);
        }
      } catch (failure) {
        if (keep()) setError(messageOf(failure, 'Не удалось загрузить данные.'));
      } finally {
        release();
      }
    })();
    return () => {
      current = false;
      release();
    };
  }, [page, accountId, api, storeEnabled, accountRef, begin, end, setError, chatRef, loadConversations]);

  // Realtime events and the friends poll, while someone is signed in.
  useEffect(() => {
    if (!accountId || !api) return;
    let current = true;
    let remove: (() => void) | undefined;
    const isCurrent = () => current && accountId === accountRef.current;
    const onEvent = (event: RealtimeEvent) => {
      if (!isCurrent()) return;
      switch (event.type) {
        case 'presence':
          setFriends((f) => ({ ...f, items: f.items.map((friend) => (friend.id === event.user_id ? { ...friend, status: event.presence as string } : friend)) }));
          break;
        case 'chat_message': {
          let message;
          try {
            message = toChatMessage(event.message as WireChatMessage);
          } catch {
            return;
          }
          if (message.author_id === accountId) return;
          const chat = chatRef?.current;
          if (chat && message.author_id === chat.openRef.current && live.current.page === 'chat') {
            chat.receive(message);
            LauncherApi.action('chat_read', { message_id: parseMessageId(message.id) }).catch(() => undefined);
            break;
          }
          const friend = live.current.friends.items.find((f) => f.id === message.author_id);
          setConversations((list) =>
            list.some((c) => c.id === message.author_id)
              ? list.map((c) => (c.id === message.author_id ? { ...c, unread: c.unread + 1 } : c))
              : [{ id: message.author_id, name: friend?.username ?? 'Игрок', unread: 1 }, ...list],
          );
          pushNotification(friend ? `Новое сообщение от ${friend.username}` : 'Новое сообщение', 'chat');
          break;
        }
        case 'chat_read':
          chatRef?.current?.markRead(String(event.id), event.read_at);
          break;
        case 'store_order_paid':
          pushNotification('Покупка оплачена — спасибо за поддержку!', 'store');
          live.current.onOrderPaid();
          break;
        case 'resync_required': {
          void reloadFriends(isCurrent);
          loadConversations(accountId, isCurrent).catch(() => undefined);
          const chat = chatRef?.current;
          const open = chat?.openRef.current;
          if (chat && open && live.current.page === 'chat' && !chat.sendInFlight.current) void chat.openConversation(open);
          break;
        }
        case 'friend_removed':
          if (typeof event.user_id === 'string') setFriends((f) => ({ ...f, items: f.items.filter((friend) => friend.id !== event.user_id) }));
          void reloadFriends(isCurrent);
          break;
        case 'friend_request':
          void reloadFriends(isCurrent);
          pushNotification('Новый запрос в друзья', 'friends');
          break;
        case 'friend_accepted':
          void reloadFriends(isCurrent);
          pushNotification('Запрос в друзья принят', 'friends');
          break;
        default:
          break;
      }
    };
    LauncherApi.realtime(onEvent).then(
      (removeListener) => {
        if (current) remove = removeListener;
        else removeListener();
      },
      () => undefined,
    );
    const poll = setInterval(() => {
      const shown = live.current.page;
      if (shown === 'friends' || shown === 'home') void reloadFriends(isCurrent);
    }, FRIENDS_POLL_MS);
    return () => {
      current = false;
      remove?.();
      clearInterval(poll);
    };
  }, [accountId, api, accountRef, pushNotification, reloadFriends, loadConversations, chatRef]);

  return { friends, setFriends, conversations, setConversations, blocks, setBlocks, devices, skin, setSkin, safety, setSafety, confirmSafetyAction, resetAccount, reloadFriends, loadConversations };
}
