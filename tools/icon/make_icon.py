#!/usr/bin/env python3
"""Draws the program icon: a board seen from above, cut into nested rectangular parts.

Writes PNG images at 256, 64, 48, 32 and 16 pixels and ombrel.ico, which holds the same five
32-bit images PNG-compressed in that order. Standard library only; the output is deterministic,
so running it again gives identical files.

    tools/icon/make_icon.py [output folder]      (default: src/res of this repository)

The .ico goes into the output folder, the PNG images into its icons/ subfolder.
"""

import os
import struct
import sys
import zlib

SIZES = (256, 64, 48, 32, 16)

# Colours (r, g, b).
EDGE = (0x6B, 0x4A, 0x2B)     # board edge
BOARD = (0xF1, 0xDC, 0xB4)    # uncut board and offcuts
BLUE = (0x2E, 0x6D, 0xB4)
TEAL = (0x1F, 0x9C, 0x8F)
ORANGE = (0xEE, 0x8F, 0x2A)
GREEN = (0x6C, 0xA9, 0x3A)
PLUM = (0x8A, 0x55, 0xA6)

# Two drawings of the same idea. Coordinates are in grid units of the drawing; the grid is scaled
# to the image size. The coarse one keeps every edge and gap on whole pixels at 16, 32 and 48 px;
# the fine one has more parts and thinner saw cuts for the large images.
# Each drawing: (grid, board (x0, y0, x1, y1, corner radius), edge width, [(x0, y0, x1, y1, colour)]).
COARSE = (
    16,
    (1, 1, 15, 15, 1.5),
    1,
    [
        (3, 3, 9, 7, BLUE),
        (10, 3, 13, 10, ORANGE),
        (3, 8, 6, 13, TEAL),
        (7, 8, 9, 13, GREEN),
        (10, 11, 13, 13, BLUE),
    ],
)
FINE = (
    32,
    (2, 2, 30, 30, 2.5),
    1,
    [
        (4, 4, 16, 11, BLUE),
        (17, 4, 28, 9, ORANGE),
        (17, 10, 22, 20, TEAL),
        (23, 10, 28, 16, GREEN),
        (4, 12, 10, 28, ORANGE),
        (11, 12, 16, 20, PLUM),
        (11, 21, 22, 28, BLUE),
        (23, 17, 28, 24, TEAL),
    ],
)


def overlap(a0, a1, b0, b1):
    return max(0.0, min(a1, b1) - max(a0, b0))


def rect_coverage(x, y, r):
    """Exact share of pixel (x, y) covered by the axis-aligned rectangle r = (x0, y0, x1, y1)."""
    return overlap(x, x + 1, r[0], r[2]) * overlap(y, y + 1, r[1], r[3])


def rounded_coverage(x, y, r, radius, samples=8):
    """Share of pixel (x, y) covered by a rectangle with rounded corners."""
    x0, y0, x1, y1 = r
    c = rect_coverage(x, y, r)
    if c == 0.0 or radius <= 0:
        return c
    near_x = x < x0 + radius or x + 1 > x1 - radius
    near_y = y < y0 + radius or y + 1 > y1 - radius
    if not (near_x and near_y):
        return c
    inside = 0
    for j in range(samples):
        py = y + (j + 0.5) / samples
        for i in range(samples):
            px = x + (i + 0.5) / samples
            if not (x0 <= px < x1 and y0 <= py < y1):
                continue
            cx = min(max(px, x0 + radius), x1 - radius)
            cy = min(max(py, y0 + radius), y1 - radius)
            if (px - cx) ** 2 + (py - cy) ** 2 <= radius * radius:
                inside += 1
    return inside / (samples * samples)


def paint(pixels, size, coverage_of, colour, box):
    """Paints `colour` over the pixels with the given coverage function inside box (pixels)."""
    x0, y0, x1, y1 = box
    for y in range(max(0, int(y0)), min(size, int(y1) + 1)):
        row = pixels[y]
        for x in range(max(0, int(x0)), min(size, int(x1) + 1)):
            a = coverage_of(x, y)
            if a <= 0.0:
                continue
            r, g, b, da = row[x]
            oa = a + da * (1.0 - a)
            if oa <= 0.0:
                continue
            mix = [(colour[k] * a + (r, g, b)[k] * da * (1.0 - a)) / oa for k in range(3)]
            row[x] = (mix[0], mix[1], mix[2], oa)


def draw(size):
    grid, board, edge, parts = COARSE if size <= 48 else FINE
    s = size / grid
    pixels = [[(0.0, 0.0, 0.0, 0.0)] * size for _ in range(size)]

    outer = tuple(v * s for v in board[:4])
    radius = board[4] * s
    paint(pixels, size, lambda x, y: rounded_coverage(x, y, outer, radius), EDGE, outer)
    inner = (outer[0] + edge * s, outer[1] + edge * s, outer[2] - edge * s, outer[3] - edge * s)
    inner_radius = max(0.0, radius - edge * s)
    paint(pixels, size, lambda x, y: rounded_coverage(x, y, inner, inner_radius), BOARD, inner)

    part_radius = 0.25 * s if size >= 64 else 0.0
    for x0, y0, x1, y1, colour in parts:
        p = (x0 * s, y0 * s, x1 * s, y1 * s)
        paint(pixels, size, lambda x, y, p=p: rounded_coverage(x, y, p, part_radius), colour, p)
    return pixels


def png(pixels):
    size = len(pixels)
    raw = bytearray()
    for row in pixels:
        raw.append(0)  # filter: none
        for r, g, b, a in row:
            if a <= 0.0:
                raw += b"\0\0\0\0"
            else:
                raw += bytes(min(255, max(0, round(v))) for v in (r, g, b)) + bytes([round(a * 255)])

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def ico(images):
    """An icon file with PNG-compressed 32-bit entries, in the given order."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "src", "res")
    icons_dir = os.path.join(out_dir, "icons")
    os.makedirs(icons_dir, exist_ok=True)
    images = []
    for size in SIZES:
        data = png(draw(size))
        images.append((size, data))
        write(os.path.join(icons_dir, "tessary-nesting-%d.png" % size), data)
    write(os.path.join(out_dir, "ombrel.ico"), ico(images))


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


if __name__ == "__main__":
    main()
