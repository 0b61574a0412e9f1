import { useCallback, useLayoutEffect, useRef } from 'react';
import type { FormEvent } from 'react';
import { MessageSquare, RefreshCw, Send, ShieldAlert } from 'lucide-react';
import { EmptyState } from '../frame/EmptyState';
import { PageHeading } from '../frame/PageHeading';
import { initials } from '../frame/initials';
import type { User } from '../native/types';
import { MessageHistory } from './MessageHistory';
import type { SafetyAction } from './safety';
import type { Chat } from './useChat';

interface ChatPageProps {
  user: User | null;
  chat: Chat;
  onSafety: (action: SafetyAction) => void;
}

export function ChatPage({ user, chat, onSafety }: ChatPageProps) {
  const { conversations, openId, messages, loading, sending, cursor, draft, waitingFor, outgoing } = chat;
  const entry = conversations.find((c) => c.id === openId);
  const waitingName = waitingFor ? (conversations.find((c) => c.id === waitingFor.peer)?.name ?? waitingFor.name ?? 'Игрок') : '';
  const peerName = entry?.name ?? 'Игрок';
  const busy = loading || sending;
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
              // During a send a press is kept: that conversation opens once the send has ended.
              <button
                type="button"
                key={c.id}
                className={c.id === openId ? 'conversation selected' : 'conversation'}
                aria-busy={waitingFor?.peer === c.id}
                onClick={() => void chat.openConversation(c.id, c.name)}
              >
                <span className="avatar">{initials(c.name)}</span>
                <span className="conversation-name" dir="auto">{c.name}</span>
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
                    <li key={entry.key} className={entry.state === 'failed' ? 'message own not-sent' : 'message own sending'} aria-busy={entry.state !== 'failed'}>
                      <p dir="auto">{entry.body}</p>
                      {entry.state === 'failed' ? (
                        <small>
                          Не отправлено{' '}
                          <button type="button" className="text-button" onClick={() => void chat.retryMessage(entry.key)}>
                            Повторить
                          </button>
                        </small>
                      ) : (
                        <small>Отправляется…</small>
                      )}
                    </li>
                  ))}
                </ul>
              )}
              {waitingFor && (
                <p className="muted chat-waiting" role="status">
                  {`Откроем диалог с ${waitingName}, когда сообщение отправится.`}
                </p>
              )}
              <form className="chat-compose" onSubmit={submit}>
                {/* Never disabled, nor its button while a message sends or the history loads: each
                    Enter takes the text as it stands as one message, sent in its turn. */}
                <input aria-label="Сообщение" placeholder="Написать сообщение…" maxLength={2000} value={draft} onChange={(event) => chat.setDraft(event.target.value)} />
                <button type="submit" className="primary" aria-label="Отправить" disabled={draft.trim() === ''}>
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
