#!/usr/bin/env python3
"""Draws the window's logo, app/logo.png: a 250 x 289, 24-bit picture.

The window shows it stretched into 81 x 97 logical pixels; 250 x 289 gives more than three device pixels
per logical one, so it stays sharp on a screen at twice (or three times) the scale. PNG rather than a
bitmap: 2 KB in the program instead of 217 KB, and Qt reads it with the handler built into QtGui.

A globe with its meridians and parallels, an arrow rising from it (a file going up to the server) and a
blue, white and red band at the foot. Plain Python, no imaging library: the picture is computed pixel
by pixel, so the same script always gives the same bytes.

    scripts/make-logo.py [output]        (default: app/logo.png beside this script's project)
    scripts/make-logo.py --icons DIR     the desktop icons: DIR/SIZE.png, square, transparent around
                                         the logo, for the sizes of the hicolor theme

Each icon is drawn from the same shapes at its own size (4 x 4 samples a pixel), not scaled from the
picture, so that the small ones stay sharp.
"""
import math
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 250, 289

WHITE = (255, 255, 255)
NAVY = (20, 40, 110)
SEA = (40, 110, 190)
LINE = (210, 230, 250)
RED = (200, 30, 45)
BLUE = (0, 60, 160)


def colour_at(x, y):
    # Tricolour band at the foot.
    if y >= 249:
        if y < 253 or y >= 285:
            return NAVY
        third = WIDTH / 3
        return BLUE if x < third else WHITE if x < 2 * third else RED

    # The arrow: a shaft and a head above the globe's centre.
    cx, cy, r = 125.0, 150.0, 88.0
    if 113 <= x <= 137 and 40 <= y <= 170:
        return RED
    if 18 <= y < 62 and abs(x - cx) <= (y - 18) * 0.9:
        return RED

    # The globe: a disc with a rim, three parallels and three meridians.
    dx, dy = x - cx, y - cy
    d = math.hypot(dx, dy)
    if d <= r:
        if d >= r - 5:
            return NAVY
        for py in (-45.0, 0.0, 45.0):
            if abs(dy - py) < 1.6:
                return LINE
        half = math.sqrt(max(r * r - dy * dy, 0.0))
        for k in (-0.6, 0.0, 0.6):
            if abs(dx - k * half) < 1.6:
                return LINE
        return SEA
    return WHITE


ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def encode_png(width, height, rows, alpha):
    # Each row: filter type 0 (none), then its bytes; compressed at zlib's best level.
    raw = bytearray()
    for row in rows:
        raw.append(0)
        raw += row

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    colour_type = 6 if alpha else 2  # 8 bits per sample, RGBA or RGB
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def png():
    rows = (b"".join(bytes(colour_at(x, y)) for x in range(WIDTH)) for y in range(HEIGHT))
    return encode_png(WIDTH, HEIGHT, rows, alpha=False)


def icon(size):
    # The logo fitted to the square's height, centred; 4 x 4 samples a pixel, averaged.
    scale = HEIGHT / size
    left = (size - WIDTH / scale) / 2
    samples = 4
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            total, count = [0, 0, 0], 0
            for sy in range(samples):
                for sx in range(samples):
                    lx = (x - left + (sx + 0.5) / samples) * scale
                    ly = (y + (sy + 0.5) / samples) * scale
                    if 0 <= lx < WIDTH and 0 <= ly < HEIGHT:
                        colour = colour_at(lx, ly)
                        total = [t + c for t, c in zip(total, colour)]
                        count += 1
            if count:
                row += bytes(round(t / count) for t in total) + bytes([round(255 * count / samples ** 2)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return encode_png(size, size, rows, alpha=True)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if len(sys.argv) > 2 and sys.argv[1] == "--icons":
        os.makedirs(sys.argv[2], exist_ok=True)
        for size in ICON_SIZES:
            with open(os.path.join(sys.argv[2], "%d.png" % size), "wb") as f:
                f.write(icon(size))
        return
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "app", "logo.png")
    with open(out, "wb") as f:
        f.write(png())


if __name__ == "__main__":
    main()
