// @vitest-environment jsdom
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { MascotSilhouette } from './MascotSilhouette';
import { MascotSprite } from './MascotSprite';
import { SeasonLayer } from './SeasonLayer';

function parse(markup: string): Element {
  const box = document.createElement('div');
  box.innerHTML = markup;
  return box;
}

describe('scene art pieces', () => {
  it('draws the sprite\'s wear only for a season, inside the overflowing body group', () => {
    const plain = parse(renderToStaticMarkup(<MascotSprite className="hero-mascot" />));
    expect(plain.querySelector('svg')?.getAttribute('class')).toBe('mascot hero-mascot');
    expect(plain.querySelector('.mascot-wear')).toBeNull();
    expect(plain.querySelectorAll('.mascot-eyes rect')).toHaveLength(8);
    expect(plain.querySelectorAll('.mascot-cheeks rect')).toHaveLength(2);

    const winter = parse(renderToStaticMarkup(<MascotSprite season="winter" />));
    const wear = winter.querySelector('.mascot-body > .mascot-wear.wear-winter');
    expect(wear?.querySelectorAll('rect')).toHaveLength(9);
    expect(wear?.querySelector('rect')?.getAttribute('y')).toBe('-6');
    expect(winter.querySelector('svg')?.getAttribute('overflow')).toBe('visible');
  });

  it('makes the silhouette\'s eyes holes and its outline opaque', () => {
    const svg = parse(renderToStaticMarkup(<MascotSilhouette className="decor d1" />));
    const at = (x: number, y: number) => svg.querySelector(`rect[x="${x}"][y="${y}"]`)?.getAttribute('opacity');
    expect(at(4, 5)).toBe('0'); // w
    expect(at(4, 6)).toBe('0'); // e
    expect(at(4, 0)).toBe('1'); // o
    expect(at(3, 7)).toBe('0.7'); // p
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
