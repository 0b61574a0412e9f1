import { useEffect, useLayoutEffect, useState } from 'react';
import { LauncherApi } from '../native/api';
import type { NativeStatus } from '../native/types';
import { applyPreferences, clampMemory, loadPreferences, resolveSeason } from './preferences';
import type { Preferences } from './preferences';

/** The preference record, applied and stored at every change, and what follows from it natively. */
export function usePreferences(status: NativeStatus) {
  const [prefs, setPrefs] = useState<Preferences>(() => loadPreferences());

  // Before the frame is painted, so a change never shows one frame in the old theme.
  useLayoutEffect(() => {
    applyPreferences(prefs);
  }, [prefs]);

  // Download settings follow the preferences, within what the native side allows.
  const concurrencyMax = status.downloadConcurrencyMax ?? 0;
  useEffect(() => {
    if (!LauncherApi.present() || !concurrencyMax) return;
    LauncherApi.setDownloads(Math.min(prefs.downloadConcurrency, concurrencyMax), prefs.downloadLimitKib).catch(() => undefined);
  }, [prefs.downloadConcurrency, prefs.downloadLimitKib, concurrencyMax]);

  // Memory clamp: the stored value never asks for more than the machine can spare.
  const physicalMemoryMb = status.physicalMemoryMb ?? 0;
  useEffect(() => {
    if (!physicalMemoryMb) return;
    setPrefs((p) => {
      const memoryMb = clampMemory(p.memoryMb, physicalMemoryMb);
      return memoryMb === p.memoryMb ? p : { ...p, memoryMb };
    });
  }, [physicalMemoryMb]);

  return { prefs, setPrefs, season: resolveSeason(prefs.season) };
}
