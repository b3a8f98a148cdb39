#!/usr/bin/env python3
"""Writes the SVG frames of the intro video: the brand mark spins in on a
swirl of dots over the blue glow of the final still, then fades into that
glow, so the video's last frames and the still image match.

Usage: render_intro_video.py OUT_DIR [FPS]   (frames named frame-0000.svg …)
"""
import math
import os
import re
import sys

WIDTH, HEIGHT = 640, 400
DURATION = 5.2  # seconds; the interface counts the motion complete at 4.2 s
CENTRE = (320, 170)  # the glow's centre in the final still
HERE = os.path.dirname(os.path.abspath(__file__))
MARK_FILE = os.path.join(HERE, '..', 'web', 'public', 'brand', 'mark.svg')


def ease_out(x):
    x = min(1.0, max(0.0, x))
    return 1 - (1 - x) ** 3


def ease_in_out(x):
    x = min(1.0, max(0.0, x))
    return 3 * x * x - 2 * x * x * x


def window(t, start, end):
    return min(1.0, max(0.0, (t - start) / (end - start)))


def mark_parts():
    text = open(MARK_FILE, encoding='utf-8').read()
    defs = re.search(r'<defs>.*</defs>', text, re.S).group(0)
    paths = ''.join(re.findall(r'<path [^>]*/>', text))
    return defs, paths


GLOW = (
    '<radialGradient id="glow" gradientUnits="userSpaceOnUse" cx="320" cy="170" r="300" '
    'gradientTransform="translate(320 170) scale(1 0.68) translate(-320 -170)">'
    '<stop offset="0" stop-color="#0078FF"/><stop offset="0.32" stop-color="#063F83"/>'
    '<stop offset="0.6" stop-color="#0A2346"/><stop offset="1" stop-color="#0B1629"/>'
    '</radialGradient>'
)


def frame(t, mark_defs, mark_paths):
    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
        f'viewBox="0 0 {WIDTH} {HEIGHT}">',
        f'<defs>{GLOW}{mark_defs}</defs>',
        '<rect width="640" height="400" fill="#0B1629"/>',
        f'<rect width="640" height="400" fill="url(#glow)" opacity="{0.35 + 0.65 * ease_out(t / 1.2):.3f}"/>',
    ]
    # The swirl: dots on a tightening spiral, gone before the mark settles.
    swirl = 1 - window(t, 2.4, 3.2)
    if swirl > 0:
        for i in range(24):
            phase = i / 24 * 2 * math.pi
            turn = phase + t * (2.6 + i % 3 * 0.4)
            radius = (190 - 120 * ease_in_out(t / 2.8)) * (0.55 + 0.45 * ((i * 7) % 24) / 24)
            x = CENTRE[0] + radius * math.cos(turn)
            y = CENTRE[1] + radius * 0.55 * math.sin(turn) + (i % 5 - 2) * 6
            size = 1.6 + (i % 4) * 0.7
            colour = '#51E5F4' if i % 2 else '#00E6C6'
            parts.append(
                f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{size:.1f}" fill="{colour}" opacity="{0.8 * swirl:.3f}"/>'
            )
    # The mark: spins in, holds, then fades into the glow.
    grow = ease_out(window(t, 0.3, 2.6))
    fade = 1 - ease_in_out(window(t, 3.3, 4.1))
    if grow > 0 and fade > 0:
        scale = 0.3 * (0.25 + 0.75 * grow) * (1 + 0.12 * (1 - fade))
        angle = -540 * (1 - grow)
        parts.append(
            f'<g opacity="{min(1.0, grow * 1.6) * fade:.3f}" transform="translate({CENTRE[0]} {CENTRE[1]}) '
            f'rotate({angle:.2f}) scale({scale:.4f}) translate(-256 -226)">{mark_paths}</g>'
        )
    parts.append('</svg>')
    return ''.join(parts)


def main():
    out = sys.argv[1]
    fps = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    os.makedirs(out, exist_ok=True)
    mark_defs, mark_paths = mark_parts()
    for n in range(round(DURATION * fps)):
        with open(os.path.join(out, f'frame-{n:04d}.svg'), 'w', encoding='utf-8') as f:
            f.write(frame(n / fps, mark_defs, mark_paths))


if __name__ == '__main__':
    main()
