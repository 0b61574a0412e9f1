// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { trackCardHighlight } from './cardHighlight';

let frames: (() => void)[];

function runFrames(): void {
  for (const frame of frames.splice(0)) frame();
}

function placeCard(card: HTMLElement, left: number, top: number): void {
  card.getBoundingClientRect = () => ({ left, top, right: left + 200, bottom: top + 100, width: 200, height: 100, x: left, y: top, toJSON: () => ({}) });
}

function move(target: EventTarget, clientX: number, clientY: number): void {
  target.dispatchEvent(new MouseEvent('pointermove', { bubbles: true, clientX, clientY }));
}

beforeEach(() => {
  document.body.innerHTML = `
    <div class="news-card" id="news"><h3><span id="title">Заголовок</span></h3></div>
    <div class="server-card" id="server"></div>
    <div id="empty"></div>`;
  // Each test gets its own listener and frame queue; earlier tests' listeners fill queues nobody runs.
  const queue: (() => void)[] = [];
  frames = queue;
  trackCardHighlight(document, (callback) => queue.push(callback));
});

describe('card highlight', () => {
  it('sets the pointer offset on the nearest card around the target, unrounded', () => {
    const news = document.getElementById('news')!;
    placeCard(news, 100, 50);
    move(document.getElementById('title')!, 110.5, 75.25);
    expect(news.style.getPropertyValue('--mx')).toBe('');
    runFrames();
    expect(news.style.getPropertyValue('--mx')).toBe('10.5px');
    expect(news.style.getPropertyValue('--my')).toBe('25.25px');
  });

  it('applies only the newest of many events in one frame, with one frame request', () => {
    const server = document.getElementById('server')!;
    placeCard(server, 0, 0);
    const layoutReads = vi.spyOn(server, 'getBoundingClientRect');
    move(server, 1, 1);
    move(server, 2, 2);
    move(server, 30, 40);
    expect(frames).toHaveLength(1);
    runFrames();
    expect(layoutReads).toHaveBeenCalledOnce();
    expect(server.style.getPropertyValue('--mx')).toBe('30px');
    expect(server.style.getPropertyValue('--my')).toBe('40px');

    move(server, 5, 6);
    expect(frames).toHaveLength(1);
  });

  it('leaves the last values in place when the pointer leaves for empty space or a non-element', () => {
    const news = document.getElementById('news')!;
    placeCard(news, 0, 0);
    move(news, 12, 13);
    runFrames();
    move(document.getElementById('empty')!, 500, 500);
    runFrames();
    move(document, 600, 600);
    runFrames();
    expect(news.style.getPropertyValue('--mx')).toBe('12px');
    expect(news.style.getPropertyValue('--my')).toBe('13px');
  });

  it('listens passively so it never holds up scrolling', () => {
    const target = { addEventListener: vi.fn() };
    trackCardHighlight(target, () => {});
    expect(target.addEventListener).toHaveBeenCalledWith('pointermove', expect.any(Function), { passive: true });
  });
});
