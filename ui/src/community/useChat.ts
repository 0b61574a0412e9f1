import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { PageKey } from '../frame/navTabs';
import { LauncherApi } from '../native/api';
import { parseMessageId } from '../native/chat';
import { errorCodeOf } from '../native/commands';
import type { ChatMessage, ConversationEntry } from '../native/types';
import { messageOf } from '../state/failure';
import { applyReadEvent, applyReadMarks, mergeMessages, olderCursor, unreadIncoming } from '../state/messages';
import { withinTimeLimit } from '../state/replies';
import { useAccountReset } from '../state/useAccountReset';
import { COMMAND_TIME_LIMIT_MS } from '../state/useInFlight';
import { usePageLoad } from '../state/usePageLoad';
import type { PageLoadInputs, PageRun } from '../state/usePageLoad';
import { MESSAGE_MAX_CHARACTERS, messageBody, messageLength, nextToSend, outboxReducer, shownStates } from './outbox';
import type { OutboxEvent, OutgoingMessage, ShownState } from './outbox';

interface ChatInputs extends PageLoadInputs {
  page: PageKey;
  setPage: (page: PageKey) => void;
  /** The friends again, after the project said this chat is closed. */
  reloadFriends: () => Promise<void>;
}

/** What the chat page shows of a message not stored yet. */
export interface ShownOutgoing extends OutgoingMessage {
  shown: ShownState;
}

const SEND_FAILED_TEXT = 'Сообщение не отправлено.';
const conversationKey = (account: string, peer: string) => `${account}\n${peer}`;

/**
 * The conversations and the open one. A history reply applies only while it is the newest ask of
 * the history and its account is signed in; leaving the chat page or closing the conversation
 * abandons what is in flight. A conversations list asked before a message came or a read mark
 * was taken is asked again rather than shown (it would bring back the counts those changed).
 *
 * Each Enter takes the field's text as one message and empties the field; nothing else ever
 * writes the field, and each conversation keeps its own unsent text while another is looked at.
 * Messages go out one at a time per account, each to the conversation it was typed in and only
 * while its account is the signed-in one; in each conversation in the order entered, so one that
 * was not sent (its failure, or no answer within the command's time limit) holds the later ones
 * of its conversation until the player sends it again or gives it up. Opening or reloading a
 * conversation never waits for a send: the two touch different state.
 */
export function useChat({ page, setPage, accountId, accountRef, api, storeEnabled, busy, replies, setError, reloadFriends }: ChatInputs) {
  const [conversations, setConversations] = useState<ConversationEntry[]>([]);
  const [openId, setOpenId] = useState<string | null>(null);
  const openRef = useRef<string | null>(null);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [draft, setDraft] = useState('');
  const draftRef = useRef('');
  // The unsent text of every conversation, by account and peer; the shown one is `draft`.
  const drafts = useRef(new Map<string, string>());
  const [loading, setLoading] = useState(false);
  const loadingRef = useRef(false);
  const [cursor, setCursor] = useState<number | null>(null);
  const cursorRef = useRef<number | null>(null);
  const pageRef = useRef(page);
  const outbox = useRef<readonly OutgoingMessage[]>([]);
  const [outgoing, setOutgoing] = useState<readonly OutgoingMessage[]>([]);
  const nextKey = useRef(0);
  // The accounts whose messages are going out now: one sender per account keeps them in order.
  const senders = useRef(new Set<string>());
  // Read marks the project took, by account and message, so a reload neither sends nor counts one twice.
  const readMarked = useRef(new Set<string>());

  const chat = useMemo(() => {
    const setLoadingBoth = (value: boolean) => {
      loadingRef.current = value;
      setLoading(value);
    };
    const setCursorBoth = (value: number | null) => {
      cursorRef.current = value;
      setCursor(value);
    };
    const showDraft = (value: string) => {
      draftRef.current = value;
      setDraft(value);
    };
    /** The player's typing, kept for the open conversation. */
    const type = (value: string) => {
      const account = accountRef.current;
      const peer = openRef.current;
      if (account && peer) {
        if (value === '') drafts.current.delete(conversationKey(account, peer));
        else drafts.current.set(conversationKey(account, peer), value);
      }
      showDraft(value);
    };
    const dispatch = (event: OutboxEvent) => {
      outbox.current = outboxReducer(outbox.current, event);
      setOutgoing(outbox.current);
    };

    const close = () => {
      replies.abandon('history');
      openRef.current = null;
      setOpenId(null);
      setMessages([]);
      showDraft('');
      setCursorBoth(null);
      setLoadingBoth(false);
    };

    /**
     * Opens a conversation, reloads the open one, or (`older`) loads the page before the cursor.
     * Another conversation opens with the text last typed in it.
     */
    async function load(peer: string, name: string | undefined, older: boolean) {
      const account = accountRef.current;
      if (!account || (older && loadingRef.current)) return;
      const asked = replies.begin('history');
      const current = () => asked.verdict() !== 'drop';
      setPage('chat');
      setError('');
      setLoadingBoth(true);
      if (!older) {
        if (openRef.current !== peer) showDraft(drafts.current.get(conversationKey(account, peer)) ?? '');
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
        const answer = await withinTimeLimit(LauncherApi.action('chat_history', before === null ? { conversation_id: peer } : { conversation_id: peer, before }));
        if (!current()) return;
        if (answer.late) {
          // A read that never answers ends as a failed one: the conversation's controls are free again.
          setError('Не удалось загрузить диалог.');
          setLoadingBoth(false);
          replies.abandon('history');
          return;
        }
        const reply = answer.value;
        setMessages((list) => mergeMessages(list, reply.items));
        setCursorBoth(olderCursor(reply.items, reply.next_cursor));
        setLoadingBoth(false);
        const unread = unreadIncoming(reply.items, account).filter((message) => !readMarked.current.has(conversationKey(account, message.id)));
        const results = await Promise.allSettled(unread.map((message) => LauncherApi.action('chat_read', { message_id: parseMessageId(message.id) })));
        // A read mark the project took lowers the count even when another load began meanwhile;
        // only another account's page must not see it.
        if (account !== accountRef.current) return;
        const read = new Set<string>();
        unread.forEach((message, i) => {
          const marked = conversationKey(account, message.id);
          if (results[i]!.status !== 'fulfilled' || readMarked.current.has(marked)) return;
          readMarked.current.add(marked);
          read.add(message.id);
        });
        if (read.size > 0) {
          replies.changed('conversations');
          const now = new Date().toISOString();
          if (openRef.current === peer) setMessages((list) => applyReadMarks(list, read, now));
          setConversations((list) => list.map((c) => (c.id === peer ? { ...c, unread: Math.max(0, c.unread - read.size) } : c)));
        }
      } catch (failure) {
        if (current()) setError(messageOf(failure, 'Не удалось загрузить диалог.'));
      } finally {
        if (current()) setLoadingBoth(false);
      }
    }

    /** The player's press: a second press on the conversation that is loading is the same press. */
    const openConversation = (peer: string, name?: string, older = false) => {
      if (!older && peer === openRef.current && loadingRef.current) return Promise.resolve();
      return load(peer, name, older);
    };

    /** Enter: the field's text, trimmed, becomes one message, and the field is free for the next. */
    function send() {
      const body = messageBody(draftRef.current);
      const peer = openRef.current;
      const account = accountRef.current;
      if (body === '' || messageLength(body) > MESSAGE_MAX_CHARACTERS || !peer || !account) return Promise.resolve();
      type('');
      setError('');
      nextKey.current += 1;
      dispatch({ type: 'entered', key: nextKey.current, account, peer, body });
      return deliver(account);
    }

    /** "Повторить" on a message that was not sent: it goes again, before the later ones of its conversation. */
    function retry(key: number) {
      const account = accountRef.current;
      const entry = outbox.current.find((candidate) => candidate.key === key);
      if (!account || entry?.account !== account || entry.state !== 'failed') return Promise.resolve();
      setError('');
      dispatch({ type: 'retried', key });
      return deliver(account);
    }

    /** The player gives up a message that was not sent; the ones held behind it go. */
    function discard(key: number) {
      const account = accountRef.current;
      const entry = outbox.current.find((candidate) => candidate.key === key);
      if (!account || entry?.account !== account) return Promise.resolve();
      dispatch({ type: 'discarded', key });
      return deliver(account);
    }

    /** A failure of try `attempt`, applied only when that try is still the entry's pending one. */
    const failed = (account: string, entry: OutgoingMessage, attempt: number, failure: unknown) => {
      const now = outbox.current.find((candidate) => candidate.key === entry.key);
      if (now?.state !== 'sending' || now.attempt !== attempt) return;
      dispatch({ type: 'failed', key: entry.key, attempt });
      if (account !== accountRef.current) return;
      setError(messageOf(failure, SEND_FAILED_TEXT));
      if (errorCodeOf(failure) === 'CHAT_UNAVAILABLE') void reloadFriends();
    };

    /**
     * One message to the project. Ends at its answer or at the command's time limit, whichever
     * comes first; a delivery answered after the limit still takes the message off the list.
     */
    const sendOne = (account: string, entry: OutgoingMessage, attempt: number) =>
      new Promise<void>((done) => {
        const timer = setTimeout(() => {
          failed(account, entry, attempt, undefined);
          done();
        }, COMMAND_TIME_LIMIT_MS);
        LauncherApi.action('chat_send', { conversation_id: entry.peer, body: entry.body }).then(
          (message) => {
            clearTimeout(timer);
            dispatch({ type: 'delivered', key: entry.key });
            if (message && account === accountRef.current && entry.peer === openRef.current) setMessages((list) => mergeMessages(list, [message]));
            done();
            // Answered after the time limit: what it held may go now.
            void deliver(account);
          },
          (failure: unknown) => {
            clearTimeout(timer);
            failed(account, entry, attempt, failure);
            done();
          },
        );
      });

    /** Sends the account's messages one by one while it is the signed-in one. */
    async function deliver(account: string) {
      if (senders.current.has(account)) return;
      senders.current.add(account);
      try {
        while (account === accountRef.current) {
          const next = nextToSend(outbox.current, account);
          if (!next) return;
          dispatch({ type: 'sending', key: next.key });
          await sendOne(account, next, next.attempt + 1);
        }
      } finally {
        senders.current.delete(account);
      }
    }

    // Leaving the chat page drops the answers of loads in flight.
    const leave = () => {
      replies.abandon('history');
      setLoadingBoth(false);
    };

    /** A blocked player: what was typed to them goes, and their conversation closes when open. */
    const forget = (peer: string) => {
      const account = accountRef.current;
      setConversations((list) => list.filter((c) => c.id !== peer));
      if (account) {
        dispatch({ type: 'peerGone', account, peer });
        drafts.current.delete(conversationKey(account, peer));
      }
      if (openRef.current === peer) close();
    };

    return { close, load, openConversation, sendChatMessage: send, retry, discard, deliver, leave, forget, type };
  }, [accountRef, replies, setPage, setError, reloadFriends]);
  const { close, load, leave, deliver } = chat;

  // Another account: its own page, and its own messages resume (those of the previous one wait for it).
  useAccountReset(accountId, () => {
    close();
    setConversations([]);
    if (accountId) void deliver(accountId);
  });

  // Conversations the project lists come first; one opened here survives until it is listed.
  const loadConversations = useCallback(
    async (shown?: () => boolean) => {
      await replies.ask(
        'conversations',
        () => LauncherApi.query('conversations'),
        (result: { items: ConversationEntry[] }) =>
          setConversations((previous) => {
            const listed = new Set(result.items.map((entry) => entry.id));
            return [...result.items, ...previous.filter((entry) => !listed.has(entry.id))];
          }),
        shown,
      );
    },
    [replies],
  );

  // Leaving the chat page drops the answers of loads still in flight.
  useEffect(() => {
    pageRef.current = page;
    if (page !== 'chat') leave();
  }, [page, leave]);

  // The chat page: the open conversation again, then the conversations.
  const loadPage = useCallback(
    async (run: PageRun) => {
      const open = openRef.current;
      if (open) void load(open, undefined, false);
      await loadConversations(run.current);
    },
    [load, loadConversations],
  );
  usePageLoad(page === 'chat', { accountId, accountRef, api, storeEnabled, busy, replies, setError }, loadPage);

  /** The project asks for a resync: the conversations, and the open one. */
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
    // Counted or read here: a list asked before counts it otherwise, and again until the read mark is taken.
    replies.changed('conversations');
    if (message.author_id === openRef.current && pageRef.current === 'chat') {
      setMessages((list) => mergeMessages(list, [message]));
      LauncherApi.action('chat_read', { message_id: parseMessageId(message.id) }).then(
        () => replies.changed('conversations'),
        () => undefined,
      );
      return true;
    }
    setConversations((list) =>
      list.some((c) => c.id === message.author_id)
        ? list.map((c) => (c.id === message.author_id ? { ...c, unread: c.unread + 1 } : c))
        : [{ id: message.author_id, name, unread: 1 }, ...list],
    );
    return false;
  }, [replies]);

  /** The other side read a message: it keeps its own read time, or gets `readAt` (else now) when it had none. */
  const markRead = useCallback((id: string, readAt: unknown) => {
    const now = new Date().toISOString();
    setMessages((list) => applyReadEvent(list, id, readAt, now));
  }, []);

  // Only the signed-in account's messages are shown; another's wait for it, out of sight.
  const mine = useMemo(() => {
    const states = shownStates(outgoing);
    return outgoing.filter((entry) => entry.account === accountId).map((entry): ShownOutgoing => ({ ...entry, shown: states.get(entry.key)! }));
  }, [outgoing, accountId]);

  return {
    conversations,
    openId,
    messages,
    draft,
    setDraft: chat.type,
    loading,
    cursor,
    /** The messages entered in the open conversation that the project has not stored yet. */
    outgoing: mine.filter((entry) => entry.peer === openId),
    /** The conversations holding a message that was not sent. */
    unsentIn: new Set(mine.filter((entry) => entry.shown === 'failed').map((entry) => entry.peer)),
    openConversation: chat.openConversation,
    sendChatMessage: chat.sendChatMessage,
    retryMessage: chat.retry,
    discardMessage: chat.discard,
    resync,
    incoming,
    markRead,
    forget: chat.forget,
  };
}

export type Chat = ReturnType<typeof useChat>;
