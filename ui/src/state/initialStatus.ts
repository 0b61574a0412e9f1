import type { NativeStatus } from '../native/types';

/** What the page shows before the launcher has answered, and in a plain browser. */
export const INITIAL_STATUS: NativeStatus = {
  platform: 'browser',
  configured: false,
  capabilities: [],
  launch: { state: 'idle', completedBytes: 0, totalBytes: 0, message: '' },
};
