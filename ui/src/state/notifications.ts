// The session's notification list behind the bell: newest first, at most 50.

export type NotificationPage = 'chat' | 'store' | 'friends';

export interface NotificationRecord {
  id: number;
  text: string;
  at: number;
  page: NotificationPage;
  read: boolean;
}

export const NOTIFICATION_LIMIT = 50;

export function addNotification(
  list: readonly NotificationRecord[],
  record: NotificationRecord,
): NotificationRecord[] {
  return [record, ...list].slice(0, NOTIFICATION_LIMIT);
}

export function markAllRead(list: readonly NotificationRecord[]): NotificationRecord[] {
  return list.some((n) => !n.read) ? list.map((n) => (n.read ? n : { ...n, read: true })) : (list as NotificationRecord[]);
}

/** The bell's accessible name and its badge text (none without unread notifications). */
export function bellLabels(unread: number): { name: string; badge: string | undefined } {
  if (unread <= 0) return { name: 'Уведомления', badge: undefined };
  return { name: `Уведомления: ${unread} новых`, badge: unread > 9 ? '9+' : String(unread) };
}
