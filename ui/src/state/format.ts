// Page-wide formatting of sizes, times and versions, all in the "ru-RU" conventions.

const GIB = 1024 ** 3;
const MIB = 1024 ** 2;

export function formatBytes(bytes: number): string {
  return bytes >= GIB ? `${(bytes / GIB).toFixed(1)} ГБ` : `${(bytes / MIB).toFixed(1)} МБ`;
}

// Made at first use, once each: in the window's engine the two cost ~10 ms to make, which at
// load time came before the first frame, and that frame shows no date.
let dateTime: Intl.DateTimeFormat | undefined;
let clock: Intl.DateTimeFormat | undefined;

export function formatDateTime(value: unknown): string {
  if (typeof value !== 'string' && typeof value !== 'number') return '—';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return '—';
  dateTime ??= new Intl.DateTimeFormat('ru-RU', { dateStyle: 'medium', timeStyle: 'short' });
  return dateTime.format(date);
}

/** Hours and minutes, two digits each, for the notification feed. */
export function formatClock(at: number): string {
  clock ??= new Intl.DateTimeFormat('ru-RU', { hour: '2-digit', minute: '2-digit' });
  return clock.format(new Date(at));
}

const VERSION = /^(\d{1,6})\.(\d{1,6})\.(\d{1,6})$/;

/** True only when both texts are three-part versions and `version` is the lower one. */
export function isOlderVersion(version: unknown, minimum: unknown): boolean {
  const a = VERSION.exec(typeof version === 'string' ? version : '');
  const b = VERSION.exec(typeof minimum === 'string' ? minimum : '');
  if (!a || !b) return false;
  for (let i = 1; i <= 3; i += 1) {
    const x = Number(a[i]);
    const y = Number(b[i]);
    if (x !== y) return x < y;
  }
  return false;
}
