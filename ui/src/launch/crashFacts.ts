/** The dialog's line of facts: the exit code (0 included; only a missing one reads "не получен") and the time. */
export function crashFacts(exitCode: number | null, createdAtSeconds: number): string {
  const code = exitCode === null ? 'не получен' : String(exitCode);
  return `Код завершения: ${code} · ${new Date(createdAtSeconds * 1000).toLocaleString('ru-RU')}`;
}

export const CRASH_SEND_FAILED_TEXT = 'Не удалось отправить отчёт. Можно повторить попытку.';
