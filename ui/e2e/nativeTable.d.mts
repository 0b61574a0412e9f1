export interface NativeRow {
  name: string;
  sync: boolean;
  built: boolean;
}
export interface NotAvailableRefusal {
  code: 'NOT_AVAILABLE';
  message: string;
  recoverable: false;
}
export interface NativeTable {
  rows: NativeRow[];
  unbuilt: string[];
  refusal: NotAvailableRefusal;
}
export const DISPATCHER_PATH: string;
export function parseCommandTable(source: string): NativeRow[];
export function parseNotAvailableRefusal(source: string): NotAvailableRefusal;
export function readNativeTable(path?: string, assumeBuilt?: string): NativeTable;
