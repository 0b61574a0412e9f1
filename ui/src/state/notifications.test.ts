import { describe, expect, it } from 'vitest';
import { addNotification, bellLabels, markAllRead } from './notifications';
import type { NotificationRecord } from './notifications';

const record = (id: number, read = false): NotificationRecord => ({ id, text: `n${id}`, at: id, page: 'friends', read });

describe('notifications', () => {
  it('keeps the newest 50, newest first', () => {
    let list: NotificationRecord[] = [];
    for (let id = 1; id <= 51; id += 1) list = addNotification(list, record(id));
    expect(list).toHaveLength(50);
    expect(list[0]?.id).toBe(51);
    expect(list.at(-1)?.id).toBe(2);
  });

  it('marks every record read', () => {
    expect(markAllRead([record(1), record(2, true)]).every((n) => n.read)).toBe(true);
  });

  it.each([
    [0, 'Уведомления', undefined],
    [3, 'Уведомления: 3 новых', '3'],
    [9, 'Уведомления: 9 новых', '9'],
    [12, 'Уведомления: 12 новых', '9+'],
  ])('%i unread: name %s, badge %s', (unread, name, badge) => {
    expect(bellLabels(unread)).toEqual({ name, badge });
  });
});
