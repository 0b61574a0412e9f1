import { useState } from 'react';
import { KeyRound, Mail } from 'lucide-react';
import { LauncherApi } from '../native/api';
import type { SubFormProps } from './DeviceConfirmForm';
import { useFormSubmit } from './useFormSubmit';

export function PasswordResetForm({ onBack, onNotice, onError }: SubFormProps) {
  const [step, setStep] = useState<'email' | 'code'>('email');
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [password, setPassword] = useState('');
  const settle = () => setPassword('');
  const { busy, submit } = useFormSubmit<unknown>({ onError }, () =>
    step === 'email'
      ? {
          ask: () => LauncherApi.requestPasswordReset(email),
          done: () => {
            setStep('code');
            onNotice('Если такой email есть, на него отправлен код.');
          },
          settle,
        }
      : {
          ask: () => LauncherApi.resetPassword(code, password),
          done: () => {
            setCode('');
            onNotice('Пароль изменён. Все сессии завершены — войдите заново.');
            onBack();
          },
          settle,
        },
  );

  return (
    <form className="stack" onSubmit={submit}>
      {step === 'email' ? (
        <>
          <label>
            Email аккаунта
            <input type="email" required maxLength={254} autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
          </label>
          <button type="submit" className="primary" disabled={busy}>
            <Mail size={16} />
            {busy ? 'Отправляем…' : 'Отправить код'}
          </button>
        </>
      ) : (
        <>
          <label>
            Код из письма
            <input type="text" required maxLength={64} spellCheck={false} autoComplete="one-time-code" value={code} onChange={(e) => setCode(e.target.value)} />
          </label>
          <label>
            Новый пароль
            <input
              type="password"
              required
              minLength={12}
              maxLength={256}
              autoComplete="new-password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
          </label>
          <button type="submit" className="primary" disabled={busy}>
            <KeyRound size={16} />
            {busy ? 'Отправляем…' : 'Сменить пароль'}
          </button>
          <button type="button" className="text-button" onClick={() => setStep('email')}>
            Запросить код снова
          </button>
        </>
      )}
      <button type="button" className="text-button" onClick={onBack}>
        Назад ко входу
      </button>
    </form>
  );
}
