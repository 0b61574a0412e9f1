// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { controlAt, keyboardPlace } from './keyboardPlace';

afterEach(() => {
  document.body.replaceChildren();
});

/** Takes the element out as a render would, and tells where it stood. */
function takeOut(element: Element) {
  const chain: Node[] = [];
  for (let node: Node | null = element.parentNode; node; node = node.parentNode) chain.push(node);
  const place = { chain, previous: element.previousSibling, next: element.nextSibling };
  element.remove();
  return place;
}

const named = (element: HTMLElement | null) => element?.getAttribute('aria-label') ?? element?.textContent?.trim() ?? null;

describe('controlAt', () => {
  // The page as HTML, the element taken out, what the render then puts in (after which sibling), the control that gets the keyboard.
  const cases: [string, string, string, ((doc: Document) => void) | null, string | null][] = [
    ['the control that took its place', '<main class="content"><h1>Друзья</h1><div id="list"><button>a</button><button id="gone">Войти</button><button>b</button></div></main>', '#gone',
      (doc) => doc.querySelector('#list button')!.insertAdjacentHTML('afterend', '<button>Выйти</button>'), 'Выйти'],
    ['the next row of the list', '<main class="content"><h1>Друзья</h1><div><div class="row"><button>1</button></div><div class="row" id="gone"><button>2</button></div><div class="row"><button>3</button><button>3b</button></div></div></main>', '#gone', null, '3'],
    ['the row before, when the last one went', '<main class="content"><h1>Друзья</h1><div><div class="row"><button>1</button><button>1b</button></div><div class="row" id="gone"><button>2</button></div></div></main>', '#gone', null, '1b'],
    ['disabled and hidden controls are passed over', '<main class="content"><h1>Друзья</h1><div><div id="gone"><button>2</button></div><button disabled>off</button><button hidden>hid</button><button tabindex="-1">skip</button><button>on</button></div></main>', '#gone', null, 'on'],
    ['an emptied list gives the panel\'s first control', '<main class="content"><h1>Друзья</h1><section><form><input aria-label="Имя игрока"></form><div id="gone"><button>x</button></div></section><section><button>другой</button></section></main>', '#gone', null, 'Имя игрока'],
    ['an emptied panel gives the next panel\'s control', '<main class="content"><h1>Друзья</h1><section><h2>Запросы</h2><div id="gone"><button>x</button></div></section><section><button>Разблокировать</button></section></main>', '#gone', null, 'Разблокировать'],
    ['a screen with nothing left gives its heading', '<nav><button>Главная</button></nav><main class="content"><h1>Друзья</h1><section><div id="gone"><button>x</button></div></section></main>', '#gone', null, 'Друзья'],
    ['an open dialog keeps it inside', '<main class="content"><button>страница</button></main><dialog open><h2>Вход</h2><form><button id="gone">Забыли пароль?</button></form><p><button>Закрыть</button></p></dialog>', '#gone', null, 'Закрыть'],
    ['a place no longer in the page gives nothing', '<main class="content"><div id="gone"><div id="inner"><button>x</button></div></div></main>', '#inner', (doc) => doc.querySelector('main')!.remove(), null],
  ];

  it.each(cases)('%s', (_name, html, gone, render, expected) => {
    document.body.innerHTML = html;
    const place = takeOut(document.querySelector(gone)!);
    render?.(document);
    expect(named(controlAt(place))).toBe(expected);
  });

  it('climbs from the container that went after the control, from where that container stood', () => {
    document.body.innerHTML = '<main class="content"><h1>Друзья</h1><section id="a"><div id="row"><button>x</button></div></section><section id="b"><button>дальше</button></section></main>';
    document.querySelector('#a')!.insertAdjacentHTML('beforebegin', '<section><button>раньше</button></section>');
    const first = takeOut(document.querySelector('#row')!);
    const second = takeOut(document.querySelector('#a')!);
    // Known only by its first place, the control's container is gone: the screen's first control.
    expect(named(controlAt(first))).toBe('раньше');
    expect(named(controlAt(second))).toBe('дальше');
  });

  it('makes the heading a stop for the move without putting it in the Tab order', () => {
    document.body.innerHTML = '<main class="content"><h1>Друзья</h1><div id="gone"><button>x</button></div></main>';
    const heading = controlAt(takeOut(document.querySelector('#gone')!))!;
    expect(heading.tabIndex).toBe(-1);
  });
});

describe('keyboardPlace', () => {
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  // The page as HTML, the control that had the keyboard, what happens to it, where the keyboard is then.
  const cases: [string, (control: HTMLButtonElement) => void, string][] = [
    ['a control taken out gives the keyboard to the one at its place', (control) => control.remove(), 'next'],
    ['a control disabled keeps it, and has it again once it can be pressed', (control) => {
      control.disabled = true;
      control.blur();
      document.body.append(document.createElement('p'));
      control.disabled = false;
    }, 'pressed'],
    ['focus the player put nowhere stays there while the page changes', (control) => {
      control.blur();
      document.body.append(document.createElement('p'));
    }, 'BODY'],
  ];
  it.each(cases)('%s', async (_name, change, expected) => {
    const uninstall = keyboardPlace.install();
    try {
      document.body.innerHTML = '<main class="content"><h1>h</h1><button id="pressed">pressed</button><button id="next">next</button></main>';
      const control = document.querySelector<HTMLButtonElement>('#pressed')!;
      control.focus();
      await settle();
      change(control);
      await settle();
      await settle();
      expect(document.activeElement?.id || document.activeElement?.tagName).toBe(expected);
    } finally {
      uninstall();
    }
  });
});
