#!/usr/bin/env python3
"""The idle bench's floor: a page that holds only the winter particle layer, drawn exactly as the
launcher draws it (the same rules and keyframes, read out of the page's own style sheet, and the
same seeded layout), on the dark theme's plain background, with the endless animations held and
stepped twelve times a second as the launcher's ambient clock steps them. Shown in WebKit's
MiniBrowser at the launcher's window size, it tells what WebKit itself spends on the motion the
launcher cannot drop, so the launcher's idle figure is read against it.

    python3 bench/particle_floor.py --layout   # the seeded layouts as JSON (the page's tests compare them)
    python3 bench/particle_floor.py --page     # the floor page
"""

import ctypes
import json
import os
import re
import sys
import time
from decimal import ROUND_HALF_UP, Decimal

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STYLE_SHEET = os.path.join(ROOT, "ui", "src", "styles", "app.css")
SHELL_CONFIG = os.path.join(ROOT, "launcher", "shell", "shell_config.hpp")

# The page's particles (ui/src/art/particles.ts), ported line by line: the page's tests run
# --layout and compare it with seasonParticles(), so the two cannot drift apart.
PARTICLE_COUNTS = {"winter": 34, "spring": 18, "summer": 22, "autumn": 16}
TINTS = {
    "winter": ["#ffffff", "#e6f3ff", "#cfe8ff"],
    "spring": ["#ffb7d5", "#ffd1e3", "#ffffff", "#c8f0b0"],
    "summer": ["#ffd36b", "#ffe9a8", "#fff3cf"],
    "autumn": ["#e8742a", "#d4531f", "#f0a03a", "#b83a2e", "#c98a2b"],
}
# The launcher's ambient clock (ui/src/bootstrap/ambientMotion.ts).
AMBIENT_FRAMES_PER_SECOND = 12


def seeded_random(seed):
    state = seed

    def draw():
        nonlocal state
        state = (state * 1664525 + 1013904223) % 4294967296
        return state / 4294967296

    return draw


def to_fixed(value, digits):
    """JavaScript's Number.prototype.toFixed: the exact binary value, ties away from zero, and a
    minus sign for any negative value (so -0.04 gives "-0.0")."""
    sign = "-" if value < 0 else ""
    return sign + str(Decimal(abs(value)).quantize(Decimal(1).scaleb(-digits), ROUND_HALF_UP))


def season_particles(season):
    draw = seeded_random(len(season) * 7919)
    tints = TINTS[season]
    particles = []
    for _ in range(PARTICLE_COUNTS[season]):
        x = draw() * 100
        size_draw = draw()
        size = 3 + size_draw * 5 if season == "winter" else 3 + size_draw * 4 if season == "summer" else 9 + size_draw * 8
        dur_draw = draw()
        dur = 9 + dur_draw * 9 if season == "summer" else 10 + dur_draw * 12 if season == "winter" else 12 + dur_draw * 10
        delay = -draw() * 22
        sway = (draw() - 0.5) * 120
        spin = (draw() - 0.5) * 1080
        alpha = 0.45 + draw() * 0.5
        tint = tints[int(draw() * len(tints))]
        particles.append({
            "--x": f"{to_fixed(x, 2)}%",
            "--size": f"{to_fixed(size, 1)}px",
            "--dur": f"{to_fixed(dur, 1)}s",
            "--delay": f"{to_fixed(delay, 1)}s",
            "--sway": f"{to_fixed(sway, 0)}px",
            "--spin": f"{to_fixed(spin, 0)}deg",
            "--alpha": to_fixed(alpha, 2),
            "--tint": tint,
        })
    return particles


def top_level_rules(css):
    """(prelude, whole rule text) of every top-level rule of a style sheet, comments dropped."""
    css = re.sub(r"/\*.*?\*/", "", css, flags=re.S)
    rules, depth, start, body = [], 0, 0, 0
    for i, char in enumerate(css):
        if char == "{":
            if depth == 0:
                body = i
            depth += 1
        elif char == "}":
            depth -= 1
            if depth == 0:
                rules.append((" ".join(css[start:body].split()), css[start:i + 1].strip()))
                start = i + 1
        elif char == ";" and depth == 0:
            start = i + 1
    return rules


def particle_rules(css):
    """The style sheet's rules that draw the particle layer: the theme tokens (custom properties
    only), every rule naming the layer or a particle, and the keyframes the particles run."""
    rules = top_level_rules(css)
    keyframes = set(re.findall(r"animation:\s*([\w-]+)", " ".join(
        text for prelude, text in rules if "season-particle" in prelude and "summer" not in prelude)))
    chosen = []
    for prelude, text in rules:
        if prelude.startswith("@keyframes "):
            if prelude.split()[1] in keyframes:
                chosen.append(text)
        elif prelude.startswith("@"):
            continue  # media queries (reduced motion, breakpoints) do not apply to the bench
        elif prelude == ":root" or prelude.startswith(":root, [data-theme='varn-dark']"):
            chosen.append(text)
        elif "season-particle" in prelude or "season-layer" in prelude or prelude == ".season-winter":
            chosen.append(text)
    names = {r.split()[1] for r in chosen if r.startswith("@keyframes")}
    if not {"fall", "swing"} <= names or not any(".season-particle::before" in r for r in chosen):
        raise RuntimeError(f"the particle rules were not found in {STYLE_SHEET} (keyframes found: {sorted(names)})")
    return chosen


# The ambient clock's way, in short: every endless animation is held with pause() and, every
# 1/12 s (a timer, then the next frame), set to where the timeline has got to. The title tells
# the bench the view's size, so it can give the window the launcher's.
CLOCK = """
const step = 1000 / %d;
const held = new Map();
const size = () => { document.title = innerWidth + 'x' + innerHeight; };
addEventListener('resize', size);
size();
const tick = () => {
  const now = document.timeline.currentTime;
  for (const animation of document.getAnimations()) {
    if (!held.has(animation)) {
      held.set(animation, typeof animation.startTime === 'number' ? animation.startTime : now);
      animation.pause();
    }
    animation.currentTime = (now - held.get(animation)) * animation.playbackRate;
  }
  setTimeout(() => requestAnimationFrame(tick), step);
};
requestAnimationFrame(tick);
""" % AMBIENT_FRAMES_PER_SECOND


def page(css=None):
    """The floor page: the launcher's particle layer alone, on the dark theme's background."""
    if css is None:
        with open(STYLE_SHEET, encoding="utf-8") as f:
            css = f.read()
    spans = "".join(
        '<span class="season-particle" style="%s"></span>' % ";".join(f"{k}:{v}" for k, v in p.items())
        for p in season_particles("winter"))
    rules = "\n".join(particle_rules(css))
    return ("<!doctype html><html data-theme=\"varn-dark\"><head><meta charset=\"utf-8\"><title>floor</title><style>\n"
            f"{rules}\n"
            "html, body { margin: 0; height: 100%; overflow: hidden; background: var(--bg); }\n"
            ".floor { position: relative; height: 100vh; overflow: hidden; }\n"
            "</style></head><body><div class=\"floor\">"
            f"<div class=\"season-layer season-winter\" aria-hidden=\"true\">{spans}</div>"
            f"</div><script>{CLOCK}</script></body></html>\n")


def launcher_view():
    """The size of the launcher's page (its window without the frame the shell draws around it),
    from the shell's defaults, which the bench's fresh profile uses."""
    with open(SHELL_CONFIG, encoding="utf-8") as f:
        match = re.search(r"double width = (\d+), height = (\d+);", f.read())
    if not match:
        raise RuntimeError(f"the window's default size was not found in {SHELL_CONFIG}")
    return int(match[1]), int(match[2])


# Sizing MiniBrowser's window so that its view is the launcher's: the page puts the view's size in
# its title, and the window is grown by what its tool bar takes.
_x11 = ctypes.CDLL("libX11.so.6")
_x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
_x11.XResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XFree.argtypes = [ctypes.c_void_p]


def view_size(display, window):
    name = ctypes.c_char_p()
    if not _x11.XFetchName(display.handle, window, ctypes.byref(name)) or not name.value:
        return None
    text = name.value.decode(errors="replace")
    _x11.XFree(name)
    match = re.fullmatch(r"(\d+)x(\d+)", text.strip())
    return (int(match[1]), int(match[2])) if match else None


def size_view(display, width, height, timeout=10.0):
    """Resize the program's window until its page's view is width x height."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        window = display.largest_window()
        view = view_size(display, window[0])
        if view == (width, height):
            return window
        if view:
            _x11.XResizeWindow(display.handle, window[0], window[3] + width - view[0], window[4] + height - view[1])
            _x11.XSync(display.handle, 0)
        time.sleep(0.3)
    raise RuntimeError(f"the floor page's view did not become {width}x{height} (last seen: {view})")


if __name__ == "__main__":
    if sys.argv[1:] == ["--layout"]:
        print(json.dumps({season: season_particles(season) for season in PARTICLE_COUNTS}))
    elif sys.argv[1:] == ["--page"]:
        sys.stdout.write(page())
    else:
        sys.exit(__doc__)
