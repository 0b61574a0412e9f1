import { describe, expect, it } from 'vitest';
import { crashFacts } from './crashFacts';

describe('crashFacts', () => {
  const when = new Date(1767225600 * 1000).toLocaleString('ru-RU');
  it.each([
    [0, `Код завершения: 0 · ${when}`],
    [-1073741819, `Код завершения: -1073741819 · ${when}`],
    [null, `Код завершения: не получен · ${when}`],
  ])('exit code %s', (code, text) => {
    expect(crashFacts(code, 1767225600)).toBe(text);
  });
});
