import { House, Layers, MessageSquare, Newspaper, Settings, ShoppingBag, Users } from 'lucide-react';
import type { LucideIcon } from 'lucide-react';

export type PageKey = 'home' | 'servers' | 'friends' | 'chat' | 'store' | 'news' | 'settings';

export interface NavTab {
  key: PageKey;
  label: string;
  icon: LucideIcon;
}

export const NAV_TABS: readonly NavTab[] = [
  { key: 'home', label: 'Главная', icon: House },
  { key: 'servers', label: 'Серверы', icon: Layers },
  { key: 'friends', label: 'Друзья', icon: Users },
  { key: 'chat', label: 'Чат', icon: MessageSquare },
  { key: 'store', label: 'Магазин', icon: ShoppingBag },
  { key: 'news', label: 'Новости', icon: Newspaper },
  { key: 'settings', label: 'Настройки', icon: Settings },
];

export function tabLabel(key: PageKey): string {
  return NAV_TABS.find((tab) => tab.key === key)?.label ?? '';
}
