import { useEffect, useState } from 'react';
import type { MutableRefObject } from 'react';
import { Wheat, X } from 'lucide-react';
import { useModalDialog } from '../frame/useModalDialog';
import { LauncherApi } from '../native/api';
import { errorCodeOf } from '../native/commands';
import type { User } from '../native/types';
import type { SessionMark } from '../state/session';
import { AccountForm } from './AccountForm';
import type { AccountFields } from './AccountForm';
import { AuthModeView } from './AuthModeView';
import type { AuthMode } from './AuthModeView';
import { signInFailureText } from './failureText';
import type { FormAction } from './useFormSubmit';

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
  const [fields, setFields] = useState<AccountFields>({ identifier: '', username: '', email: '', password: '' });
  const setField = (name: keyof AccountFields, value: string) => setFields((now) => ({ ...now, [name]: value }));
  const clearPassword = () => setField('password', '');

  const close = () => {
    clearPassword();
    p.onClose();
  };
  // The dialog closes at any time, a request in flight included: the view that asked goes with
  // it, so its answer is dropped, except a sign-in's session, which is the launcher's.
  const ref = useModalDialog(p.open, false, close);

  // Another form gives the keyboard to its first field, as the dialog's opening does.
  useEffect(() => {
    const dialog = ref.current;
    if (p.open && dialog?.open) dialog.querySelector<HTMLElement>('form input')?.focus();
    // Only a change of form moves the keyboard: a render while the player types must not.
  }, [p.mode]);

  const goTo = (mode: AuthMode) => {
    // The switch line between the two forms empties the password; the other ways keep it.
    if (mode === 'login' || mode === 'register') clearPassword();
    p.setError('');
    p.setMode(mode);
  };

  const signIn = (): FormAction<User> => {
    const registering = p.mode === 'register';
    const { identifier, username, email, password } = fields;
    // The session this sign-in makes; any other sign-in, sign-out or switch meanwhile wins.
    const asked = p.beginSignIn();
    const signedIn = (user: User) => {
      if (!p.stillCurrent(asked)) return;
      p.setSession(user);
      close();
      // The submit's key covers the sign-in call alone: the refresh after it may take long, and
      // the dialog, closed by then, must be usable again as soon as it is opened (after a sign-out, say).
      void p.refreshAll().then(() => {
        if (p.accountRef.current === user.id) p.setNotice(registering ? 'Аккаунт создан. Проверьте письмо подтверждения.' : 'Вы вошли в аккаунт.');
      });
    };
    return {
      ask: () => (registering ? LauncherApi.register(username, email, password) : LauncherApi.login(identifier, password)),
      done: signedIn,
      // The launcher holds the session even when the player has gone to another form meanwhile.
      lasting: signedIn,
      failed: (failure) => {
        if (!p.stillCurrent(asked)) return;
        if (errorCodeOf(failure) === 'DEVICE_NOT_TRUSTED') p.setMode('device');
        p.setError(signInFailureText(failure, registering));
      },
      settle: clearPassword,
    };
  };

  // The dialog's own forms; the other modes are sub-views.
  const formMode = p.mode === 'login' || p.mode === 'register' ? p.mode : null;
  return (
    <dialog ref={ref} className="auth-dialog" aria-label={TITLES[p.mode]}>
      <div className="section-title">
        <div className="row">
          <Wheat size={25} color="var(--brand)" />
          <h2>{TITLES[p.mode]}</h2>
        </div>
        <button type="button" className="icon-button" aria-label="Закрыть" onClick={close}>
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
      {/* Each view is mounted only while it shows, so its answers and busy flag end with it. */}
      {p.open && formMode === null && (
        <AuthModeView mode={p.mode} onBack={p.onBack} onUser={p.onUser} onNotice={p.onNotice} onError={p.onError} />
      )}
      {p.open && formMode !== null && (
        <AccountForm
          key={formMode}
          mode={formMode}
          api={p.api}
          microsoftCapable={p.microsoftCapable}
          fields={fields}
          onField={setField}
          onMode={goTo}
          onError={p.setError}
          signIn={signIn}
        />
      )}
    </dialog>
  );
}
