import type { User } from '../native/types';
import { DeviceConfirmForm } from './DeviceConfirmForm';
import { MicrosoftSignIn } from './MicrosoftSignIn';
import { PasswordResetForm } from './PasswordResetForm';

export type AuthMode = 'login' | 'register' | 'device' | 'reset' | 'microsoft';

interface AuthModeViewProps {
  mode: AuthMode;
  onBack: () => void;
  onUser: (user: User, text: string) => void;
  onNotice: (text: string) => void;
  onError: (text: string) => void;
}

export function AuthModeView({ mode, onBack, onUser, onNotice, onError }: AuthModeViewProps) {
  if (mode === 'device') return <DeviceConfirmForm onBack={onBack} onNotice={onNotice} onError={onError} />;
  if (mode === 'reset') return <PasswordResetForm onBack={onBack} onNotice={onNotice} onError={onError} />;
  return <MicrosoftSignIn onBack={onBack} onUser={onUser} onError={onError} />;
}
