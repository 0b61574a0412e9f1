import { useEffect, useState } from 'react';
import { WifiOff } from 'lucide-react';
import { LauncherApi } from './native/api';
import type { NativeStatus } from './native/types';
import { INITIAL_STATUS } from './state/initialStatus';
import { WindowTitleBar } from './frame/WindowTitleBar';

const STATUS_FAILED_TEXT = 'Не удалось обновить данные.';
const LISTENER_FAILED_TEXT = 'Не удалось получить состояние игрового процесса.';

function yesNo(value: boolean | undefined): string {
  return value === true ? 'да' : 'нет';
}

export function LauncherApp() {
  const present = LauncherApi.present();
  const [status, setStatus] = useState<NativeStatus>(INITIAL_STATUS);
  const [error, setError] = useState('');

  useEffect(() => {
    if (!LauncherApi.present()) return;
    // Replies after cleanup are dropped; a listener registered after cleanup is removed at once.
    let current = true;
    let removeListener: (() => void) | undefined;

    LauncherApi.status()
      .then((reply) => {
        if (current) setStatus((previous) => ({ ...previous, ...reply }));
      })
      .catch((failure: unknown) => {
        if (current) setError(failure instanceof Error ? failure.message : STATUS_FAILED_TEXT);
      });

    LauncherApi.events((snapshot) => {
      if (current) setStatus((previous) => ({ ...previous, launch: snapshot }));
    })
      .then((remove) => {
        if (current) removeListener = remove;
        else remove();
      })
      .catch(() => {
        if (current) setError(LISTENER_FAILED_TEXT);
      });

    return () => {
      current = false;
      removeListener?.();
    };
  }, []);

  const connection = status.api === true ? 'Подключено' : 'Ожидает подключения';

  return (
    <div className="launcher">
      <WindowTitleBar present={present} version={status.version ?? ''} onError={setError} />
      <main className="content">
        <h1>Varnolet</h1>
        <p className="connection">{connection}</p>
        {error !== '' && (
          <p className="error-line" role="alert">
            {error}
          </p>
        )}
        <dl className="status-list">
          <dt>Платформа</dt>
          <dd>{status.platform}</dd>
          <dt>Версия</dt>
          <dd>{status.version ?? '—'}</dd>
          <dt>Сервер проекта</dt>
          <dd>{yesNo(status.api)}</dd>
          <dt>Сборки настроены</dt>
          <dd>{yesNo(status.configured)}</dd>
          <dt>Возможности</dt>
          <dd>{status.capabilities.length > 0 ? status.capabilities.join(', ') : '—'}</dd>
          <dt>Состояние</dt>
          <dd>
            {status.launch.state}
            {status.launch.message !== '' && ` — ${status.launch.message}`}
          </dd>
        </dl>
      </main>
      {!present && (
        <p className="preview-note">
          <WifiOff size={14} /> Просмотр интерфейса • подключение доступно в приложении
        </p>
      )}
    </div>
  );
}
