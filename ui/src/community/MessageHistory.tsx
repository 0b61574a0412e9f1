import { memo, useCallback, useLayoutEffect, useRef, useState } from 'react';
import { Flag, MessageSquare } from 'lucide-react';
import { EmptyState } from '../frame/EmptyState';
import type { ChatMessage } from '../native/types';
import { formatDateTime } from '../state/format';
import { HISTORY_STEP, historyWindow } from './historyWindow';

interface MessageHistoryProps {
  messages: readonly ChatMessage[];
  ownId: string | undefined;
  ownName: string | undefined;
  /** The conversation's name, or undefined to show each message's own author name. */
  peerName: string | undefined;
  /** True while the project holds messages older than those loaded. */
  olderOnServer: boolean;
  loading: boolean;
  busy: boolean;
  onEarlier: () => void;
  onReport: (messageId: string) => void;
}

// Within this many pixels of the end the reader counts as at the newest message.
const AT_END_PX = 24;
// This close to the top, scrolling up brings back the messages kept out of the window.
const NEAR_TOP_PX = 48;

/** Where the reader is: the first message at least partly in view, and how far below the top it starts. */
interface Anchor {
  id: string;
  offset: number;
}

/**
 * The open conversation's history. It opens at the newest message and follows new ones while the
 * reader is there (and always after the player's own message); a reader who scrolled up stays on
 * what they read, whatever arrives or is loaded above. Only a window of the messages is in the
 * page (the newest `HISTORY_WINDOW` while the reader is at the end): a conversation that runs for
 * an evening costs the page no more than a short one. Older messages come back by scrolling to
 * the top or with "Более ранние сообщения", which loads from the project once every message
 * loaded is shown.
 *
 * The history is laid out as one block that contains its own layout (app.css), so a key typed
 * in the message line does not lay the messages out again.
 */
interface MessageRowProps {
  message: ChatMessage;
  own: boolean;
  author: string | undefined;
  busy: boolean;
  onReport: (messageId: string) => void;
}

// A row renders again only when its own message (or what it shows around it) changed.
const MessageRow = memo(function MessageRow({ message, own, author, busy, onReport }: MessageRowProps) {
  return (
    <div className={own ? 'message own' : 'message'} data-id={message.id}>
      <strong dir="auto">{author}</strong>
      <p dir="auto">{message.body}</p>
      <small>{formatDateTime(message.created_at)}</small>
      {!own && (
        <button type="button" className="icon-button message-report" aria-label="Пожаловаться на сообщение" disabled={busy} onClick={() => onReport(message.id)}>
          <Flag size={13} />
        </button>
      )}
    </div>
  );
});

export const MessageHistory = memo(function MessageHistory(p: MessageHistoryProps) {
  const { messages } = p;
  const box = useRef<HTMLDivElement>(null);
  // The id of the first message shown, or null for the newest window.
  const [from, setFrom] = useState<string | null>(null);
  const atEnd = useRef(true);
  const anchor = useRef<Anchor | null>(null);
  const lastId = useRef<string | undefined>(undefined);
  const start = historyWindow(messages, from);
  const hiddenBefore = start;
  const shown = messages.slice(start);

  const readAnchor = useCallback(() => {
    const element = box.current;
    if (!element) return;
    const top = element.scrollTop;
    // The messages are in id order and so in page order: the first one whose bottom is in view.
    const nodes = element.querySelectorAll<HTMLElement>('.message');
    let low = 0;
    let high = nodes.length - 1;
    let found: HTMLElement | undefined;
    while (low <= high) {
      const middle = (low + high) >> 1;
      const node = nodes[middle]!;
      if (node.offsetTop + node.offsetHeight > top) {
        found = node;
        high = middle - 1;
      } else {
        low = middle + 1;
      }
    }
    anchor.current = found?.dataset.id ? { id: found.dataset.id, offset: found.offsetTop - top } : null;
  }, []);

  const revealEarlier = useCallback(() => {
    if (hiddenBefore > 0) {
      setFrom(messages[Math.max(0, start - HISTORY_STEP)]!.id);
      return true;
    }
    return false;
  }, [hiddenBefore, messages, start]);

  const onScroll = () => {
    const element = box.current;
    if (!element) return;
    const end = element.scrollHeight - element.scrollTop - element.clientHeight <= AT_END_PX;
    if (end !== atEnd.current) {
      atEnd.current = end;
      // Back at the end: the window is the newest messages again. Away from it: it stays put.
      setFrom(end ? null : (shown[0]?.id ?? null));
    }
    readAnchor();
    if (!end && element.scrollTop <= NEAR_TOP_PX) revealEarlier();
  };

  const earlier = () => {
    // The reader asked for what is above: the history no longer follows the end.
    atEnd.current = false;
    if (revealEarlier()) return;
    // Every loaded message is shown: the page before them comes from the project, and shows whole.
    setFrom('');
    p.onEarlier();
  };

  // After every change: to the end when the reader is there (or has just sent a message), else
  // back to the message they were reading, wherever it has moved.
  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    const newest = messages[messages.length - 1];
    const ownNew = newest !== undefined && newest.id !== lastId.current && lastId.current !== undefined && newest.author_id === p.ownId;
    lastId.current = newest?.id;
    if (ownNew && !atEnd.current) {
      atEnd.current = true;
      setFrom(null);
    }
    if (atEnd.current) {
      // At the end the window is the newest messages, however far the reader had gone up before.
      if (from !== null) setFrom(null);
      element.scrollTop = element.scrollHeight;
    } else if (anchor.current) {
      const node = element.querySelector<HTMLElement>(`.message[data-id="${CSS.escape(anchor.current.id)}"]`);
      if (node) element.scrollTop = node.offsetTop - anchor.current.offset;
    }
    readAnchor();
  });

  return (
    <div className="message-history" aria-busy={p.loading} ref={box} onScroll={onScroll}>
      {(p.olderOnServer || hiddenBefore > 0) && (
        <button type="button" className="secondary earlier-messages" disabled={p.busy} onClick={earlier}>
          Более ранние сообщения
        </button>
      )}
      {p.loading && <p className="muted">Загружаем сообщения…</p>}
      {shown.map((message) => {
        const own = message.author_id === p.ownId;
        return <MessageRow key={message.id} message={message} own={own} author={own ? p.ownName : (p.peerName ?? message.author_name)} busy={p.busy} onReport={p.onReport} />;
      })}
      {!p.loading && messages.length === 0 && (
        <EmptyState icon={MessageSquare} title="Начало вашей истории">
          Отправь первое сообщение другу.
        </EmptyState>
      )}
    </div>
  );
});
