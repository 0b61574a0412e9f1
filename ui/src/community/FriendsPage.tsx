import type { FormEvent } from 'react';
import { Search, UserPlus } from 'lucide-react';
import { PageHeading } from '../frame/PageHeading';
import { initials } from '../frame/initials';
import type { Friend } from '../native/types';
import { FriendList } from '../pages/FriendList';
import type { Friends } from './useFriends';

interface FriendsPageProps {
  signedIn: boolean;
  friends: Friends;
  onMessage: (friend: Friend) => void;
  onRemove: (friend: Friend) => void;
}

export function FriendsPage(p: FriendsPageProps) {
  const { friends, blocks, search, setSearch } = p.friends;
  const wanted = search.trim();
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!p.signedIn || wanted === '') return;
    if (await p.friends.request(wanted)) setSearch('');
  };
  const requests = friends.requests ?? [];
  return (
    <>
      <PageHeading title="Твои друзья" caption="Друзья" detail="Быть рядом, даже когда игра закрыта." />
      <section className="panel stack">
        <form className="search-form" onSubmit={(event) => void submit(event)}>
          <label className="search-field">
            <Search size={17} />
            <input aria-label="Имя игрока" placeholder="Найти друга по имени" maxLength={16} value={search} onChange={(event) => setSearch(event.target.value)} />
          </label>
          <button type="submit" className="primary" disabled={!p.signedIn || wanted === '' || p.friends.requestPending}>
            <UserPlus size={16} />
            Добавить
          </button>
        </form>
        <FriendList friends={friends.items} actions={{ onMessage: p.onMessage, onRemove: p.onRemove }} />
      </section>
      {requests.length > 0 && (
        <section className="panel stack">
          <h2>Запросы в друзья</h2>
          {requests.map((request) => {
            const pending = p.friends.answerPending(request.id);
            return (
              <div className="row spaced request" key={request.id}>
                <div>
                  <strong dir="auto">{request.username}</strong>
                  <p className="muted">{request.direction === 'incoming' ? 'хочет дружить' : 'ожидает ответа'}</p>
                </div>
                <div className="row">
                  {request.direction === 'incoming' ? (
                    <>
                      <button type="button" className="primary" disabled={pending} onClick={() => p.friends.answer('friend_accept', request.id)}>
                        Принять
                      </button>
                      <button type="button" className="secondary" disabled={pending} onClick={() => p.friends.answer('friend_reject', request.id)}>
                        Отклонить
                      </button>
                    </>
                  ) : (
                    <button type="button" className="secondary" disabled={pending} onClick={() => p.friends.answer('friend_cancel', request.id)}>
                      Отменить
                    </button>
                  )}
                </div>
              </div>
            );
          })}
        </section>
      )}
      {blocks.length > 0 && (
        <section className="panel stack">
          <h2>Заблокированные</h2>
          <p className="muted">Они не могут писать вам и отправлять запросы в друзья.</p>
          {blocks.map((blocked) => (
            <div className="row spaced" key={blocked.id}>
              <div className="row">
                <span className="avatar">{initials(blocked.username)}</span>
                <strong dir="auto">{blocked.username}</strong>
              </div>
              <button type="button" className="secondary" disabled={p.friends.unblockPending(blocked.id)} onClick={() => p.friends.unblock(blocked)}>
                Разблокировать
              </button>
            </div>
          ))}
        </section>
      )}
    </>
  );
}
