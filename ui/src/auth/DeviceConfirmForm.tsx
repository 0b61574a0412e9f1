import { useState } from 'react';
import { ArrowRight, ShieldCheck } from 'lucide-react';
import { LauncherApi } from '../native/api';
import { useFormSubmit } from './useFormSubmit';

export interface SubFormProps {
  onBack: () => void;
  onNotice: (text: string) => void;
  onError: (text: string) => void;
}

export function DeviceConfirmForm({ onBack, onNotice, onError }: SubFormProps) {
  const [code, setCode] = useState('');
  const { busy, submit } = useFormSubmit({ onError }, () => ({
    ask: () => LauncherApi.verifyCode('device', code),
    done: () => {
      setCode('');
      onNotice('Устройство подтверждено. Войдите ещё раз.');
      onBack();
    },
  }));

  return (
    <form className="stack" onSubmit={submit}>
      <p className="muted row">
        <ShieldCheck size={16} />
        Это устройство входит впервые. Мы отправили код на email аккаунта.
      </p>
      <label>
        Код из письма
        <input
          type="text"
          required
          maxLength={64}
          spellCheck={false}
          placeholder="43 символа"
          autoComplete="one-time-code"
          value={code}
          onChange={(e) => setCode(e.target.value)}
        />
      </label>
      <button type="submit" className="primary" disabled={busy}>
        {busy ? 'Проверяем…' : 'Подтвердить устройство'}
        <ArrowRight size={16} />
      </button>
      <button type="button" className="text-button" onClick={onBack}>
        Назад ко входу
      </button>
    </form>
  );
}
