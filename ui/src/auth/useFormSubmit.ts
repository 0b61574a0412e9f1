import type { FormEvent } from 'react';
import { useInFlight } from '../state/useInFlight';
import { failureText } from './failureText';

interface SubmitHandlers {
  onError: (text: string) => void;
  onBusy?: (busy: boolean) => void;
}

// A sub-form's submit, one at a time however fast it is sent: busy while the action runs (the
// dialog is told too, so it refuses Escape), the error line cleared first and filled from a
// failure; `settle` runs however it ended.
export function useFormSubmit({ onError, onBusy }: SubmitHandlers, action: () => Promise<void>, settle?: () => void) {
  const inFlight = useInFlight();
  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    void inFlight.run('submit', async () => {
      onBusy?.(true);
      onError('');
      try {
        await action();
      } catch (failure) {
        onError(failureText(failure));
      } finally {
        settle?.();
        onBusy?.(false);
      }
    });
  };
  return { busy: inFlight.held('submit'), submit };
}
