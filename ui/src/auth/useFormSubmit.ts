import { useEffect, useRef } from 'react';
import type { FormEvent } from 'react';
import { useInFlight } from '../state/useInFlight';
import { failureText } from './failureText';

export interface ViewHandlers {
  onError: (text: string) => void;
}

/** What one press of a view's submit does, made when the press is taken. */
export interface FormAction<T> {
  /** The native call. */
  ask: () => Promise<T>;
  /** Applies its answer. */
  done: (reply: T) => void;
  /**
   * What of a success still holds once the view that asked has gone: a sign-in's session is the
   * launcher's, not the form's, so the page must show it wherever the player went meanwhile.
   */
  lasting?: (reply: T) => void;
  /** Shows its failure; by default its message goes to the error line. */
  failed?: (failure: unknown) => void;
  /** Runs however it ended, also when the view was left before the answer. */
  settle?: () => void;
}

/**
 * The submit of one of the dialog's views (a form of the dialog, a sub-view): one at a time
 * however fast it is sent, the error line cleared first. Its busy flag and its answer belong to
 * the view that asked, and the flag lasts at most the command's time limit; the dialog closes
 * whatever the view is doing. An answer that comes after the view was replaced (another form,
 * a close) is dropped, as the view now shown did not ask for it. Each view is its own mounted
 * component, so being on screen is being mounted.
 */
export function useFormSubmit<T>({ onError }: ViewHandlers, press: () => FormAction<T>) {
  const inFlight = useInFlight();
  const busy = inFlight.held('submit');
  const shown = useRef(false);
  // The press in flight, so leaving the view settles it at once.
  const pending = useRef<FormAction<T> | null>(null);

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
      const left = pending.current;
      pending.current = null;
      left?.settle?.();
    };
  }, []);

  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    void inFlight.run('submit', async () => {
      const action = press();
      pending.current = action;
      onError('');
      let ended: (() => void) | undefined;
      let outlived: (() => void) | undefined;
      try {
        const reply = await action.ask();
        ended = () => action.done(reply);
        if (action.lasting) outlived = () => action.lasting?.(reply);
      } catch (failure) {
        ended = () => (action.failed ? action.failed(failure) : onError(failureText(failure)));
      }
      // A later press (after the time limit) or the view's leaving owns the settle now.
      if (!shown.current || pending.current !== action) {
        outlived?.();
        return;
      }
      pending.current = null;
      ended();
      action.settle?.();
    });
  };
  return { busy, submit };
}
