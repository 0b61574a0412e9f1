import { Bell, RefreshCw, ShieldAlert, WifiOff, X } from 'lucide-react';
import type { UpdateInfo } from '../native/types';
import { formatBytes, formatDateTime } from '../state/format';
import type { RemoteConfig } from '../state/view';

interface BannerStripProps {
  offlineAt: number | null;
  update: UpdateInfo | null;
  installing: boolean;
  launchActive: boolean;
  outdated: boolean;
  version: string;
  config: RemoteConfig;
  error: string;
  showError: boolean;
  onRetry: () => void;
  onInstall: () => void;
  onDismissError: () => void;
}

const MAINTENANCE_TEXT = 'Идут технические работы. Вход на серверы временно закрыт.';

export function BannerStrip(p: BannerStripProps) {
  const maintenanceMessage = typeof p.config.maintenance_message === 'string' ? p.config.maintenance_message : '';
  const announcement = typeof p.config.announcement === 'string' ? p.config.announcement : '';
  return (
    <>
      {p.offlineAt !== null && (
        <div className="remote-banner warn" role="status">
          <WifiOff size={16} />
          <span>
            {`Нет связи с сервером проекта. Показаны данные от ${formatDateTime(p.offlineAt)}. Вход в игру на серверах проекта станет доступен, когда связь восстановится.`}
          </span>
          <button type="button" className="secondary" onClick={p.onRetry}>
            Повторить
          </button>
        </div>
      )}
      {p.update && (
        <div className="remote-banner" role="status">
          <RefreshCw size={16} />
          <span>
            {`Доступна версия лаунчера ${p.update.version} (${formatBytes(p.update.size)}). Файл проверяется по подписи проекта и подписи издателя.`}
          </span>
          <button type="button" className="primary" disabled={p.installing || p.launchActive} onClick={p.onInstall}>
            {p.installing ? 'Обновляем…' : 'Обновить'}
          </button>
        </div>
      )}
      {p.outdated && (
        <div className="remote-banner danger" role="alert">
          <ShieldAlert size={16} />
          <span>
            {`Эта версия лаунчера (${p.version}) устарела. Для игры нужна версия ${String(p.config.minimum_launcher_version)} или новее.`}
          </span>
        </div>
      )}
      {p.config.maintenance === true && (
        <div className="remote-banner warn" role="status">
          <WifiOff size={16} />
          <span>{maintenanceMessage !== '' ? maintenanceMessage : MAINTENANCE_TEXT}</span>
        </div>
      )}
      {announcement !== '' && (
        <div className="remote-banner" role="status">
          <Bell size={16} />
          <span>{announcement}</span>
        </div>
      )}
      {p.showError && p.error !== '' && (
        <div className="error row spaced" role="alert">
          <span>{p.error}</span>
          <button type="button" className="icon-button" aria-label="Закрыть ошибку" onClick={p.onDismissError}>
            <X size={16} />
          </button>
        </div>
      )}
    </>
  );
}
