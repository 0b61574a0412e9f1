// Records the page's whole-launcher tests share: one signed-in player and the native status of an
// idle launcher whose project API answers.

export const STEVE = { id: 'a0d1e2f3-0000-4000-8000-000000000001', username: 'steve', rank: 'Фермер', balance: 100 };

export function nativeStatus(overrides: Record<string, unknown> = {}) {
  return {
    platform: 'linux',
    configured: false,
    api: true,
    capabilities: ['project_auth'],
    launch: { state: 'idle', completedBytes: 0, totalBytes: 0, bytesPerSecond: 0, etaSeconds: null, message: '', code: null, processId: null },
    physicalMemoryMb: 16384,
    downloadConcurrencyMax: 4,
    version: '0.1.1',
    ...overrides,
  };
}
