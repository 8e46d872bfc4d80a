#!/usr/bin/env python3
"""Draws Tarnivo's icon and writes it as an ICO file: 48, 32 and 16 pixels
square, each at 4, 8 and 24 bits per pixel. The same input gives the same
bytes, so the checked-in file can be compared with a fresh one."""
import struct
import sys

SIZES = (48, 32, 16)
DEPTHS = (4, 8, 24)

# The 16 colours every 4-bit display has.
VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
       (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
       (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
# 6x6x6 colour cube, then a grey ramp, 256 in all.
CUBE = [(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)]
CUBE += [(8 + 6 * i,) * 3 for i in range(40)]

TEAL, WHITE, ORANGE = (0, 128, 128), (255, 255, 255), (255, 160, 0)


def design(x, y):
    """Colour at (x, y) in the unit square, or None where the icon is clear:
    a teal disc holding a white T with an orange plug under its stem."""
    dx, dy = x - 0.5, y - 0.5
    if dx * dx + dy * dy > 0.25:
        return None
    if 0.22 <= x <= 0.78 and 0.2 <= y <= 0.34:
        return WHITE
    if 0.42 <= x <= 0.58 and 0.34 <= y <= 0.66:
        return WHITE
    if 0.36 <= x <= 0.64 and 0.7 <= y <= 0.82:
        return ORANGE
    return TEAL


def nearest(palette, colour):
    return min(range(len(palette)),
               key=lambda i: sum((a - b) ** 2 for a, b in zip(palette[i], colour)))


def row_bytes(bits):
    return (bits + 31) // 32 * 4


def image(size, depth):
    palette = {4: VGA, 8: CUBE, 24: []}[depth]
    pixels = [[design((x + 0.5) / size, (y + 0.5) / size) for x in range(size)]
              for y in range(size)]
    colour_rows, mask_rows = [], []
    for row in reversed(pixels):  # bitmaps run bottom up
        if depth == 24:
            data = b"".join(bytes((c or (0, 0, 0))[::-1]) for c in row)
        else:
            indices = [nearest(palette, c) if c else 0 for c in row]
            if depth == 8:
                data = bytes(indices)
            else:
                data = bytes((indices[i] << 4) | indices[i + 1] for i in range(0, size, 2))
        colour_rows.append(data.ljust(row_bytes(size * depth), b"\0"))
        mask = 0
        for x, c in enumerate(row):
            if c is None:
                mask |= 1 << (size - 1 - x)
        mask_rows.append(mask.to_bytes((size + 7) // 8, "big").ljust(row_bytes(size), b"\0"))
    colours = b"".join(colour_rows)
    masks = b"".join(mask_rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, depth, 0,
                         len(colours) + len(masks), 0, 0, len(palette), 0)
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    return header + table + colours + masks


def icon():
    images = [(size, depth, image(size, depth)) for size in SIZES for depth in DEPTHS]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, depth, data in images:
        out += struct.pack("<BBBBHHII", size, size, 16 if depth == 4 else 0, 0, 1, depth,
                           len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, _, data in images)


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(icon())
