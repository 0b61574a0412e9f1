import { ChevronDown, LogIn, ShieldCheck, Wheat } from 'lucide-react';
import type { User } from '../native/types';
import { SkinHead } from '../profile/SkinHead';
import { initials } from './initials';
import { NAV_TABS } from './navTabs';
import type { PageKey } from './navTabs';

interface SidebarProps {
  page: PageKey;
  user: User | null;
  storeEnabled: boolean;
  /** The account's skin PNG as base64, when known. */
  skin: string | null;
  onNavigate: (page: PageKey) => void;
  onAccount: () => void;
}

export function Sidebar({ page, user, storeEnabled, skin, onNavigate, onAccount }: SidebarProps) {
  return (
    <aside className="sidebar">
      <div className="brand">
        <span className="brand-mark">
          <Wheat size={25} />
        </span>
        <span className="brand-text">
          Varnolet
          <small>MINECRAFT PROJECT</small>
        </span>
      </div>
      <nav aria-label="Основная навигация">
        {NAV_TABS.map(({ key, label, icon: Icon }) => (
          <button
            type="button"
            key={key}
            className={key === page ? 'nav-item active' : 'nav-item'}
            aria-current={key === page ? 'page' : undefined}
            onClick={() => onNavigate(key)}
          >
            <Icon size={18} />
            <span>{label}</span>
            {key === 'store' && !storeEnabled && <span className="nav-soon">скоро</span>}
          </button>
        ))}
      </nav>
      <div className="sidebar-bottom">
        <div className="safe-note">
          <ShieldCheck size={16} />
          <span>
            Своя история.
            <br />
            Безопасный старт.
          </span>
        </div>
        <button type="button" className="account" aria-label={user ? 'Настройки аккаунта' : 'Войти в аккаунт'} onClick={onAccount}>
          {user && skin ? <SkinHead png={skin} className="avatar avatar-skin" /> : <span className="avatar">{user ? initials(user.username) : <LogIn size={18} />}</span>}
          <span className="account-text">
            <strong>{user ? user.username : 'Ваш аккаунт'}</strong>
            <small>{user ? (user.rank ?? '') : 'Войти в проект'}</small>
          </span>
          <ChevronDown size={14} className="account-arrow" />
        </button>
      </div>
    </aside>
  );
}
