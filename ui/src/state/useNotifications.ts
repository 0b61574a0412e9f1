import { useCallback, useEffect, useRef, useState } from 'react';
import { addNotification, markAllRead } from './notifications';
import type { NotificationPage, NotificationRecord } from './notifications';
import { useAccountReset } from './useAccountReset';

const NOTICE_MS = 6000;

/** The notice (toast) and the session's notifications behind the bell. */
export function useNotifications(accountId: string | null) {
  const [notice, setNotice] = useState('');
  const [notifications, setNotifications] = useState<NotificationRecord[]>([]);
  const [panelOpen, setPanelOpen] = useState(false);
  const counter = useRef(0);

  const pushNotification = useCallback((text: string, target: NotificationPage) => {
    setNotice(text);
    counter.current += 1;
    const record = { id: counter.current, text, at: Date.now(), page: target, read: false };
    setNotifications((list) => addNotification(list, record));
  }, []);

  // Another account's notifications are not this one's.
  useAccountReset(accountId, () => {
    setNotifications([]);
    setPanelOpen(false);
  });

  const toggleBell = () => {
    if (!panelOpen) setNotifications(markAllRead);
    setPanelOpen(!panelOpen);
  };

  // The notice disappears 6 s after it was set; a new text restarts the time.
  useEffect(() => {
    if (notice === '') return;
    const timer = setTimeout(() => setNotice(''), NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice]);

  // Escape closes the notification panel.
  useEffect(() => {
    if (!panelOpen) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setPanelOpen(false);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [panelOpen]);

  return {
    notice,
    setNotice,
    notifications,
    unread: notifications.filter((n) => !n.read).length,
    clear: () => setNotifications([]),
    panelOpen,
    setPanelOpen,
    toggleBell,
    pushNotification,
  };
}
