import { useState } from 'react';
import type { FormEvent } from 'react';
import { Flag, ShieldAlert, X } from 'lucide-react';
import { useModalDialog } from '../frame/useModalDialog';
import { useInFlight } from '../state/useInFlight';
import { REASON_MAX_BYTES, SAFETY_FAILED_TEXT, reasonBytes, reasonValid, safetyExplanation, safetyTitle } from './safety';
import type { SafetyAction } from './safety';

interface SafetyDialogProps {
  action: SafetyAction;
  onClose: () => void;
  onConfirm: (action: SafetyAction, reason: string) => Promise<void>;
}

/** Asks before a report, a block, an unfriending or a device revocation; only a report takes a reason. */
export function SafetyDialog({ action, onClose, onConfirm }: SafetyDialogProps) {
  const [reason, setReason] = useState('');
  const inFlight = useInFlight();
  const busy = inFlight.held('confirm');
  const [error, setError] = useState('');
  const ref = useModalDialog(true, busy, onClose);
  const report = action.kind === 'report';
  const title = safetyTitle(action);
  const Icon = report ? Flag : ShieldAlert;

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (report && !reasonValid(reason)) return;
    void inFlight.run('confirm', async () => {
      setError('');
      try {
        await onConfirm(action, reason.trim());
        onClose();
      } catch (failure) {
        setError(failure instanceof Error && failure.message !== '' ? failure.message : SAFETY_FAILED_TEXT);
      }
    });
  };

  return (
    <dialog ref={ref} className="safety-dialog" aria-labelledby="safety-title">
      <form className="stack" onSubmit={submit}>
        <div className="section-title">
          <h2 id="safety-title" className="row">
            <Icon size={18} />
            {title}
          </h2>
          <button type="button" className="icon-button" aria-label="Закрыть" disabled={busy} onClick={onClose}>
            <X size={18} />
          </button>
        </div>
        <p className="muted">{safetyExplanation(action)}</p>
        {report && (
          <label>
            Причина
            <textarea rows={4} maxLength={500} minLength={3} required disabled={busy} value={reason} onChange={(event) => setReason(event.target.value)} />
            <span className="muted">До 500 байт. Опишите нарушение без паролей и личных данных.</span>
            <span className={reasonBytes(reason) > REASON_MAX_BYTES ? 'error reason-count' : 'muted reason-count'} aria-live="polite">
              {reasonBytes(reason)} / {REASON_MAX_BYTES} байт
            </span>
          </label>
        )}
        {error !== '' && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        {report ? (
          <button type="submit" className="primary" disabled={busy || !reasonValid(reason)}>
            {busy ? 'Отправляем…' : 'Отправить жалобу'}
          </button>
        ) : (
          <button type="submit" className="danger" disabled={busy}>
            {busy ? 'Отправляем…' : title}
          </button>
        )}
      </form>
    </dialog>
  );
}
