#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Draws the images that Debian's PDF viewer (libjs-pdf 2.14) names in viewer.css but leaves out.

    make_icons.py [OUTPUT_FOLDER]

Writes them below OUTPUT_FOLDER (by default the pdfjs/ folder beside this script) at the paths the
viewer asks for, relative to the viewer's root (/usr/share/javascript/pdf): web/images/NAME. The
server hands them out when the distribution's viewer has no such file.

The viewer uses the toolbar, menu and tree images as CSS masks (mask-image), so only their shape
counts: every icon is opaque black on a transparent 16x16 square. loading-icon.gif, the
background of a page that is still being drawn, is a small looping spinner.
"""

import math
import os
import struct
import sys

HEAD = ('<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">')
# Line work with round ends, 2, 1.5 or 1 unit wide; THIN for the outlines of sheets.
LINE = 'fill="none" stroke="#000" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"'
LINE_15 = LINE.replace('"2"', '"1.5"')
LINE_1 = LINE.replace('"2"', '"1"')
THIN = 'fill="none" stroke="#000" stroke-width="1"'


def line(d, style=LINE):
    return '<path d="%s" %s/>' % (d, style)


def shape(d):
    return '<path d="%s"/>' % d


def rect(x, y, w, h, r=0, style=""):
    rounded = ' rx="%g"' % r if r else ""
    extra = " " + style if style else ""
    return '<rect x="%g" y="%g" width="%g" height="%g"%s%s/>' % (x, y, w, h, rounded, extra)


def page(x, y, w, h):
    """A sheet of paper as a thin outline, its edges on whole pixels."""
    return rect(x + 0.5, y + 0.5, w - 1, h - 1, 0.5, THIN)


def rotate_arrow():
    """An open circle turning clockwise, its arrowhead at the top."""
    cx, cy, r = 8, 9, 5
    start = (cx + r * math.sin(math.radians(60)), cy - r * math.cos(math.radians(60)))
    arc = "M%.2f %.2fA%d %d 0 1 1 %d %d" % (start[0], start[1], r, r, cx, cy - r)
    return line(arc) + shape("M7.5 1L11.5 4 7.5 7z")


MIRROR = '<g transform="matrix(-1 0 0 1 16 0)">%s</g>'

ICONS = {
    # The main toolbar.
    "toolbarButton-sidebarToggle": rect(1.5, 2.5, 13, 11, 1.5, THIN) + rect(3, 4, 3, 8, 0.5),
    "toolbarButton-secondaryToolbarToggle": line("M3 4l4 4-4 4M9 4l4 4-4 4"),
    "toolbarButton-pageUp": line("M8 14V3M3.5 7.5L8 3l4.5 4.5"),
    "toolbarButton-pageDown": line("M8 2v11M3.5 8.5L8 13l4.5-4.5"),
    "toolbarButton-zoomOut": rect(2, 7, 12, 2, 1),
    "toolbarButton-zoomIn": rect(2, 7, 12, 2, 1) + rect(7, 2, 2, 12, 1),
    "toolbarButton-presentationMode": line("M2 6V2h4M10 2h4v4M14 10v4h-4M6 14H2v-4")
    + shape("M6.5 5.25v5.5L11 8z"),
    "toolbarButton-print": shape("M4 1h8v4h-1.5V2.5h-5V5H4z")
    + '<path fill-rule="evenodd" d="M2 5h12a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1h-1.5V8.5h-9V12H2'
    'a1 1 0 0 1-1-1V6a1 1 0 0 1 1-1zm9.5 1.5h1.5v1h-1.5z"/>'
    + rect(4.5, 9.5, 7, 5, 0, THIN),
    "toolbarButton-openFile": line("M1.75 12.5V3.75a1 1 0 0 1 1-1h3l1.5 1.5h5.5a1 1 0 0 1 1 1V6",
                                   LINE_15)
    + shape("M1 13.5L3.5 7h12l-2.5 6.5z"),
    "toolbarButton-download": line("M8 2v8M4.5 6.5L8 10l3.5-3.5M2 11v3h12v-3"),
    "toolbarButton-bookmark": shape("M4 1.5h8a.5.5 0 0 1 .5.5v12.5L8 11l-4.5 3.5V2a.5.5 0 0 1"
                                    " .5-.5z"),
    "toolbarButton-search": '<circle cx="6.5" cy="6.5" r="4.5" %s/>' % LINE
    + line("M10 10l4.5 4.5"),
    # The zoom menu's arrow.
    "toolbarButton-menuArrow": line("M5 6.5l3 3 3-3", LINE_15),
    # The sidebar's views.
    "toolbarButton-viewThumbnail": rect(2, 2, 5, 5, 1) + rect(9, 2, 5, 5, 1) + rect(2, 9, 5, 5, 1)
    + rect(9, 9, 5, 5, 1),
    "toolbarButton-viewOutline": rect(1, 2, 2, 2) + rect(5, 2, 10, 2, 1) + rect(4, 7, 2, 2)
    + rect(8, 7, 7, 2, 1) + rect(4, 12, 2, 2) + rect(8, 12, 7, 2, 1),
    "toolbarButton-viewAttachments": '<g transform="rotate(40 8 8)">%s</g>'
    % line("M9 5v6.5a1 1 0 0 1-2 0V3.5a2.5 2.5 0 0 1 5 0v8a3.5 3.5 0 0 1-7 0V5",
           LINE_15),
    "toolbarButton-viewLayers": shape("M8 1.5l6.5 3.5L8 8.5 1.5 5z")
    + line("M1.5 8.25L8 11.75l6.5-3.5M1.5 11.25L8 14.75l6.5-3.5", LINE_15),
    "toolbarButton-currentOutlineItem": shape("M1 5l4 3-4 3z") + rect(7, 2, 8, 2, 1)
    + rect(7, 7, 8, 2, 1) + rect(7, 12, 8, 2, 1),
    # The outline's open and closed branches.
    "treeitem-expanded": shape("M3.5 5.5h9L8 11z"),
    "treeitem-collapsed": shape("M5.5 3.5v9L11 8z"),
    # The tools menu.
    "secondaryToolbarButton-lastPage": line("M3 3.5l5 5 5-5") + rect(2, 12, 12, 2, 1),
    "secondaryToolbarButton-rotateCw": rotate_arrow(),
    "secondaryToolbarButton-rotateCcw": MIRROR % rotate_arrow(),
    "secondaryToolbarButton-selectTool": shape("M4 1.5v11.75l3-2.75 2 4.5 2-.9-2-4.35h4z"),
    "secondaryToolbarButton-handTool": rect(3.75, 3.5, 1.75, 7, 0.875)
    + rect(6.25, 1.5, 1.75, 8, 0.875) + rect(8.75, 2, 1.75, 8, 0.875)
    + rect(11.25, 3.5, 1.75, 7, 0.875) + rect(3.75, 8, 9.25, 7, 3)
    + rect(3, 7, 1.75, 6, 0.875, 'transform="rotate(-35 3.9 12.5)"'),
    "secondaryToolbarButton-scrollPage": page(4, 4, 8, 8)
    + line("M6 2.5l2-1.5 2 1.5M6 13.5l2 1.5 2-1.5", LINE_1),
    "secondaryToolbarButton-scrollVertical": page(4, 1, 8, 6) + page(4, 9, 8, 6),
    "secondaryToolbarButton-scrollHorizontal": page(1, 4, 6, 8) + page(9, 4, 6, 8),
    "secondaryToolbarButton-scrollWrapped": page(1, 1, 6, 6) + page(9, 1, 6, 6) + page(1, 9, 6, 6),
    "secondaryToolbarButton-spreadNone": page(4, 1, 8, 14),
    "secondaryToolbarButton-spreadOdd": rect(1, 2, 6, 12, 0.5) + page(9, 2, 6, 12),
    "secondaryToolbarButton-spreadEven": page(1, 2, 6, 12) + rect(9, 2, 6, 12, 0.5),
}


def svg(body):
    return HEAD + body + "</svg>\n"


# ---- The spinner ----------------------------------------------------------------------------

SIZE = 24  # pixels each side
FRAMES = 12
DOTS = 12
DELAY = 8  # hundredths of a second per frame
# Index 0 is transparent; 1..7 are greys from light to dark, drawn over the page's white.
PALETTE = [(255, 255, 255)] + [(int(255 - 200 * i / 7),) * 3 for i in range(1, 8)]


def spinner_frame(step):
    """The palette indices of frame |step|: a ring of dots, darkest at the turning head."""
    pixels = []
    ring, dot = 8.0, 1.6
    centres = []
    for k in range(DOTS):
        angle = 2 * math.pi * k / DOTS
        age = (step - k) % DOTS  # 0 for the head, larger for the dots behind it
        centres.append((SIZE / 2 + ring * math.sin(angle), SIZE / 2 - ring * math.cos(angle),
                        max(0.15, 1 - age / DOTS)))
    for y in range(SIZE):
        for x in range(SIZE):
            darkness = 0.0
            for cx, cy, strength in centres:
                covered = 0
                for sy in range(4):  # 4x4 samples per pixel soften the edges
                    for sx in range(4):
                        px, py = x + (sx + 0.5) / 4, y + (sy + 0.5) / 4
                        covered += (px - cx) ** 2 + (py - cy) ** 2 <= dot * dot
                darkness = max(darkness, strength * covered / 16)
            pixels.append(min(7, int(round(darkness * 7))))
    return pixels


def lzw_uncompressed(pixels, min_size):
    """GIF image data for |pixels| without compression: every pixel is its own code, and a clear
    code comes before the decoder's table would outgrow the first code width. Simple, and every
    decoder reads it."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    width = min_size + 1
    # After a clear the decoder adds one table entry per code from the second on; it widens its
    # codes when the next entry would be 1 << width. Stay one short of that.
    per_clear = (1 << width) - (end + 1) - 1
    codes = []
    for i, p in enumerate(pixels):
        if i % per_clear == 0:
            codes.append(clear)
        codes.append(p)
    codes.append(end)
    out, acc, bits = bytearray(), 0, 0
    for code in codes:
        acc |= code << bits
        bits += width
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc)
    blocks = bytearray([min_size])
    for i in range(0, len(out), 255):
        chunk = out[i:i + 255]
        blocks += bytes([len(chunk)]) + chunk
    return bytes(blocks + b"\0")


def loading_gif():
    gif = bytearray(b"GIF89a")
    # Logical screen with a global table of 8 colours.
    gif += struct.pack("<HHBBB", SIZE, SIZE, 0xF2, 0, 0)
    for colour in PALETTE:
        gif += bytes(colour)
    # Loop for ever.
    gif += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    for step in range(FRAMES):
        # Each frame clears to transparent before the next one; index 0 is transparent.
        gif += b"\x21\xf9\x04\x09" + struct.pack("<H", DELAY) + b"\x00\x00"
        gif += b"\x2c" + struct.pack("<HHHHB", 0, 0, SIZE, SIZE, 0)
        gif += lzw_uncompressed(spinner_frame(step), 3)
    gif += b"\x3b"
    return bytes(gif)


def main(argv):
    if len(argv) > 2:
        sys.stderr.write("usage: make_icons.py [OUTPUT_FOLDER]\n")
        return 2
    root = argv[1] if len(argv) == 2 else os.path.dirname(os.path.abspath(__file__))
    images = os.path.join(root, "web", "images")
    os.makedirs(images, exist_ok=True)
    for name, body in sorted(ICONS.items()):
        with open(os.path.join(images, name + ".svg"), "w", encoding="ascii", newline="\n") as f:
            f.write(svg(body))
    with open(os.path.join(images, "loading-icon.gif"), "wb") as f:
        f.write(loading_gif())
    print("make_icons: %d icons and loading-icon.gif in %s" % (len(ICONS), images))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
