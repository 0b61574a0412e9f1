import { ArrowRight, ExternalLink } from 'lucide-react';
import type { User } from '../native/types';
import type { AuthMode } from './AuthModeView';
import { useFormSubmit } from './useFormSubmit';
import type { FormAction } from './useFormSubmit';

/** What the sign-in and registration forms keep between them (the dialog holds it). */
export interface AccountFields {
  identifier: string;
  username: string;
  email: string;
  password: string;
}

interface AccountFormProps {
  mode: 'login' | 'register';
  api: boolean;
  microsoftCapable: boolean;
  fields: AccountFields;
  onField: (name: keyof AccountFields, value: string) => void;
  /** Puts another view in this one's place. */
  onMode: (mode: AuthMode) => void;
  onError: (text: string) => void;
  /** The sign-in or registration one press sends. */
  signIn: () => FormAction<User>;
}

/** The dialog's own two forms, sign-in and registration; the dialog shows one at a time. */
export function AccountForm({ mode, api, microsoftCapable, fields, onField, onMode, onError, signIn }: AccountFormProps) {
  const { busy, submit } = useFormSubmit({ onError }, signIn);
  const login = mode === 'login';
  return (
    <>
      <form className="stack" onSubmit={submit}>
        {login ? (
          <label>
            Имя игрока или email
            <input type="text" required maxLength={254} autoComplete="username" value={fields.identifier} onChange={(e) => onField('identifier', e.target.value)} />
          </label>
        ) : (
          <>
            <label>
              Имя игрока
              <input
                type="text"
                required
                pattern="[A-Za-z0-9_]{3,16}"
                maxLength={16}
                autoComplete="username"
                value={fields.username}
                onChange={(e) => onField('username', e.target.value)}
              />
            </label>
            <label>
              Email
              <input type="email" required maxLength={254} autoComplete="email" value={fields.email} onChange={(e) => onField('email', e.target.value)} />
            </label>
          </>
        )}
        <label>
          Пароль
          <input
            type="password"
            required
            minLength={login ? 1 : 12}
            maxLength={256}
            autoComplete={login ? 'current-password' : 'new-password'}
            value={fields.password}
            onChange={(e) => onField('password', e.target.value)}
          />
        </label>
        <button type="submit" className="primary" disabled={busy || !api}>
          {busy ? 'Подключаемся…' : login ? 'Войти' : 'Создать аккаунт'}
          <ArrowRight size={16} />
        </button>
        {login && (
          <button type="button" className="text-button" disabled={!api} onClick={() => onMode('reset')}>
            Забыли пароль?
          </button>
        )}
      </form>
      <div className="auth-divider">
        <span>или</span>
      </div>
      <button
        type="button"
        className="secondary full"
        disabled={!api || !microsoftCapable}
        title={microsoftCapable ? undefined : 'Вход через Microsoft ещё не настроен'}
        onClick={() => onMode('microsoft')}
      >
        <ExternalLink size={16} />
        Войти через Microsoft
      </button>
      <p className="auth-switch muted">
        {login ? 'Ещё нет аккаунта?' : 'Уже есть аккаунт?'}{' '}
        <button type="button" className="text-button" onClick={() => onMode(login ? 'register' : 'login')}>
          {login ? 'Создать' : 'Войти'}
        </button>
      </p>
    </>
  );
}
