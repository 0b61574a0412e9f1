import { Users } from 'lucide-react';
import { EmptyState } from '../frame/EmptyState';
import { initials } from '../frame/initials';
import type { Friend } from '../native/types';

export function presenceText(friend: Pick<Friend, 'status' | 'server_name'>): string {
  if (friend.status === 'playing') return friend.server_name ? `Играет • ${friend.server_name}` : 'Играет';
  if (friend.status === 'offline') return 'Не в сети';
  return 'В лаунчере';
}

export function FriendList({ friends }: { friends: readonly Friend[] }) {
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
              <strong>{friend.username}</strong>
              <div className="muted">
                <span className={friend.status === 'offline' ? 'dot' : 'dot online'} /> {presenceText(friend)}
              </div>
            </div>
          </div>
        </div>
      ))}
    </div>
  );
}
