#!/usr/bin/env python3
"""Draws examples/sample-plate.png: a small made-up licence plate, white
blocky characters on blue, for trying the client against the local stand-in.

The picture is drawn here from nothing, so the repository holds no photograph
of anyone's car. Run it again to rebuild the file; the output is the same
bytes every time."""

import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 120, 40
BLUE, WHITE = (20, 60, 170), (245, 245, 245)

# 3x5 glyphs, one string of five rows per character, "#" lit.
GLYPHS = {
    "A": ["###", "#.#", "###", "#.#", "#.#"],
    "1": [".#.", "##.", ".#.", ".#.", "###"],
    "2": ["###", "..#", "###", "#..", "###"],
    "3": ["###", "..#", "###", "..#", "###"],
    "4": ["#.#", "#.#", "###", "..#", "..#"],
    "5": ["###", "#..", "###", "..#", "###"],
    "·": ["...", "...", ".#.", "...", "..."],
}
TEXT = "A·12345"
SCALE = 4  # pixels per glyph cell


def draw():
    pixels = [[BLUE] * WIDTH for _ in range(HEIGHT)]
    for x in range(WIDTH):  # border
        pixels[1][x] = pixels[HEIGHT - 2][x] = WHITE
    for y in range(1, HEIGHT - 1):
        pixels[y][1] = pixels[y][WIDTH - 2] = WHITE
    left = (WIDTH - (len(TEXT) * 4 - 1) * SCALE) // 2
    top = (HEIGHT - 5 * SCALE) // 2
    for index, character in enumerate(TEXT):
        for row, cells in enumerate(GLYPHS[character]):
            for column, cell in enumerate(cells):
                if cell != "#":
                    continue
                for dy in range(SCALE):
                    for dx in range(SCALE):
                        x = left + (index * 4 + column) * SCALE + dx
                        pixels[top + row * SCALE + dy][x] = WHITE
    return pixels


def png(pixels):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    raw = b"".join(b"\0" + bytes(channel for pixel in row for channel in pixel) for row in pixels)
    header = struct.pack(">IIBBBBB", len(pixels[0]), len(pixels), 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "sample-plate.png")
    with open(target, "wb") as out:
        out.write(png(draw()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
