import { Bell, RefreshCw } from 'lucide-react';
import { bellLabels } from '../state/notifications';
import { tabLabel } from './navTabs';
import type { PageKey } from './navTabs';

interface TopBarProps {
  page: PageKey;
  connection: string;
  online: boolean;
  busy: boolean;
  unread: number;
  panelOpen: boolean;
  onRefresh: () => void;
  onBell: () => void;
}

export function TopBar({ page, connection, online, busy, unread, panelOpen, onRefresh, onBell }: TopBarProps) {
  const bell = bellLabels(unread);
  return (
    <header className="topbar">
      <div className="crumb">
        Проект <span className="separator">/</span> {tabLabel(page)}
      </div>
      <div className="row">
        <span className="connection">
          <span className={online ? 'dot online' : 'dot'} />
          {connection}
        </span>
        <button type="button" className={busy ? 'icon-button spinning' : 'icon-button'} title="Обновить" disabled={busy} onClick={onRefresh}>
          <RefreshCw size={16} />
        </button>
        <button type="button" className="icon-button bell" title="Уведомления" aria-label={bell.name} aria-expanded={panelOpen} onClick={onBell}>
          <Bell size={17} />
          {bell.badge !== undefined && <span className="bell-badge">{bell.badge}</span>}
        </button>
      </div>
    </header>
  );
}
