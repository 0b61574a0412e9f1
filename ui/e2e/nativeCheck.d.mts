import type { NativeRecords } from './nativeRecords.mjs';
export type NativeRefusal = string | { code: string; message: string; recoverable: false };
export function nativeRefusal(records: NativeRecords, command: string, args: unknown): NativeRefusal | null;
export function replyFault(records: NativeRecords, command: string, args: unknown, reply: unknown): string | null;
