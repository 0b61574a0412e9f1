// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { renderStrict } from '../testing/render';
import type { Rendered } from '../testing/render';
import { ChatPage } from './ChatPage';
import type { Chat } from './useChat';

// The page's own sheet, read from where the tests run (the page's folder).
const SHEET = readFileSync(resolve('src/styles/app.css'), 'utf8');
const THEMES = ['varn-dark', 'varn-light', 'obsidian'];
// Normal text against what is behind it (WCAG AA).
const READABLE = 4.5;

type Rgba = [number, number, number, number];

/** Every colour a declared value can show: a `var()` resolved on the element, a gradient's stops. */
function colours(value: string, element: Element): Rgba[] {
  const resolved = value.replace(/var\((--[\w-]+)\)/g, (_, name: string) => getComputedStyle(element).getPropertyValue(name).trim());
  const found: Rgba[] = [];
  for (const [text] of resolved.matchAll(/#[0-9a-f]{3,8}\b|rgba?\([^)]*\)|transparent/gi)) {
    if (text === 'transparent') found.push([0, 0, 0, 0]);
    else if (text.startsWith('#')) {
      const hex = text.length <= 5 ? [...text.slice(1)].map((c) => c + c).join('') : text.slice(1);
      const parts = hex.match(/../g)!.map((pair) => parseInt(pair, 16));
      found.push([parts[0]!, parts[1]!, parts[2]!, (parts[3] ?? 255) / 255]);
    } else {
      const parts = text.replace(/[^\d.,]/g, '').split(',').map(Number);
      found.push([parts[0]!, parts[1]!, parts[2]!, parts[3] ?? 1]);
    }
  }
  return found;
}

const over = (top: Rgba, below: Rgba): Rgba => {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i]! * a + below[i]! * (1 - a)).concat(1) as Rgba;
};

/** What is painted behind an element: the first background up the tree, blended over the ones below. */
function backdrop(element: Element | null): Rgba[] {
  if (!element) return colours(getComputedStyle(document.documentElement).getPropertyValue('--bg'), document.documentElement);
  const style = getComputedStyle(element);
  const own = colours(style.getPropertyValue('background') || style.getPropertyValue('background-color'), element).filter((c) => c[3] > 0);
  if (own.length === 0) return backdrop(element.parentElement);
  if (own.every((c) => c[3] === 1)) return own;
  return backdrop(element.parentElement).flatMap((below) => own.map((c) => over(c, below)));
}

/** The text colour the element shows: its own declared one, or the nearest up the tree. */
function textColour(element: Element): Rgba[] {
  for (let at: Element | null = element; at; at = at.parentElement) {
    const found = colours(getComputedStyle(at).color, at);
    if (found.length > 0) return found;
  }
  return [[0, 0, 0, 1]];
}

const luminance = ([r, g, b]: Rgba) => {
  const linear = (c: number) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
};
const ratio = (a: Rgba, b: Rgba) => {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light! + 0.05) / (dark! + 0.05);
};

/** The worst contrast of the element's text against anything behind it. */
function contrast(element: Element): number {
  const behind = backdrop(element);
  return Math.min(...textColour(element).flatMap((text) => behind.map((back) => ratio(text[3] < 1 ? over(text, back) : text, back))));
}

const failed = { key: 1, account: 'a0000000-0000-4000-8000-000000000001', peer: 'p1', body: 'привет', state: 'failed', attempt: 1, shown: 'failed' };
const held = { ...failed, key: 2, body: 'как дела', state: 'waiting', attempt: 0, shown: 'held' };
const chat = {
  conversations: [{ id: 'p1', name: 'alex', unread: 0 }],
  openId: 'p1',
  messages: [],
  draft: '',
  setDraft: () => undefined,
  loading: false,
  cursor: null,
  outgoing: [failed, held],
  unsentIn: new Set(['p1']),
  openConversation: async () => undefined,
  sendChatMessage: async () => undefined,
  retryMessage: async () => undefined,
  discardMessage: async () => undefined,
} as unknown as Chat;

describe('a message that was not sent, and one held behind it', () => {
  let view: Rendered;
  let style: HTMLStyleElement;
  beforeAll(async () => {
    style = document.createElement('style');
    style.textContent = SHEET;
    document.head.append(style);
    view = await renderStrict(<ChatPage user={{ id: failed.account, username: 'steve' } as never} chat={chat} onSafety={() => undefined} />);
  });
  afterAll(async () => {
    await view.unmount();
    style.remove();
    delete document.documentElement.dataset.theme;
  });

  it.each(THEMES)('reads at the theme\'s contrast, its words and its buttons, in %s', (theme) => {
    document.documentElement.dataset.theme = theme;
    const [bubble, waiting] = view.container.querySelectorAll('.chat-outbox li');
    const parts = [...bubble!.querySelectorAll('p, small, button'), ...waiting!.querySelectorAll('p, small')];
    expect(parts.map((part) => [part.textContent?.trim(), contrast(part) >= READABLE])).toEqual([
      ['привет', true],
      ['Не отправлено', true],
      ['Повторить', true],
      ['Удалить', true],
      ['как дела', true],
      ['Ждёт, пока не отправится предыдущее', true],
    ]);
    // Neither looks like a sent message: not the gradient of one's own.
    for (const item of [bubble!, waiting!]) expect(getComputedStyle(item).getPropertyValue('background')).not.toContain('--grad');
  });
});
