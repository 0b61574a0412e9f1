import { MessageSquare, Users, X } from 'lucide-react';
import { EmptyState } from '../frame/EmptyState';
import { initials } from '../frame/initials';
import type { Friend } from '../native/types';

export function presenceText(friend: Pick<Friend, 'status' | 'server_name'>): string {
  if (friend.status === 'playing') return friend.server_name ? `Играет • ${friend.server_name}` : 'Играет';
  if (friend.status === 'offline') return 'Не в сети';
  return 'В лаунчере';
}

interface FriendListProps {
  friends: readonly Friend[];
  /** On the friends page only: writing to a friend (during a send, the chat opens it once the send ends) and removing one. */
  actions?: { onMessage: (friend: Friend) => void; onRemove: (friend: Friend) => void };
}

export function FriendList({ friends, actions }: FriendListProps) {
  if (friends.length === 0) {
    return (
      <EmptyState icon={Users} title="Вместе веселее">
        Добавьте друзей, чтобы видеть их активность и общаться.
      </EmptyState>
    );
  }
  return (
    <div className="friend-list">
      {friends.map((friend) => (
        <div key={friend.id} className="row spaced friend">
          <div className="row">
            <span className="avatar">{initials(friend.username)}</span>
            <div>
              <strong dir="auto">{friend.username}</strong>
              <div className="muted">
                <span className={friend.status === 'offline' ? 'dot' : 'dot online'} /> {presenceText(friend)}
              </div>
            </div>
          </div>
          {actions && (
            <div className="row">
              <button type="button" className="icon-button" aria-label={`Написать ${friend.username}`} onClick={() => actions.onMessage(friend)}>
                <MessageSquare size={16} />
              </button>
              <button type="button" className="icon-button" aria-label={`Удалить ${friend.username} из друзей`} onClick={() => actions.onRemove(friend)}>
                <X size={15} />
              </button>
            </div>
          )}
        </div>
      ))}
    </div>
  );
}
