import { useCallback, useLayoutEffect, useRef } from 'react';
import type { FormEvent } from 'react';
import { CircleAlert, MessageSquare, RefreshCw, Send, ShieldAlert } from 'lucide-react';
import { EmptyState } from '../frame/EmptyState';
import { PageHeading } from '../frame/PageHeading';
import { initials } from '../frame/initials';
import type { User } from '../native/types';
import { MessageHistory } from './MessageHistory';
import { MESSAGE_MAX_CHARACTERS, messageBody, messageLength } from './outbox';
import type { SafetyAction } from './safety';
import type { Chat } from './useChat';

// Each shown state of a message not stored yet, as its bubble's class.
const OUTGOING_CLASS = { sending: 'sending', held: 'held', failed: 'not-sent' } as const;
// The count shows as the text nears the limit.
const COUNT_FROM = MESSAGE_MAX_CHARACTERS - 200;

interface ChatPageProps {
  user: User | null;
  chat: Chat;
  onSafety: (action: SafetyAction) => void;
}

export function ChatPage({ user, chat, onSafety }: ChatPageProps) {
  const { conversations, openId, messages, loading, cursor, draft, outgoing, unsentIn } = chat;
  const entry = conversations.find((c) => c.id === openId);
  const peerName = entry?.name ?? 'Игрок';
  const busy = loading;
  const length = messageLength(messageBody(draft));
  const tooLong = length > MESSAGE_MAX_CHARACTERS;
  // Stable while the conversation and its name are, so typing does not render the history again.
  const openConversation = useRef(chat.openConversation);
  useLayoutEffect(() => {
    openConversation.current = chat.openConversation;
  });
  const earlierMessages = useCallback(() => {
    if (openId !== null) void openConversation.current(openId, undefined, true);
  }, [openId]);
  const reportMessage = useCallback((messageId: string) => onSafety({ kind: 'report', messageId, name: peerName }), [onSafety, peerName]);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    void chat.sendChatMessage();
  };
  return (
    <>
      <PageHeading title="Всегда на связи" caption="Чат" detail="Сообщения друзьям и разговоры между приключениями." />
      <section className="panel chat">
        <aside className="conversation-list">
          <h2>Сообщения</h2>
          {conversations.length === 0 ? (
            <EmptyState icon={MessageSquare} title="Пока тихо">
              Начни диалог со страницы друзей.
            </EmptyState>
          ) : (
            conversations.map((c) => (
              <button type="button" key={c.id} className={c.id === openId ? 'conversation selected' : 'conversation'} onClick={() => void chat.openConversation(c.id, c.name)}>
                <span className="avatar">{initials(c.name)}</span>
                <span className="conversation-name" dir="auto">{c.name}</span>
                {unsentIn.has(c.id) && (
                  <span className="unsent-mark" role="img" aria-label="Есть неотправленные сообщения" title="Есть неотправленные сообщения">
                    <CircleAlert size={15} />
                  </span>
                )}
                {c.unread > 0 && <span className="badge">{c.unread}</span>}
              </button>
            ))
          )}
        </aside>
        <div className="chat-body">
          {openId === null ? (
            <EmptyState icon={MessageSquare} title="Начни разговор">
              Выбери диалог слева или напиши со страницы друзей.
            </EmptyState>
          ) : (
            <>
              <div className="chat-toolbar row spaced">
                <strong dir="auto">{entry?.name ?? 'Диалог'}</strong>
                <div className="row">
                  <button type="button" className="icon-button" aria-label="Обновить сообщения" disabled={busy} onClick={() => void chat.openConversation(openId)}>
                    <RefreshCw size={15} />
                  </button>
                  <button type="button" className="icon-button" aria-label="Заблокировать собеседника" disabled={busy} onClick={() => onSafety({ kind: 'block', userId: openId, name: peerName })}>
                    <ShieldAlert size={16} />
                  </button>
                </div>
              </div>
              <MessageHistory
                key={openId}
                messages={messages}
                ownId={user?.id}
                ownName={user?.username}
                peerName={entry?.name}
                olderOnServer={cursor !== null}
                loading={loading}
                busy={busy}
                onEarlier={earlierMessages}
                onReport={reportMessage}
              />
              {outgoing.length > 0 && (
                <ul className="chat-outbox" aria-label="Неотправленные сообщения">
                  {outgoing.map((entry) => (
                    <li key={entry.key} className={`message own ${OUTGOING_CLASS[entry.shown]}`} aria-busy={entry.shown === 'sending'}>
                      <p dir="auto">{entry.body}</p>
                      {entry.shown === 'failed' ? (
                        <>
                          <small className="outgoing-state">
                            <CircleAlert size={13} aria-hidden="true" /> Не отправлено
                          </small>
                          <span className="outgoing-actions">
                            <button type="button" className="secondary" onClick={() => void chat.retryMessage(entry.key)}>
                              Повторить
                            </button>
                            <button type="button" className="secondary" onClick={() => void chat.discardMessage(entry.key)}>
                              Удалить
                            </button>
                          </span>
                        </>
                      ) : (
                        <small className="outgoing-state">{entry.shown === 'held' ? 'Ждёт, пока не отправится предыдущее' : 'Отправляется…'}</small>
                      )}
                    </li>
                  ))}
                </ul>
              )}
              <form className="chat-compose" onSubmit={submit}>
                {/* Never disabled, nor its button while a message sends or the history loads: each
                    Enter takes the text as it stands as one message, sent in its turn. No length
                    cap on the field: a long paste stays whole, and Enter waits until it fits. */}
                <input
                  aria-label="Сообщение"
                  placeholder="Написать сообщение…"
                  value={draft}
                  aria-invalid={tooLong}
                  aria-describedby={length > COUNT_FROM ? 'chat-count' : undefined}
                  onChange={(event) => chat.setDraft(event.target.value)}
                />
                {length > COUNT_FROM && (
                  <span id="chat-count" className={tooLong ? 'chat-count over' : 'chat-count muted'} aria-live="polite">
                    {length} / {MESSAGE_MAX_CHARACTERS}
                  </span>
                )}
                <button type="submit" className="primary" aria-label="Отправить" disabled={length === 0 || tooLong}>
                  <Send size={17} />
                </button>
              </form>
            </>
          )}
        </div>
      </section>
    </>
  );
}
