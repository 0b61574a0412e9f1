export interface ArgumentField {
  key: string;
  optional: boolean;
  kind: string;
  names?: string[];
}
export interface ArgumentRead {
  key: string;
  record?: { name: string; unknown: 'refuse' | 'skip'; fields: ArgumentField[] };
  names?: string[];
  kind?: string;
}
export interface ActionRecord {
  record: string | null;
  uuid: string[];
  empty: boolean;
  refusals: Record<string, string>;
  replyKeys?: string[];
}
export interface NativeRecords {
  commands: Record<string, { sync: boolean; reads: ArgumentRead[] }>;
  payloads: Record<string, { key: string; kind: string }[]>;
  actions: Record<string, ActionRecord>;
  providers: string[];
  uuidRefusal: { code: string; message: string };
  payloadRefusal: { code: string; message: string };
  crashRefusals: Record<string, string>;
  constants: { maxSafeInteger: number; chatBodyMaxCharacters: number; reportReasonMaxBytes: number };
}
export const LAUNCHER_DIR: string;
export const DISPATCHER_PATH: string;
export function parseCommandTable(source: string): { name: string; sync: boolean; readers: string[] }[];
export function parseArgumentReaders(source: string, header: string): Record<string, ArgumentRead>;
export function parsePayloadRecords(source: string): Record<string, { key: string; kind: string }[]>;
export function parseActions(source: string, records: Record<string, unknown>): Record<string, ActionRecord>;
export function readNativeRecords(dir?: string): NativeRecords;
