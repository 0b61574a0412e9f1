// @vitest-environment jsdom
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it, vi } from 'vitest';
import { MascotSilhouette } from './MascotSilhouette';
import { MascotSprite } from './MascotSprite';
import { MASCOT_ROWS, cellsPath, mascotCells, spriteHas } from './mascot';
import { SeasonLayer } from './SeasonLayer';

function parse(markup: string): Element {
  const box = document.createElement('div');
  box.innerHTML = markup;
  return box;
}

interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

// The rectangles of a path made by cellsPath ("M x y h w v h h -w z" each).
function rectangles(d: string): Box[] {
  return [...d.matchAll(/M(-?[\d.]+) (-?[\d.]+)h([\d.]+)v([\d.]+)h-([\d.]+)z/g)].map((m) => {
    expect(m[5]).toBe(m[3]);
    return { x: Number(m[1]), y: Number(m[2]), w: Number(m[3]), h: Number(m[4]) };
  });
}

function inside(boxes: Box[], x: number, y: number): boolean {
  return boxes.some((b) => x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h);
}

describe('scene art pieces', () => {
  it('draws the sprite\'s wear only for a season, inside the overflowing body group', () => {
    const plain = parse(renderToStaticMarkup(<MascotSprite className="hero-mascot" />));
    expect(plain.querySelector('svg')?.getAttribute('class')).toBe('mascot hero-mascot');
    expect(plain.querySelector('.mascot-wear')).toBeNull();
    expect([...plain.querySelectorAll('.mascot-eyes path')].map((p) => p.getAttribute('fill'))).toEqual(['#ffffff', '#24150b']);
    expect(plain.querySelectorAll('.mascot-cheeks path')).toHaveLength(1);
    expect(plain.querySelectorAll('rect')).toHaveLength(0);

    const winter = parse(renderToStaticMarkup(<MascotSprite season="winter" />));
    const wear = winter.querySelector('.mascot-body > .mascot-wear.wear-winter');
    expect(wear?.querySelectorAll('rect')).toHaveLength(9);
    expect(wear?.querySelector('rect')?.getAttribute('y')).toBe('-6');
    expect(winter.querySelector('svg')?.getAttribute('overflow')).toBe('visible');
  });

  it('makes the silhouette\'s eyes holes and its outline opaque', () => {
    const svg = parse(renderToStaticMarkup(<MascotSilhouette className="decor d1" />));
    const [outline, body] = [...svg.querySelectorAll('path')];
    const covers = (path: Element | undefined, x: number, y: number) => inside(rectangles(path?.getAttribute('d') ?? ''), x + 0.5, y + 0.5);
    expect(outline?.getAttribute('fill-opacity')).toBeNull();
    expect(body?.getAttribute('fill-opacity')).toBe('0.7');
    expect(covers(outline, 4, 0) && !covers(body, 4, 0)).toBe(true); // o
    expect(covers(body, 3, 7) && !covers(outline, 3, 7)).toBe(true); // p
    for (const [x, y] of [[4, 5], [4, 6]] as const) expect(covers(outline, x, y) || covers(body, x, y)).toBe(false); // w, e
  });

  it('draws each colour\'s cells as one path that covers exactly them, overhanging only the outer edge', () => {
    const filled = spriteHas(() => true);
    const cells = mascotCells();
    for (const letter of new Set(cells.map((c) => c.letter))) {
      const mine = cells.filter((c) => c.letter === letter);
      const boxes = rectangles(cellsPath(mine, filled));
      expect(boxes.length).toBeLessThan(mine.length + 1);
      MASCOT_ROWS.forEach((row, y) => {
        [...row].forEach((cell, x) => expect(inside(boxes, x + 0.5, y + 0.5), `${letter} at ${x},${y}`).toBe(cell === letter));
      });
      for (const b of boxes) {
        const right = Math.round(b.x + b.w);
        const bottom = Math.round(b.y + b.h);
        expect(b.x + b.w - right).toBeCloseTo(filled(right, b.y) ? 0 : 0.02);
        expect(b.y + b.h - bottom).toBeCloseTo(filled(b.x, bottom) ? 0 : 0.02);
      }
    }
  });

  it('renders no seasonal layer without a season and one glow plus the particles with one', () => {
    expect(renderToStaticMarkup(<SeasonLayer season={undefined} />)).toBe('');
    const layer = parse(renderToStaticMarkup(<SeasonLayer season="autumn" />));
    const box = layer.querySelector('.season-layer.season-autumn')!;
    expect(box.firstElementChild?.className).toBe('season-glow');
    expect(box.querySelectorAll('.season-particle')).toHaveLength(16);
    expect((box.querySelector('.season-particle') as HTMLElement).style.getPropertyValue('--x')).toBe('65.02%');
  });
});

describe('art shapes', () => {
  // The art joins after the page's first frame: made at load time, the shapes came before it.
  it('are made at the first draw, once per piece, not when the modules load', async () => {
    vi.resetModules();
    const made = vi.fn();
    vi.doMock('./mascot', async (original) => {
      const real = await original<typeof import('./mascot')>();
      return {
        ...real,
        mascotCells: () => {
          made();
          return real.mascotCells();
        },
      };
    });
    try {
      const { MascotSilhouette: Silhouette } = await import('./MascotSilhouette');
      const { MascotSprite: Sprite } = await import('./MascotSprite');
      expect(made).not.toHaveBeenCalled();
      const markup = renderToStaticMarkup(
        <>
          <Silhouette />
          <Silhouette />
          <Sprite />
          <Sprite />
        </>,
      );
      expect(made).toHaveBeenCalledTimes(2);
      expect(parse(markup).querySelectorAll('svg')).toHaveLength(4);
    } finally {
      vi.doUnmock('./mascot');
    }
  });
});
