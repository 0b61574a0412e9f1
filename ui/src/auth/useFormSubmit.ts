import { useState } from 'react';
import type { FormEvent } from 'react';
import { failureText } from './failureText';

interface SubmitHandlers {
  onError: (text: string) => void;
  onBusy?: (busy: boolean) => void;
}

// A sub-form's submit: busy while the action runs (the dialog is told too, so it refuses Escape),
// the error line cleared first and filled from a failure; `settle` runs however it ended.
export function useFormSubmit({ onError, onBusy }: SubmitHandlers, action: () => Promise<void>, settle?: () => void) {
  const [busy, setBusy] = useState(false);
  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    setBusy(true);
    onBusy?.(true);
    onError('');
    try {
      await action();
    } catch (failure) {
      onError(failureText(failure));
    } finally {
      settle?.();
      setBusy(false);
      onBusy?.(false);
    }
  };
  return { busy, submit };
}
