export type ValueKind = 'text' | 'optional_text' | 'flag' | 'u64' | 'u32' | 'i64' | 'optional_i64' | 'name' | 'any';
export interface RecordField {
  key: string;
  kind: ValueKind;
  /** For a name: which list of `names` it is one of. */
  names?: string;
}
export interface ArgumentRead {
  key: string;
  /** One of `records`, or a value of `kind`. */
  record?: string;
  kind?: ValueKind;
  names?: string;
}
/** `null`: the reply is always null; a list: an object of exactly those keys; `any`: relayed. */
export type ReplyShape = 'null' | 'any' | string[];
export interface CommandRecord {
  sync: boolean;
  reads: ArgumentRead[];
  /** The refusals of `refusals` this command's checks give, in the order it makes them. */
  checks: string[];
  reply?: ReplyShape;
}
export interface ActionRecord {
  payload: string | null;
  /** The payload field that must be a UUID, for the `uuid` check. */
  uuid?: string;
  checks: string[];
  reply: ReplyShape;
}
export interface NativeRecords {
  world: { downloadConcurrency: number; installedMemoryMb: number };
  refusals: Record<string, { code: string; message: string }>;
  names: Record<string, string[]>;
  records: Record<string, { unknown: 'refuse' | 'skip'; fields: RecordField[] }>;
  payloads: Record<string, RecordField[]>;
  commands: Record<string, CommandRecord>;
  actions: Record<string, ActionRecord>;
  providers: string[];
  limits: Record<string, number | string> & { telegramLinkHost: string };
}
/** One case: what the launcher answers the call — no command, a bare argument fault naming the
 * key, a refusal of `refusals`, or it passes the checks (with a reply of `reply`'s shape). */
export interface ContractCase {
  name: string;
  command: string;
  args: unknown;
  unknown?: true;
  argument?: string;
  refused?: string;
  passes?: true;
  reply?: null | { keys: string[] };
  /** What the project answers on some paths for this case (path to reply body). */
  project?: Record<string, unknown>;
  /** The launcher's reply to the page for that answer, exactly. */
  relayed?: unknown;
}
export interface Contract extends NativeRecords {
  about: string;
  cases: ContractCase[];
}
export const CONTRACT_PATH: string;
export function readContract(path?: string): Contract;
export function readNativeRecords(path?: string): NativeRecords;
export function expandArguments(value: unknown): unknown;
