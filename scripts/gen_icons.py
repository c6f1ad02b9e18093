#!/usr/bin/env python3
"""Draw the QUARN shield emblem and write the icon files the app ships.

Writes, relative to the repository root:
  src/app/web/appicon.ico                  program icon (blue shield, keyhole),
                                           16/32/48/64 px DIB + 256 px PNG
  src/app/web/shields/<colour>.ico         status shields, 16/32/48 px DIB
  src/app/web/shields/shield_<colour>_<n>.bgra
                                           raw top-down BGRA, straight alpha,
                                           n in 16, 20, 24, 32, 48
for colour in green, red, yellow.

Standard library only. The output is deterministic: every pixel comes from
the same float arithmetic and the PNG data is compressed with fixed settings.
Run it without arguments after changing the drawing; commit the outputs.
"""

import math
import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WEB_DIR = os.path.join(ROOT, "src", "app", "web")
SHIELD_DIR = os.path.join(WEB_DIR, "shields")

SUPERSAMPLE = 4  # 4x4 samples per pixel

# Shield outline in unit coordinates (x right, y down, both 0..1).
CX = 0.5
TOP = 0.06
BOTTOM = 0.965
HALF_W = 0.41
SHOULDER = 0.42  # sides run straight down to here, then curve to the point
CORNER_R = 0.13

# Colour sets: (rim, fill at top, fill at bottom), RGB.
PALETTES = {
    "green": ((22, 102, 46), (72, 196, 104), (34, 150, 68)),
    "red": ((128, 24, 24), (236, 92, 80), (198, 44, 38)),
    "yellow": ((150, 100, 0), (250, 200, 50), (226, 150, 0)),
    "blue": ((22, 58, 122), (86, 150, 232), (38, 96, 190)),
}

STATUS_COLOURS = ("green", "red", "yellow")
RAW_SIZES = (16, 20, 24, 32, 48)
STATUS_ICO_SIZES = (16, 32, 48)
APP_ICO_SIZES = (16, 32, 48, 64, 256)


# ---------------------------------------------------------------- geometry

def shield_contains(x, y, inset):
    """True if (x, y) lies inside the shield outline shrunk by `inset`."""
    top = TOP + inset
    w = HALF_W - inset
    r = max(CORNER_R - inset, 0.0)
    # The point moves up more than the sides move in, so the rim keeps
    # roughly even thickness along the slanted lower edges.
    bottom = BOTTOM - inset * 2.2
    if y < top or y > bottom:
        return False
    dx = abs(x - CX)
    if y <= SHOULDER:
        half = w
    else:
        s = (y - SHOULDER) / (bottom - SHOULDER)
        half = w * (1.0 - s * s)
    if dx > half:
        return False
    if y < top + r and dx > w - r:
        ex = dx - (w - r)
        ey = (top + r) - y
        return ex * ex + ey * ey <= r * r
    return True


def seg_dist(px, py, ax, ay, bx, by):
    """Distance from point p to segment a-b."""
    vx, vy = bx - ax, by - ay
    t = ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)
    t = min(max(t, 0.0), 1.0)
    qx, qy = ax + t * vx - px, ay + t * vy - py
    return math.sqrt(qx * qx + qy * qy)


CHECK_POINTS = ((0.30, 0.49), (0.445, 0.635), (0.71, 0.34))


def in_check(x, y, size):
    # Keep the stroke at least ~1.5 px wide so it survives at 16 px.
    half = max(0.055, 0.75 / size)
    (ax, ay), (bx, by), (cx, cy) = CHECK_POINTS
    return (seg_dist(x, y, ax, ay, bx, by) <= half
            or seg_dist(x, y, bx, by, cx, cy) <= half)


def in_keyhole(x, y, size):
    # Round head plus a stem that widens towards the bottom. At small sizes
    # the head grows and the stem thins so the two still read apart.
    head_y, head_r = 0.385, max(0.10, 2.0 / size)
    dx, dy = x - CX, y - head_y
    if dx * dx + dy * dy <= head_r * head_r:
        return True
    stem_top, stem_bot = head_y, 0.70
    if stem_top <= y <= stem_bot:
        t = (y - stem_top) / (stem_bot - stem_top)
        half = max(0.04, 0.55 / size) + max(0.035, 0.5 / size) * t
        return abs(dx) <= half
    return False


# ---------------------------------------------------------------- drawing

def lerp(a, b, t):
    return a + (b - a) * t


def render(size, palette, mark):
    """Return size*size straight-alpha RGBA tuples (0..255), rows top-down."""
    rim, fill_top, fill_bot = PALETTES[palette]
    inset = max(1.15 / size, 0.04)  # rim thickness, never under ~1 px
    n = SUPERSAMPLE
    inv = 1.0 / (size * n)
    samples = n * n
    out = []
    for py in range(size):
        for px in range(size):
            sr = sg = sb = sa = 0.0
            for sy in range(n):
                y = (py * n + sy + 0.5) * inv
                for sx in range(n):
                    x = (px * n + sx + 0.5) * inv
                    if not shield_contains(x, y, 0.0):
                        continue
                    if not shield_contains(x, y, inset):
                        c = rim
                    elif mark(x, y, size):
                        c = (255, 255, 255)
                    else:
                        t = min(max((y - TOP) / (BOTTOM - TOP), 0.0), 1.0)
                        c = [lerp(fill_top[i], fill_bot[i], t) for i in range(3)]
                        if x < CX:
                            # Lit left half: blend a little white in.
                            c = [lerp(v, 255.0, 0.16) for v in c]
                    sr += c[0]
                    sg += c[1]
                    sb += c[2]
                    sa += 1.0
            if sa == 0.0:
                out.append((0, 0, 0, 0))
                continue
            # Samples are all opaque, so averaging over covered samples gives
            # the straight (unpremultiplied) colour directly.
            out.append((int(sr / sa + 0.5), int(sg / sa + 0.5),
                        int(sb / sa + 0.5), int(sa * 255.0 / samples + 0.5)))
    return out


# ---------------------------------------------------------------- encoding

def to_bgra(pixels):
    return b"".join(struct.pack("BBBB", b, g, r, a) for r, g, b, a in pixels)


def encode_dib(size, pixels):
    """32-bit BMP body for an ICO entry: header, bottom-up XOR, AND mask."""
    rows = [to_bgra(pixels[y * size:(y + 1) * size]) for y in range(size)]
    xor = b"".join(reversed(rows))
    mask_stride = ((size + 31) // 32) * 4
    mask_rows = []
    for y in range(size):
        bits = bytearray(mask_stride)
        for x in range(size):
            if pixels[y * size + x][3] == 0:
                bits[x >> 3] |= 0x80 >> (x & 7)
        mask_rows.append(bytes(bits))
    mask = b"".join(reversed(mask_rows))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         len(xor) + len(mask), 0, 0, 0, 0)
    return header + xor + mask


def png_chunk(kind, data):
    crc = zlib.crc32(kind + data) & 0xFFFFFFFF
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def encode_png(size, pixels):
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # filter: none
        for r, g, b, a in pixels[y * size:(y + 1) * size]:
            raw += bytes((r, g, b, a))
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr)
            + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + png_chunk(b"IEND", b""))


def encode_ico(images):
    """images: list of (size, body bytes). Sizes of 256 are written as 0."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    bodies = b""
    for size, body in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32,
                               len(body), offset)
        offset += len(body)
        bodies += body
    return header + entries + bodies


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print("wrote %s (%d bytes)" % (os.path.relpath(path, ROOT), len(data)))


def main():
    cache = {}

    def image(size, palette, mark):
        key = (size, palette, mark.__name__)
        if key not in cache:
            cache[key] = render(size, palette, mark)
        return cache[key]

    images = []
    for size in APP_ICO_SIZES:
        px = image(size, "blue", in_keyhole)
        body = encode_png(size, px) if size >= 256 else encode_dib(size, px)
        images.append((size, body))
    write(os.path.join(WEB_DIR, "appicon.ico"), encode_ico(images))

    for colour in STATUS_COLOURS:
        images = [(s, encode_dib(s, image(s, colour, in_check)))
                  for s in STATUS_ICO_SIZES]
        write(os.path.join(SHIELD_DIR, colour + ".ico"), encode_ico(images))
        for s in RAW_SIZES:
            write(os.path.join(SHIELD_DIR, "shield_%s_%d.bgra" % (colour, s)),
                  to_bgra(image(s, colour, in_check)))


if __name__ == "__main__":
    main()
