import { Bell, MessageSquare, ShoppingBag, Users } from 'lucide-react';
import { formatClock } from '../state/format';
import type { NotificationPage, NotificationRecord } from '../state/notifications';
import { EmptyState } from './EmptyState';

interface NotificationPanelProps {
  notifications: readonly NotificationRecord[];
  onOpen: (page: NotificationPage) => void;
  onClear: () => void;
  onClose: () => void;
}

function FeedIcon({ page }: { page: NotificationPage }) {
  if (page === 'chat') return <MessageSquare size={15} />;
  if (page === 'store') return <ShoppingBag size={15} />;
  return <Users size={15} />;
}

export function NotificationPanel({ notifications, onOpen, onClear, onClose }: NotificationPanelProps) {
  return (
    <>
      <div className="notification-scrim" aria-hidden="true" onClick={onClose} />
      <section className="notification-panel panel" role="dialog" aria-label="Уведомления">
        <div className="row spaced">
          <h3>Уведомления</h3>
          {notifications.length > 0 && (
            <button type="button" className="text-button" onClick={onClear}>
              Очистить
            </button>
          )}
        </div>
        {notifications.length > 0 ? (
          <div className="feed">
            {notifications.map((n) => (
              <button type="button" key={n.id} className="feed-item" onClick={() => onOpen(n.page)}>
                <span className="feed-icon">
                  <FeedIcon page={n.page} />
                </span>
                <span>
                  <strong>{n.text}</strong>
                  <small>{formatClock(n.at)}</small>
                </span>
              </button>
            ))}
          </div>
        ) : (
          <EmptyState icon={Bell} title="Всё спокойно">
            Сообщения и запросы в друзья за эту сессию появятся здесь.
          </EmptyState>
        )}
        <button type="button" className="secondary" onClick={onClose}>
          Закрыть
        </button>
      </section>
    </>
  );
}
