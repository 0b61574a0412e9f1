import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { PageKey } from '../frame/navTabs';
import { LauncherApi } from '../native/api';
import { parseMessageId } from '../native/chat';
import { errorCodeOf } from '../native/commands';
import type { ChatMessage, ConversationEntry } from '../native/types';
import { messageOf } from '../state/failure';
import { applyReadEvent, applyReadMarks, mergeMessages, olderCursor, unreadIncoming } from '../state/messages';
import { useAccountReset } from '../state/useAccountReset';
import type { InFlight } from '../state/useInFlight';
import { usePageLoad } from '../state/usePageLoad';
import type { PageLoadInputs } from '../state/usePageLoad';

interface ChatInputs extends PageLoadInputs {
  page: PageKey;
  setPage: (page: PageKey) => void;
  inFlight: InFlight;
  /** The friends again, after the project said this chat is closed. */
  reloadFriends: () => Promise<void>;
}

/** A conversation to open once the send in flight has ended, for the account that asked. */
interface QueuedOpen {
  account: string;
  peer: string;
  name?: string;
}

/**
 * A message the player entered and the project has not stored yet: it goes out in its turn to the
 * conversation it was typed in, for the account that typed it. A failed one waits for "Повторить".
 */
export interface OutgoingMessage {
  key: number;
  account: string;
  peer: string;
  body: string;
  state: 'waiting' | 'sending' | 'failed';
}

const SEND = 'chat_send';

/**
 * The conversations and the open one. Every load raises the generation, and so does leaving the
 * chat page; a reply applies only while its generation and account still hold. One message is
 * sent at a time, under the page's in-flight rule; the field stays usable meanwhile.
 *
 * Each Enter takes the field's text at that moment as one message and empties the field, so
 * what is typed next is the next message: messages go out one at a time, in the order entered,
 * each to the conversation it was typed in, whatever is opened or reloaded meanwhile. One that
 * fails comes back: into the field when its conversation is open and the field is empty, else
 * shown as not sent with "Повторить". An account change drops the previous account's messages.
 *
 * A conversation to open (or the open one to reload, after a resync or on coming back to the
 * page) while messages are being sent opens once they have gone; the page shows that it waits.
 * Leaving the chat page and an account change drop that wait, as they drop the loads in flight.
 */
export function useChat({ page, setPage, accountId, accountRef, api, storeEnabled, busy, inFlight, setError, reloadFriends }: ChatInputs) {
  const [conversations, setConversations] = useState<ConversationEntry[]>([]);
  const [openId, setOpenId] = useState<string | null>(null);
  const openRef = useRef<string | null>(null);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [draft, setDraft] = useState('');
  const draftRef = useRef('');
  const [loading, setLoading] = useState(false);
  const loadingRef = useRef(false);
  const [cursor, setCursor] = useState<number | null>(null);
  const cursorRef = useRef<number | null>(null);
  const generation = useRef(0);
  const pageRef = useRef(page);
  const queuedOpen = useRef<QueuedOpen | null>(null);
  const [waitingFor, setWaitingFor] = useState<QueuedOpen | null>(null);
  const outbox = useRef<OutgoingMessage[]>([]);
  const [outgoing, setOutgoing] = useState<readonly OutgoingMessage[]>([]);
  const nextKey = useRef(0);
  // The account whose messages are going out now: one sender per account keeps them in order.
  const sender = useRef<{ account: string } | null>(null);

  const setDraftBoth = useCallback((value: string) => {
    draftRef.current = value;
    setDraft(value);
  }, []);

  const { run, busy: taken } = inFlight;
  const chat = useMemo(() => {
    const setLoadingBoth = (value: boolean) => {
      loadingRef.current = value;
      setLoading(value);
    };
    const setCursorBoth = (value: number | null) => {
      cursorRef.current = value;
      setCursor(value);
    };
    // Shown only for another conversation than the open one: a reload of the open one just follows the send.
    const queueOpen = (next: QueuedOpen | null) => {
      queuedOpen.current = next;
      setWaitingFor(next && next.peer !== openRef.current ? next : null);
    };
    const setOutbox = (list: OutgoingMessage[]) => {
      outbox.current = list;
      setOutgoing(list);
    };
    const markOutgoing = (key: number, state: OutgoingMessage['state']) =>
      setOutbox(outbox.current.map((entry) => (entry.key === key ? { ...entry, state } : entry)));
    const dropOutgoing = (key: number) => setOutbox(outbox.current.filter((entry) => entry.key !== key));

    const close = () => {
      generation.current += 1;
      openRef.current = null;
      setOpenId(null);
      setMessages([]);
      setDraftBoth('');
      setCursorBoth(null);
      setLoadingBoth(false);
      queueOpen(null);
    };

    /**
     * Runs what waited, once neither a send nor a load is in flight, and only for the account and
     * the conversation it was asked for (an answer can end the wait after the account changed and
     * before the reset of the next render).
     */
    const settle = () => {
      if (taken(SEND) || loadingRef.current) return;
      const next = queuedOpen.current;
      if (!next) return;
      queueOpen(null);
      if (next.account === accountRef.current) void load(next.peer, next.name, false);
    };

    /**
     * Opens a conversation, reloads the open one, or (`older`) loads the page before the cursor.
     * Opening another conversation starts with an empty field; reloading the open one keeps what
     * the player was typing.
     */
    async function load(peer: string, name: string | undefined, older: boolean) {
      const account = accountRef.current;
      if (!account || (older && loadingRef.current)) return;
      if (taken(SEND)) {
        if (older) return;
        // A reload of the open conversation does not replace the player's choice of another one.
        const queued = queuedOpen.current;
        if (!(queued && queued.peer !== peer && peer === openRef.current)) queueOpen({ account, peer, name });
        setPage('chat');
        return;
      }
      generation.current += 1;
      const mine = generation.current;
      const current = () => mine === generation.current && account === accountRef.current;
      setPage('chat');
      setError('');
      setLoadingBoth(true);
      if (!older) {
        if (openRef.current !== peer) setDraftBoth('');
        openRef.current = peer;
        setOpenId(peer);
        setMessages([]);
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
        settle();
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
        settle();
      }
    }

    /** The player's press: a second press on the conversation that is loading is the same press. */
    const openConversation = (peer: string, name?: string, older = false) => {
      if (!older && peer === openRef.current && loadingRef.current && !taken(SEND)) return Promise.resolve();
      return load(peer, name, older);
    };

    /** Enter: the field's text, trimmed, becomes one message, and the field is free for the next. */
    function send() {
      const body = draftRef.current.trim();
      const peer = openRef.current;
      const account = accountRef.current;
      if (body === '' || !peer || !account) return Promise.resolve();
      setDraftBoth('');
      nextKey.current += 1;
      setOutbox([...outbox.current, { key: nextKey.current, account, peer, body, state: 'waiting' }]);
      return deliver(account);
    }

    /** "Повторить" on a message that was not sent: it goes again, after those already waiting. */
    function retry(key: number) {
      const entry = outbox.current.find((candidate) => candidate.key === key && candidate.state === 'failed');
      if (!entry || entry.account !== accountRef.current) return Promise.resolve();
      setOutbox([...outbox.current.filter((candidate) => candidate.key !== key), { ...entry, state: 'waiting' }]);
      return deliver(entry.account);
    }

    /** Sends the account's waiting messages one by one, oldest first, under the page's send key. */
    async function deliver(account: string) {
      if (sender.current?.account === account) return;
      const mine = { account };
      sender.current = mine;
      try {
        await run(SEND, async () => {
          for (;;) {
            if (account !== accountRef.current) return;
            const next = outbox.current.find((entry) => entry.account === account && entry.state === 'waiting');
            if (!next) return;
            markOutgoing(next.key, 'sending');
            setError('');
            try {
              const message = await LauncherApi.action('chat_send', { conversation_id: next.peer, body: next.body });
              dropOutgoing(next.key);
              if (account === accountRef.current && next.peer === openRef.current) setMessages((list) => mergeMessages(list, [message]));
            } catch (failure) {
              if (account !== accountRef.current) return;
              const open = next.peer === openRef.current;
              if (open) setError(messageOf(failure, 'Сообщение не отправлено.'));
              // Back where it was typed when nothing else is there; otherwise it waits as not sent.
              if (open && draftRef.current.trim() === '') {
                dropOutgoing(next.key);
                setDraftBoth(next.body);
              } else {
                markOutgoing(next.key, 'failed');
              }
              if (errorCodeOf(failure) === 'CHAT_UNAVAILABLE') void reloadFriends();
            }
          }
        });
      } finally {
        if (sender.current === mine) sender.current = null;
      }
      settle();
    }

    // Leaving the chat page drops what waited for it.
    const leave = () => {
      generation.current += 1;
      setLoadingBoth(false);
      queueOpen(null);
    };

    /** The previous account's messages go with it; a blocked player's cannot be delivered. */
    const forgetOutgoing = (keep: (entry: OutgoingMessage) => boolean) => setOutbox(outbox.current.filter(keep));

    return { close, load, openConversation, sendChatMessage: send, retry, leave, forgetOutgoing };
  }, [accountRef, setPage, setError, setDraftBoth, reloadFriends, run, taken]);
  const { close, load, leave, forgetOutgoing } = chat;

  useAccountReset(accountId, () => {
    close();
    setConversations([]);
    forgetOutgoing((entry) => entry.account === accountRef.current);
  });

  // Conversations the project lists come first; one opened here survives until it is listed.
  const loadConversations = useCallback(async () => {
    const account = accountRef.current;
    const result = await LauncherApi.query('conversations');
    if (account !== accountRef.current) return;
    setConversations((previous) => {
      const listed = new Set(result.items.map((entry) => entry.id));
      return [...result.items, ...previous.filter((entry) => !listed.has(entry.id))];
    });
  }, [accountRef]);

  // Leaving the chat page drops the answers of loads still in flight.
  useEffect(() => {
    pageRef.current = page;
    if (page !== 'chat') leave();
  }, [page, leave]);

  // The chat page: the open conversation again, then the conversations.
  const loadPage = useCallback(async () => {
    const open = openRef.current;
    if (open) void load(open, undefined, false);
    await loadConversations();
  }, [load, loadConversations]);
  usePageLoad(page === 'chat', { accountId, accountRef, api, storeEnabled, busy, setError }, loadPage);

  /** The project asks for a resync: the conversations, and the open one (after a send in flight). */
  const resync = useCallback(() => {
    loadConversations().catch(() => undefined);
    const open = openRef.current;
    if (open && pageRef.current === 'chat') void load(open, undefined, false);
  }, [loadConversations, load]);

  /**
   * A realtime message from another player: shown and marked read when its conversation is open
   * on the chat page (true), else counted unread in its conversation (false).
   */
  const incoming = useCallback((message: ChatMessage, name: string): boolean => {
    if (message.author_id === openRef.current && pageRef.current === 'chat') {
      setMessages((list) => mergeMessages(list, [message]));
      LauncherApi.action('chat_read', { message_id: parseMessageId(message.id) }).catch(() => undefined);
      return true;
    }
    setConversations((list) =>
      list.some((c) => c.id === message.author_id)
        ? list.map((c) => (c.id === message.author_id ? { ...c, unread: c.unread + 1 } : c))
        : [{ id: message.author_id, name, unread: 1 }, ...list],
    );
    return false;
  }, []);

  /** The other side read a message: it keeps its own read time, or gets `readAt` (else now) when it had none. */
  const markRead = useCallback((id: string, readAt: unknown) => {
    const now = new Date().toISOString();
    setMessages((list) => applyReadEvent(list, id, readAt, now));
  }, []);

  /** A blocked player: the conversation goes, and closes when it is the open one. */
  const forget = useCallback(
    (peer: string) => {
      setConversations((list) => list.filter((c) => c.id !== peer));
      forgetOutgoing((entry) => entry.peer !== peer);
      if (openRef.current === peer) close();
    },
    [close, forgetOutgoing],
  );

  return {
    conversations,
    openId,
    messages,
    draft,
    setDraft: setDraftBoth,
    loading,
    sending: inFlight.held(SEND),
    cursor,
    /** The conversation that opens once the send in flight has ended, when it is another one. */
    waitingFor,
    /** The messages entered in the open conversation that the project has not stored yet. */
    outgoing: outgoing.filter((entry) => entry.peer === openId),
    openConversation: chat.openConversation,
    sendChatMessage: chat.sendChatMessage,
    retryMessage: chat.retry,
    resync,
    incoming,
    markRead,
    forget,
  };
}

export type Chat = ReturnType<typeof useChat>;
