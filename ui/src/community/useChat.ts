import { useCallback, useEffect, useRef, useState } from 'react';
import type { Dispatch, MutableRefObject, SetStateAction } from 'react';
import type { PageKey } from '../frame/navTabs';
import { LauncherApi } from '../native/api';
import { parseMessageId } from '../native/chat';
import { errorCodeOf } from '../native/commands';
import type { ChatMessage, ConversationEntry, FriendsResult } from '../native/types';
import { messageOf } from '../state/failure';
import { applyReadMarks, mergeMessages, olderCursor, unreadIncoming } from '../state/messages';

interface ChatInputs {
  page: PageKey;
  setPage: (page: PageKey) => void;
  accountRef: MutableRefObject<string | null>;
  setError: (text: string) => void;
  setConversations: Dispatch<SetStateAction<ConversationEntry[]>>;
  setFriends: Dispatch<SetStateAction<FriendsResult>>;
}

/**
 * The open conversation. Every load raises the generation, and so do an account change and
 * leaving the chat page; a reply applies only while its generation and account still hold.
 */
export function useChat({ page, setPage, accountRef, setError, setConversations, setFriends }: ChatInputs) {
  const [openId, setOpenId] = useState<string | null>(null);
  const openRef = useRef<string | null>(null);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [draft, setDraft] = useState('');
  const draftRef = useRef('');
  const [loading, setLoading] = useState(false);
  const loadingRef = useRef(false);
  const [sending, setSending] = useState(false);
  const sendInFlight = useRef(false);
  const [cursor, setCursor] = useState<number | null>(null);
  const cursorRef = useRef<number | null>(null);
  const generation = useRef(0);

  const setLoadingBoth = (value: boolean) => {
    loadingRef.current = value;
    setLoading(value);
  };
  const setCursorBoth = (value: number | null) => {
    cursorRef.current = value;
    setCursor(value);
  };
  const setDraftBoth = useCallback((value: string) => {
    draftRef.current = value;
    setDraft(value);
  }, []);

  const close = useCallback(() => {
    generation.current += 1;
    openRef.current = null;
    setOpenId(null);
    setMessages([]);
    setDraftBoth('');
    setCursorBoth(null);
    setLoadingBoth(false);
  }, [setDraftBoth]);

  const openConversation = useCallback(
    async (peer: string, name?: string, older = false) => {
      const account = accountRef.current;
      if (!account || sendInFlight.current || (older && loadingRef.current)) return;
      generation.current += 1;
      const mine = generation.current;
      const current = () => mine === generation.current && account === accountRef.current;
      setPage('chat');
      setError('');
      setLoadingBoth(true);
      if (!older) {
        openRef.current = peer;
        setOpenId(peer);
        setMessages([]);
        setDraftBoth('');
        setCursorBoth(null);
      }
      if (name !== undefined) {
        setConversations((list) => (list.some((c) => c.id === peer) ? list : [{ id: peer, name, unread: 0 }, ...list]));
      }
      try {
        const before = older ? cursorRef.current : null;
        const reply = await LauncherApi.action('chat_history', before === null ? { conversation_id: peer } : { conversation_id: peer, before });
        if (!current()) return;
        setMessages((list) => mergeMessages(list, reply.items));
        setCursorBoth(olderCursor(reply.items, reply.next_cursor));
        setLoadingBoth(false);
        const unread = unreadIncoming(reply.items, account);
        const results = await Promise.allSettled(unread.map((message) => LauncherApi.action('chat_read', { message_id: parseMessageId(message.id) })));
        if (!current()) return;
        const read = new Set(unread.filter((_, i) => results[i]!.status === 'fulfilled').map((message) => message.id));
        if (read.size > 0) {
          const now = new Date().toISOString();
          setMessages((list) => applyReadMarks(list, read, now));
          setConversations((list) => list.map((c) => (c.id === peer ? { ...c, unread: Math.max(0, c.unread - read.size) } : c)));
        }
      } catch (failure) {
        if (current()) setError(messageOf(failure, 'Не удалось загрузить диалог.'));
      } finally {
        if (current()) setLoadingBoth(false);
      }
    },
    [accountRef, setPage, setError, setConversations, setDraftBoth],
  );

  const sendChatMessage = useCallback(async () => {
    const body = draftRef.current.trim();
    const peer = openRef.current;
    const account = accountRef.current;
    if (body === '' || !peer || !account || sendInFlight.current || loadingRef.current) return;
    const mine = generation.current;
    sendInFlight.current = true;
    setSending(true);
    setError('');
    try {
      const message = await LauncherApi.action('chat_send', { conversation_id: peer, body });
      // Text typed while the send was pending stays in the field.
      if (account === accountRef.current && peer === openRef.current && draftRef.current.trim() === body) setDraftBoth('');
      if (mine === generation.current && account === accountRef.current) setMessages((list) => mergeMessages(list, [message]));
    } catch (failure) {
      if (mine === generation.current && account === accountRef.current) setError(messageOf(failure, 'Сообщение не отправлено.'));
      if (errorCodeOf(failure) === 'CHAT_UNAVAILABLE' && account === accountRef.current) {
        LauncherApi.query('friends').then(
          (result) => {
            if (account === accountRef.current) setFriends(result);
          },
          () => undefined,
        );
      }
    } finally {
      sendInFlight.current = false;
      setSending(false);
    }
  }, [accountRef, setError, setFriends, setDraftBoth]);

  // Leaving the chat page drops the answers of loads still in flight.
  useEffect(() => {
    if (page === 'chat') return;
    generation.current += 1;
    setLoadingBoth(false);
  }, [page]);

  /** A realtime message of the open conversation while the chat is shown. */
  const receive = useCallback((message: ChatMessage) => setMessages((list) => mergeMessages(list, [message])), []);
  const markRead = useCallback((id: string, readAt: unknown) => {
    const at = typeof readAt === 'string' && readAt !== '' ? readAt : new Date().toISOString();
    setMessages((list) => list.map((m) => (m.id === id ? { ...m, read_at: at } : m)));
  }, []);

  return {
    openId,
    openRef,
    messages,
    draft,
    setDraft: setDraftBoth,
    loading,
    sending,
    sendInFlight,
    cursor,
    openConversation,
    sendChatMessage,
    close,
    receive,
    markRead,
  };
}

export type Chat = ReturnType<typeof useChat>;
