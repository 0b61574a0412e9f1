import { useState } from 'react';
import type { FormEvent } from 'react';
import { FileText, Send, ShieldCheck, X } from 'lucide-react';
import { useModalDialog } from '../frame/useModalDialog';
import { useInFlight } from '../state/useInFlight';
import type { CrashPreview } from '../native/types';
import { CRASH_SEND_FAILED_TEXT, crashFacts } from './crashFacts';

interface CrashReportDialogProps {
  report: CrashPreview;
  onClose: () => void;
  onSend: (reportId: string, consent: boolean) => Promise<void>;
}

/** The crash report as it would be sent; consent only after the player has opened it once. */
export function CrashReportDialog({ report, onClose, onSend }: CrashReportDialogProps) {
  const [consent, setConsent] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const [viewed, setViewed] = useState(false);
  const [error, setError] = useState('');
  const inFlight = useInFlight();
  const sending = inFlight.held('send');
  const ref = useModalDialog(true, sending, onClose);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!consent || !viewed) return;
    void inFlight.run('send', async () => {
      setError('');
      try {
        await onSend(report.id, consent);
        onClose();
      } catch (failure) {
        setError(failure instanceof Error && failure.message !== '' ? failure.message : CRASH_SEND_FAILED_TEXT);
      }
    });
  };

  return (
    <dialog ref={ref} className="crash-dialog" aria-labelledby="crash-title">
      <form onSubmit={submit}>
        <div className="section-title">
          <h2 id="crash-title">Игра неожиданно завершилась</h2>
          <button type="button" className="icon-button" aria-label="Закрыть отчёт" disabled={sending} onClick={onClose}>
            <X size={18} />
          </button>
        </div>
        <p className="muted">Попробуйте запустить игру ещё раз. Если ошибка повторится, отправьте диагностику команде проекта.</p>
        <p className="muted">{crashFacts(report.exitCode, report.createdAt)}</p>
        <button
          type="button"
          className="secondary"
          aria-expanded={expanded}
          onClick={() => {
            setExpanded(!expanded);
            setViewed(true);
          }}
        >
          <FileText size={16} />
          {expanded ? 'Скрыть диагностику' : 'Посмотреть диагностику'}
        </button>
        {expanded && (
          <pre className="crash-output" tabIndex={0} aria-label="Содержимое отправляемого отчёта">
            {report.report}
          </pre>
        )}
        <p className="muted row">
          <ShieldCheck size={16} />
          Известные секреты и чувствительные строки отфильтрованы. Перед отправкой проверьте содержимое: сообщения сторонних модов могут содержать личные сведения.
        </p>
        <label className="crash-consent">
          <input type="checkbox" checked={consent} disabled={sending || !viewed} onChange={(event) => setConsent(event.target.checked)} />
          Я согласен отправить показанный отчёт команде проекта для разбора ошибки.
        </label>
        {error !== '' && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        <div className="row action-buttons">
          <button type="submit" className="primary" disabled={!consent || !viewed || sending}>
            <Send size={16} />
            {sending ? 'Отправляем…' : 'Отправить отчёт'}
          </button>
          <button type="button" className="secondary" disabled={sending} onClick={onClose}>
            Закрыть без отправки
          </button>
        </div>
      </form>
    </dialog>
  );
}
