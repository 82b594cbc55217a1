#!/usr/bin/python3
"""Texture-pack hashes computed independently of the program, with python3-xxhash.

Reads the file named by its argument, lines "format width height texels-hex palette-hex" ("-" for no
palette), and prints, per line,
"level0-size texture-hash tlut-hash", the hashes as 16 hexadecimal digits and "none" where there is none.
"""
import sys

import xxhash


def tiles(n, t):
    return (n + t - 1) // t


def console_buffer_size(w, h, fmt):
    """The console's texture buffer size of one level (GXGetTexBufferSize without mipmaps)."""
    if fmt in (0, 8, 14, 32, 48):
        tw, th = 8, 8
    elif fmt in (1, 2, 9, 17, 34, 39, 40, 41, 42, 57, 58):
        tw, th = 8, 4
    elif fmt in (3, 4, 5, 6, 10, 19, 22, 35, 43, 44, 60):
        tw, th = 4, 4
    else:
        tw, th = 1, 1
    tile_bytes = 64 if (fmt & ~0x10) == 6 else 32
    return tiles(w & 0xFFFF, tw) * tiles(h & 0xFFFF, th) * tile_bytes


def level0_size(w, h, fmt):
    table = {
        0: (8, 8, 32), 8: (8, 8, 32), 14: (8, 8, 32),
        1: (8, 4, 32), 2: (8, 4, 32), 9: (8, 4, 32),
        3: (4, 4, 32), 4: (4, 4, 32), 5: (4, 4, 32), 10: (4, 4, 32),
        6: (4, 4, 64), 78: (4, 4, 8),
        65: (1, 1, 1), 67: (1, 1, 2), 70: (1, 1, 4),
    }
    if fmt in table:
        tw, th, b = table[fmt]
        return tiles(w, tw) * tiles(h, th) * b
    return console_buffer_size(w, h, fmt)


def indices(fmt, data):
    if fmt == 8:
        for b in data:
            yield b & 15
            yield b >> 4
    elif fmt == 9:
        yield from data
    else:
        for i in range(0, len(data) - 1, 2):
            yield ((data[i] << 8) | data[i + 1]) & 0x3FFF


def main():
    with open(sys.argv[1]) as cases:
        lines = cases.read().splitlines()
    for line in lines:
        fmt, w, h, texels, palette = line.split()
        fmt, w, h = int(fmt), int(w), int(h)
        data = bytes.fromhex(texels)
        size = level0_size(w, h, fmt)
        level0 = data[:size]
        assert len(level0) == size, "the test gave too few texel bytes"
        tex = xxhash.xxh64(level0, seed=0).hexdigest() if size else "0" * 16
        tlut = "none"
        if fmt in (8, 9, 10) and palette != "-" and size:
            pal = bytes.fromhex(palette)
            used = list(indices(fmt, level0))
            lo, hi = min(used), max(used)
            if 2 * (hi + 1) <= len(pal):
                tlut = xxhash.xxh64(pal[2 * lo:2 * (hi + 1)], seed=0).hexdigest()
        print(size, tex, tlut)


if __name__ == "__main__":
    main()
