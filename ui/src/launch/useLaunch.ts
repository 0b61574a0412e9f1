import { useCallback, useEffect, useRef, useState } from 'react';
import type { MutableRefObject } from 'react';
import { LauncherApi } from '../native/api';
import type { CrashPreview, NativeStatus, UpdateInfo } from '../native/types';
import { useAccountReset } from '../state/useAccountReset';
import { messageOf } from '../state/failure';
import { INITIAL_STATUS } from '../state/initialStatus';
import type { Preferences } from '../state/preferences';
import { isLaunchActive } from './launchStates';

/**
 * The native status, merged at each refresh, with the launch state that every state event
 * replaces. `whenStateLeaves` resolves once the launch state is no longer the given one: a stop
 * or a cancel is answered at once, and what it did shows only in a later state.
 */
export function useNativeStatus(setError: (text: string) => void) {
  const [status, setStatus] = useState<NativeStatus>(INITIAL_STATUS);
  const launchState = useRef(INITIAL_STATUS.launch.state);
  const waiting = useRef(new Set<() => void>());
  const noteState = useCallback((state: string | undefined) => {
    if (state === undefined || state === launchState.current) return;
    launchState.current = state;
    for (const wake of [...waiting.current]) wake();
  }, []);
  const mergeStatus = useCallback(
    (reply: NativeStatus) => {
      setStatus((previous) => ({ ...previous, ...reply }));
      noteState(reply.launch?.state);
    },
    [noteState],
  );
  const whenStateLeaves = useCallback(
    (state: string) =>
      new Promise<void>((resolve) => {
        const wake = () => {
          if (launchState.current === state) return;
          waiting.current.delete(wake);
          resolve();
        };
        waiting.current.add(wake);
        wake();
      }),
    [],
  );

  // The launch state for the page's whole life.
  useEffect(() => {
    let current = true;
    let remove: (() => void) | undefined;
    LauncherApi.events((snapshot) => {
      if (!current) return;
      setStatus((previous) => ({ ...previous, launch: snapshot }));
      noteState(snapshot.state);
    })
      .then((removeListener) => {
        if (current) remove = removeListener;
        else removeListener();
      })
      .catch(() => {
        if (current) setError('Не удалось получить состояние игрового процесса.');
      });
    return () => {
      current = false;
      remove?.();
    };
  }, [setError, noteState]);

  return { status, mergeStatus, whenStateLeaves };
}

interface LaunchInputs {
  status: NativeStatus;
  accountId: string | null;
  accountRef: MutableRefObject<string | null>;
  channel: Preferences['channel'];
  setError: (text: string) => void;
}

/** What the launch state leads to: the crash report once per id, and the update offer. */
export function useLaunch({ status, accountId, accountRef, channel, setError }: LaunchInputs) {
  const [crashReport, setCrashReport] = useState<CrashPreview | null>(null);
  const lastCrashId = useRef('');
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const api = status.api === true;
  const launch = status.launch;

  // Another account's crash report is not this one's.
  useAccountReset(accountId, () => {
    setCrashReport(null);
    lastCrashId.current = '';
  });

  // Update offer for the chosen channel.
  useEffect(() => {
    if (!api || !LauncherApi.present()) return;
    let current = true;
    LauncherApi.checkUpdate(channel).then(
      (offer) => {
        if (current) setUpdate(offer ?? null);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [api, channel]);

  // A crashed game: its report is shown once per id for the signed-in account.
  useEffect(() => {
    if (launch.state !== 'crashed' || !accountId || !LauncherApi.present()) return;
    let current = true;
    LauncherApi.crashPreview().then(
      (preview) => {
        if (!current || accountId !== accountRef.current || !preview || preview.id === lastCrashId.current) return;
        lastCrashId.current = preview.id;
        setCrashReport(preview);
      },
      (failure: unknown) => {
        if (current && accountId === accountRef.current) setError(messageOf(failure, 'Диагностика недоступна.'));
      },
    );
    return () => {
      current = false;
    };
  }, [launch.state, accountId, accountRef, setError]);

  return {
    api,
    launch,
    launchActive: isLaunchActive(launch.state),
    crashReport,
    closeCrashReport: () => setCrashReport(null),
    update,
  };
}
