import { useEffect, useState } from 'react';
import { Check, Copy, ExternalLink } from 'lucide-react';
import { LauncherApi } from '../native/api';
import type { MicrosoftBegin, MicrosoftLinkResult, User } from '../native/types';
import { failureText } from './failureText';

// Shared by every instance for the page's life: a new flow starts only after the previous
// view's cancellation has reached the native side, or that cancellation would end it.
let pendingCancellation: Promise<unknown> = Promise.resolve();

export function microsoftNotice(result: Pick<MicrosoftLinkResult, 'linked' | 'premiumName' | 'premiumNameConflict'>): string {
  if (!result.linked) return 'Вы вошли через Microsoft.';
  if (result.premiumNameConflict) {
    return `Microsoft привязан. Лицензионный ник ${result.premiumName ?? ''} занят другим игроком проекта — ваш ник в проекте не меняется.`;
  }
  return 'Аккаунт Microsoft привязан.';
}

interface MicrosoftSignInProps {
  onBack: () => void;
  onUser: (user: User, text: string) => void;
  onError: (text: string) => void;
}

export function MicrosoftSignIn({ onBack, onUser, onError }: MicrosoftSignInProps) {
  const [record, setRecord] = useState<MicrosoftBegin | null>(null);
  const [waiting, setWaiting] = useState(false);
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    let shown = true;
    void (async () => {
      await pendingCancellation;
      if (!shown) return;
      try {
        const begin = await LauncherApi.microsoftBegin();
        if (!shown) return;
        setRecord(begin);
        setWaiting(true);
        const result = await LauncherApi.microsoftComplete();
        if (!shown) return;
        onUser(result.user, microsoftNotice(result));
      } catch (failure) {
        if (!shown) return;
        onError(failureText(failure));
        setWaiting(false);
      }
    })();
    return () => {
      shown = false;
      pendingCancellation = LauncherApi.microsoftCancel().catch(() => undefined);
    };
  }, [onUser, onError]);

  const copy = () => {
    const clipboard = globalThis.navigator?.clipboard;
    if (!record || !clipboard) return;
    clipboard.writeText(record.userCode).then(
      () => setCopied(true),
      () => setCopied(false),
    );
  };

  return (
    <div className="stack">
      <p className="muted">Вход выполняется на официальном сайте Microsoft. Пароль Microsoft лаунчер не видит и не хранит.</p>
      {record ? (
        <>
          <div className="device-code" aria-live="polite">
            <div>
              <small className="muted">Код для сайта Microsoft</small>
              <strong>{record.userCode}</strong>
            </div>
            <button type="button" className="icon-button" aria-label="Скопировать код" onClick={copy}>
              {copied ? <Check size={16} /> : <Copy size={16} />}
            </button>
          </div>
          <p className="muted row">
            <ExternalLink size={15} />
            {`Страница ${record.verificationUri} открыта в браузере. Введите код и подтвердите вход.`}
          </p>
          {waiting && <p className="muted">Ждём подтверждения в браузере…</p>}
        </>
      ) : (
        <p className="muted">Получаем код у Microsoft…</p>
      )}
      <button type="button" className="text-button" onClick={onBack}>
        Отмена
      </button>
    </div>
  );
}
