#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Draws the Zoranel Desktop icons: a magnifier over a page.

    python3 desktop/make_icons.py [FOLDER]

writes into FOLDER (default: the folder of this script)
    zoranel.png   256x256 application icon
    zrsrv0.png    22x22 status icon: idle (blue)
    zrsrv1.png    22x22 status icon: updating (amber)
    zrsrv2.png    22x22 status icon: error (red)

Only the standard library: the shapes are signed distance functions, each pixel takes the share
of a shape that covers it (one pixel of soft edge), and the PNG bytes are written with zlib.
"""
import math
import os
import struct
import sys
import zlib

# Lens colours of the three states; the application icon is the idle one.
STATES = {
    0: (0x2F, 0x6F, 0xDB),  # idle
    1: (0xE3, 0x8F, 0x00),  # updating
    2: (0xD3, 0x2F, 0x2F),  # error
}
PAPER = (0xFF, 0xFF, 0xFF)
PAPER_EDGE = (0x6B, 0x72, 0x80)
FOLD = (0xD8, 0xDC, 0xE3)
TEXT = (0x9A, 0xA1, 0xAD)
HANDLE = (0x3A, 0x3F, 0x4A)


def shade(colour, factor):
    return tuple(max(0, min(255, round(c * factor))) for c in colour)


# Signed distances in icon units (the icon is the square 0..1); negative inside.
def polygon(points):
    """A convex polygon, points counter-clockwise in screen coordinates (y down)."""
    edges = []
    for i, (ax, ay) in enumerate(points):
        bx, by = points[(i + 1) % len(points)]
        length = math.hypot(bx - ax, by - ay)
        # Outward normal of a counter-clockwise polygon in y-down coordinates.
        edges.append((ax, ay, -(by - ay) / length, (bx - ax) / length))

    def sd(x, y):
        return max((x - ax) * nx + (y - ay) * ny for ax, ay, nx, ny in edges)

    return sd


def capsule(ax, ay, bx, by, radius):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy

    def sd(x, y):
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
        return math.hypot(x - ax - t * dx, y - ay - t * dy) - radius

    return sd


def circle(cx, cy, radius):
    return lambda x, y: math.hypot(x - cx, y - cy) - radius


def ring(cx, cy, radius, width):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - radius) - width / 2


def outline(sd, width):
    return lambda x, y: abs(sd(x, y)) - width / 2


def layers(size, lens):
    """The shapes from the bottom up: (signed distance, colour, opacity)."""
    big = size >= 64
    # Page with a folded top right corner. Small icons get thicker strokes and fewer lines so
    # that every stroke is at least a pixel wide.
    left, top, right, bottom, fold = (0.12, 0.05, 0.66, 0.86, 0.16)
    stroke = 0.02 if big else 0.055
    page = polygon([(left, top), (left, bottom), (right, bottom), (right, top + fold),
                    (right - fold, top)])
    corner = polygon([(right - fold, top), (right - fold, top + fold), (right, top + fold)])
    shapes = [(page, PAPER, 1.0), (outline(page, stroke), PAPER_EDGE, 1.0),
              (corner, FOLD, 1.0), (outline(corner, stroke), PAPER_EDGE, 1.0)]
    line = 0.025 if big else 0.05
    rows = [0.34, 0.44, 0.54, 0.64, 0.74] if big else [0.36, 0.55, 0.74]
    for i, y in enumerate(rows):
        end = right - 0.08 if i % 2 == 0 else right - 0.2
        shapes.append((capsule(left + 0.08, y, end, y, line / 2), TEXT, 1.0))
    shapes.append((capsule(0.24, 0.18, right - fold - 0.05, 0.18, line / 2), TEXT, 1.0))
    # Magnifier: handle under the lens, tinted glass, rim.
    cx, cy, radius = 0.58, 0.56, 0.22
    rim = 0.06 if big else 0.1
    reach = radius + rim / 2
    handle_start = (cx + reach * 0.68, cy + reach * 0.68)
    shapes.append((capsule(*handle_start, 0.92, 0.92, 0.065 if big else 0.08), HANDLE, 1.0))
    shapes.append((circle(cx, cy, radius), shade(lens, 1.5), 0.35))
    if big:
        # A glint on the glass.
        glint = capsule(cx - radius * 0.55, cy - radius * 0.15, cx - radius * 0.25,
                        cy - radius * 0.5, 0.018)
        shapes.append((glint, PAPER, 0.8))
    shapes.append((ring(cx, cy, radius, rim), lens, 1.0))
    return shapes


def render(size, lens):
    shapes = layers(size, lens)
    pixels = bytearray()
    for row in range(size):
        pixels.append(0)  # PNG filter type: none
        y = (row + 0.5) / size
        for col in range(size):
            x = (col + 0.5) / size
            # Premultiplied "over", bottom layer first.
            r = g = b = a = 0.0
            for sd, colour, opacity in shapes:
                cover = max(0.0, min(1.0, 0.5 - sd(x, y) * size)) * opacity
                if cover <= 0.0:
                    continue
                r = colour[0] / 255 * cover + r * (1 - cover)
                g = colour[1] / 255 * cover + g * (1 - cover)
                b = colour[2] / 255 * cover + b * (1 - cover)
                a = cover + a * (1 - cover)
            if a > 0:
                pixels += bytes((round(r / a * 255), round(g / a * 255), round(b / a * 255),
                                 round(a * 255)))
            else:
                pixels += bytes(4)
    return png(size, size, bytes(pixels))


def png(width, height, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(folder, exist_ok=True)
    icons = {"zoranel.png": (256, STATES[0])}
    icons.update({f"zrsrv{state}.png": (22, colour) for state, colour in STATES.items()})
    for name, (size, lens) in icons.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(render(size, lens))


if __name__ == "__main__":
    main()
