#!/usr/bin/env python3
"""Draws the Suite icons into icons/suite/: the bundle icons (PNG and ICNS), the raw
32 x 32 RGBA window icon and the raw 44 x 44 RGBA tray template (black, glyph in alpha).
Run from the repository root; the output is committed."""
import math, os, struct, zlib

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "icons", "suite")
SS = 4  # supersampling per axis


def star(x, y, r=1.0, k=0.62):
    """Inside the symmetric four-pointed star |x|^k + |y|^k <= r^k (k < 1: concave sides)."""
    return (abs(x) / r) ** k + (abs(y) / r) ** k <= 1.0


def rounded_square(x, y, half=1.0, radius=0.45):
    ax, ay = abs(x), abs(y)
    inner = half - radius
    if ax <= inner or ay <= inner:
        return ax <= half and ay <= half
    return (ax - inner) ** 2 + (ay - inner) ** 2 <= radius ** 2


def app_icon(size):
    px = bytearray()
    for j in range(size):
        for i in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sj in range(SS):
                for si in range(SS):
                    x = ((i + (si + 0.5) / SS) / size) * 2 - 1
                    y = ((j + (sj + 0.5) / SS) / size) * 2 - 1
                    if not rounded_square(x, y, 0.9, 0.36):
                        continue
                    t = (y + 1) / 2
                    # night blue to teal, top to bottom
                    r, g, b = 24 + 8 * t, 38 + 110 * t, 92 + 60 * t
                    # a soft glow behind the star
                    glow = max(0.0, 1 - math.hypot(x, y) / 0.9) ** 2
                    r, g, b = r + 60 * glow, g + 70 * glow, b + 80 * glow
                    if star(x, y + 0.0, 0.62):
                        r, g, b = 250, 246, 232
                    acc[0] += r; acc[1] += g; acc[2] += b; acc[3] += 1
            n = SS * SS
            a = acc[3] / n
            if acc[3]:
                px += bytes([min(255, round(acc[0] / acc[3])), min(255, round(acc[1] / acc[3])),
                             min(255, round(acc[2] / acc[3])), round(255 * a)])
            else:
                px += b"\0\0\0\0"
    return bytes(px)


def tray_template(size):
    px = bytearray()
    for j in range(size):
        for i in range(size):
            hits = 0
            for sj in range(SS):
                for si in range(SS):
                    x = ((i + (si + 0.5) / SS) / size) * 2 - 1
                    y = ((j + (sj + 0.5) / SS) / size) * 2 - 1
                    hits += star(x, y, 0.86, 0.58)
            px += bytes([0, 0, 0, round(255 * hits / (SS * SS))])
    return bytes(px)


def png(size, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icns(entries):
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    os.makedirs(OUT, exist_ok=True)
    images = {s: app_icon(s) for s in (16, 32, 64, 128, 256)}
    pngs = {s: png(s, images[s]) for s in images}
    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.icns": icns([(b"icp4", pngs[16]), (b"icp5", pngs[32]), (b"ic11", pngs[64]),
                           (b"ic07", pngs[128]), (b"ic08", pngs[256])]),
        "window-32x32.rgba": images[32],
        "tray-44x44.rgba": tray_template(44),
        "tray-44x44.png": None,
    }
    files["tray-44x44.png"] = png(44, files["tray-44x44.rgba"])
    for name, data in files.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
