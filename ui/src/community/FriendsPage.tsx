import { useState } from 'react';
import type { FormEvent } from 'react';
import { Search, UserPlus } from 'lucide-react';
import { PageHeading } from '../frame/PageHeading';
import { initials } from '../frame/initials';
import type { Friend, FriendsResult } from '../native/types';
import { FriendList } from '../pages/FriendList';
import type { BlockedUser } from './useCommunity';

interface FriendsPageProps {
  signedIn: boolean;
  friends: FriendsResult;
  blocks: readonly BlockedUser[];
  sending: boolean;
  friendAction: (name: 'friend_request' | 'friend_accept' | 'friend_reject' | 'friend_cancel', payload: object) => Promise<boolean>;
  onMessage: (friend: Friend) => void;
  onRemove: (friend: Friend) => void;
  onUnblock: (user: BlockedUser) => void;
}

export function FriendsPage(p: FriendsPageProps) {
  const [search, setSearch] = useState('');
  const wanted = search.trim();
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!p.signedIn || wanted === '') return;
    if (await p.friendAction('friend_request', { username: wanted })) setSearch('');
  };
  const requests = p.friends.requests ?? [];
  return (
    <>
      <PageHeading title="Твои друзья" caption="Друзья" detail="Быть рядом, даже когда игра закрыта." />
      <section className="panel stack">
        <form className="search-form" onSubmit={(event) => void submit(event)}>
          <label className="search-field">
            <Search size={17} />
            <input aria-label="Имя игрока" placeholder="Найти друга по имени" maxLength={16} value={search} onChange={(event) => setSearch(event.target.value)} />
          </label>
          <button type="submit" className="primary" disabled={!p.signedIn || wanted === ''}>
            <UserPlus size={16} />
            Добавить
          </button>
        </form>
        <FriendList friends={p.friends.items} actions={{ sending: p.sending, onMessage: p.onMessage, onRemove: p.onRemove }} />
      </section>
      {requests.length > 0 && (
        <section className="panel stack">
          <h2>Запросы в друзья</h2>
          {requests.map((request) => (
            <div className="row spaced request" key={request.id}>
              <div>
                <strong>{request.username}</strong>
                <p className="muted">{request.direction === 'incoming' ? 'хочет дружить' : 'ожидает ответа'}</p>
              </div>
              <div className="row">
                {request.direction === 'incoming' ? (
                  <>
                    <button type="button" className="primary" onClick={() => void p.friendAction('friend_accept', { request_id: request.id })}>
                      Принять
                    </button>
                    <button type="button" className="secondary" onClick={() => void p.friendAction('friend_reject', { request_id: request.id })}>
                      Отклонить
                    </button>
                  </>
                ) : (
                  <button type="button" className="secondary" onClick={() => void p.friendAction('friend_cancel', { request_id: request.id })}>
                    Отменить
                  </button>
                )}
              </div>
            </div>
          ))}
        </section>
      )}
      {p.blocks.length > 0 && (
        <section className="panel stack">
          <h2>Заблокированные</h2>
          <p className="muted">Они не могут писать вам и отправлять запросы в друзья.</p>
          {p.blocks.map((blocked) => (
            <div className="row spaced" key={blocked.id}>
              <div className="row">
                <span className="avatar">{initials(blocked.username)}</span>
                <strong>{blocked.username}</strong>
              </div>
              <button type="button" className="secondary" onClick={() => p.onUnblock(blocked)}>
                Разблокировать
              </button>
            </div>
          ))}
        </section>
      )}
    </>
  );
}
