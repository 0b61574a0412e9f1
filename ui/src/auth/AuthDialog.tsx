import { useState } from 'react';
import type { FormEvent, MutableRefObject } from 'react';
import { ArrowRight, ExternalLink, Wheat, X } from 'lucide-react';
import { useModalDialog } from '../frame/useModalDialog';
import { LauncherApi } from '../native/api';
import { errorCodeOf } from '../native/commands';
import type { User } from '../native/types';
import type { SessionMark } from '../state/session';
import { AuthModeView } from './AuthModeView';
import type { AuthMode } from './AuthModeView';
import { signInFailureText } from './failureText';
import { useInFlight } from '../state/useInFlight';

const TITLES: Record<AuthMode, string> = {
  login: 'Рады тебя видеть',
  register: 'Начнём твою историю',
  device: 'Новое устройство',
  reset: 'Восстановление пароля',
  microsoft: 'Вход через Microsoft',
};

interface AuthDialogProps {
  open: boolean;
  mode: AuthMode;
  api: boolean;
  microsoftCapable: boolean;
  error: string;
  notice: string;
  setMode: (mode: AuthMode) => void;
  setError: (text: string) => void;
  setNotice: (text: string) => void;
  /** Closes the dialog; the dialog itself clears what a close clears. */
  onClose: () => void;
  setSession: (user: User | null) => void;
  /** The signed-in account now, to show the sign-in's notice only while it still holds. */
  accountRef: MutableRefObject<string | null>;
  /** Marks a sign-in asked for: replies asked before it no longer apply. */
  beginSignIn: () => SessionMark;
  /** Whether a reply asked under the given session may still be applied. */
  stillCurrent: (asked: SessionMark) => boolean;
  refreshAll: () => Promise<void>;
  /** Stable callbacks of the sub-views (a changed one restarts the Microsoft flow). */
  onBack: () => void;
  onUser: (user: User, text: string) => void;
  onNotice: (text: string) => void;
  onError: (text: string) => void;
}

export function AuthDialog(p: AuthDialogProps) {
  const [identifier, setIdentifier] = useState('');
  const [username, setUsername] = useState('');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const inFlight = useInFlight();
  const submitting = inFlight.held('submit');
  const [subBusy, setSubBusy] = useState(false);
  const busy = submitting || subBusy;

  const close = () => {
    setPassword('');
    p.onClose();
  };
  const ref = useModalDialog(p.open, busy, close);

  // The key covers the sign-in call alone: the refresh after it may take long, and the dialog,
  // closed by then, must be usable again as soon as it is opened (after a sign-out, say).
  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const registering = p.mode === 'register';
    void inFlight.run('submit', () => signIn(registering)).then(async (user) => {
      if (!user) return;
      await p.refreshAll();
      if (p.accountRef.current === user.id) p.setNotice(registering ? 'Аккаунт создан. Проверьте письмо подтверждения.' : 'Вы вошли в аккаунт.');
    });
  };
  /** The account signed in, or null when the attempt failed (its message is in the dialog). */
  const signIn = async (registering: boolean): Promise<User | null> => {
    p.setError('');
    // The session this sign-in makes; any other sign-in, sign-out or switch meanwhile wins.
    const asked = p.beginSignIn();
    try {
      const user = registering ? await LauncherApi.register(username, email, password) : await LauncherApi.login(identifier, password);
      if (!p.stillCurrent(asked)) return null;
      p.setSession(user);
      close();
      return user;
    } catch (failure) {
      if (!p.stillCurrent(asked)) return null;
      if (errorCodeOf(failure) === 'DEVICE_NOT_TRUSTED') p.setMode('device');
      p.setError(signInFailureText(failure, registering));
      return null;
    } finally {
      setPassword('');
    }
  };

  const switchMode = () => {
    setPassword('');
    p.setError('');
    p.setMode(p.mode === 'login' ? 'register' : 'login');
  };

  const formMode = p.mode === 'login' || p.mode === 'register';
  return (
    <dialog ref={ref} className="auth-dialog" aria-label={TITLES[p.mode]}>
      <div className="section-title">
        <div className="row">
          <Wheat size={25} color="var(--brand)" />
          <h2>{TITLES[p.mode]}</h2>
        </div>
        <button type="button" className="icon-button" aria-label="Закрыть" disabled={busy} onClick={close}>
          <X size={18} />
        </button>
      </div>
      <p className="muted auth-intro">Один аккаунт для всех миров проекта.</p>
      {!p.api && <p className="muted auth-hint">Подключение к серверу аккаунтов пока не настроено.</p>}
      {p.open && p.error !== '' && (
        <p className="error" role="alert">
          {p.error}
        </p>
      )}
      {p.open && p.notice !== '' && (
        <p className="muted auth-hint" role="status">
          {p.notice}
        </p>
      )}
      {p.open && !formMode && (
        <AuthModeView mode={p.mode} onBack={p.onBack} onUser={p.onUser} onNotice={p.onNotice} onError={p.onError} onBusy={setSubBusy} />
      )}
      {formMode && (
        <>
          <form className="stack" onSubmit={submit}>
            {p.mode === 'login' ? (
              <label>
                Имя игрока или email
                <input type="text" required maxLength={254} autoComplete="username" value={identifier} onChange={(e) => setIdentifier(e.target.value)} />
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
                    value={username}
                    onChange={(e) => setUsername(e.target.value)}
                  />
                </label>
                <label>
                  Email
                  <input type="email" required maxLength={254} autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
                </label>
              </>
            )}
            <label>
              Пароль
              <input
                type="password"
                required
                minLength={p.mode === 'login' ? 1 : 12}
                maxLength={256}
                autoComplete={p.mode === 'login' ? 'current-password' : 'new-password'}
                value={password}
                onChange={(e) => setPassword(e.target.value)}
              />
            </label>
            <button type="submit" className="primary" disabled={submitting || !p.api}>
              {submitting ? 'Подключаемся…' : p.mode === 'login' ? 'Войти' : 'Создать аккаунт'}
              <ArrowRight size={16} />
            </button>
            {p.mode === 'login' && (
              <button
                type="button"
                className="text-button"
                disabled={!p.api}
                onClick={() => {
                  p.setError('');
                  p.setMode('reset');
                }}
              >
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
            disabled={!p.api || !p.microsoftCapable}
            title={p.microsoftCapable ? undefined : 'Вход через Microsoft ещё не настроен'}
            onClick={() => {
              p.setError('');
              p.setMode('microsoft');
            }}
          >
            <ExternalLink size={16} />
            Войти через Microsoft
          </button>
          <p className="auth-switch muted">
            {p.mode === 'login' ? 'Ещё нет аккаунта?' : 'Уже есть аккаунт?'}{' '}
            <button type="button" className="text-button" onClick={switchMode}>
              {p.mode === 'login' ? 'Создать' : 'Войти'}
            </button>
          </p>
        </>
      )}
    </dialog>
  );
}
