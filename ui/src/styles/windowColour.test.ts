import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const read = (path: string) => readFileSync(new URL(path, import.meta.url), 'utf8');

// The window paints its own background until the page has drawn; in the default theme the two
// must be one colour, or every start flashes.
describe('the window background', () => {
  it('is the default theme\'s page background', () => {
    const sheet = read('./app.css');
    const block = /:root,\s*\[data-theme='varn-dark'\]\s*\{([^}]*)\}/.exec(sheet)?.[1] ?? '';
    const page = /--bg:\s*#([0-9a-f]{6})\s*;/i.exec(block)?.[1];
    expect(page).toBe('140e0b');
    const shell = read('../../../launcher/shell/shell_config.hpp');
    const rgba = /Rgba8 background\{(\d+),\s*(\d+),\s*(\d+),\s*(\d+)\}/.exec(shell);
    expect(rgba).not.toBeNull();
    const hex = rgba!.slice(1, 4).map((n) => Number(n).toString(16).padStart(2, '0')).join('');
    expect(hex).toBe(page);
    expect(rgba![4]).toBe('255');
  });
});
