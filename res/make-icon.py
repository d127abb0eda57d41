#!/usr/bin/env python3
"""Draws Pelorin's main icon, 32 x 32 in the 16 standard colours, into pelorin.ico, and the
same picture for Linux desktops into hicolor/SIZExSIZE/apps/pelorin.png at 16, 32, 48 and 256
pixels.

Run it after changing the picture below; the build reads only the files it writes.
"""
import pathlib
import struct
import zlib

# The 16 colours of the standard Windows palette, by the letter the picture uses.
PALETTE = [
    ("k", (0, 0, 0)), ("r", (128, 0, 0)), ("g", (0, 128, 0)), ("o", (128, 128, 0)),
    ("n", (0, 0, 128)), ("m", (128, 0, 128)), ("t", (0, 128, 128)), ("s", (192, 192, 192)),
    ("d", (128, 128, 128)), ("R", (255, 0, 0)), ("G", (0, 255, 0)), ("Y", (255, 255, 0)),
    ("B", (0, 0, 255)), ("M", (255, 0, 255)), ("C", (0, 255, 255)), ("w", (255, 255, 255)),
]

# A script page with three variant lines, and an arrow making the middle one active.
# "." is transparent.
PICTURE = """
................................
....kkkkkkkkkkkkkkkkkkk.........
....kwwwwwwwwwwwwwwwwwkk........
....kwwwwwwwwwwwwwwwwwksk.......
....kwwwwwwwwwwwwwwwwwkssk......
....kwwwwwwwwwwwwwwwwwkkkkk.....
....kwwwwwwwwwwwwwwwwwwwwwk.....
....kwwnnnnnnnnnnnnnnnnwwwk.....
....kwwnnnnnnnnnnnnnnnnwwwk.....
....kwwwwwwwwwwwwwwwwwwwwwk.....
....kwwwwwwwwwwwwwwwwwwwwwk.....
....kwwddddddddddddwwwwwwwk.....
....kwwwwwwwwwwwwwwwwwwwwwk.....
....kwwwwwwwwwwwwwwwwwwwwwk.....
....kwwgggggggggggggggggwwk.....
....kwwgggggggggggggggggwwkk....
....kwwwwwwwwwwwwwwwwwwwwwkGk...
....kwwwwwwwwwwwwwwwwwwwwwkGGk..
....kwwddddddddddwwwwkkkkkkGGGk.
....kwwwwwwwwwwwwwwwwkGGGGGGGGGk
....kwwwwwwwwwwwwwwwwkGGGGGGGGk.
....kwwrrrrrrrrrrrrrrkkkkkkGGk..
....kwwrrrrrrrrrrrrrrwwwwwkGk...
....kwwwwwwwwwwwwwwwwwwwwwkk....
....kwwwwwwwwwwwwwwwwwwwwwk.....
....kwwddddddddddddddwwwwwk.....
....kwwwwwwwwwwwwwwwwwwwwwk.....
....kwwwwwwwwwwwwwwwwwwwwwk.....
....kwwwwwwwwwwwwwwwwwwwwwk.....
....kkkkkkkkkkkkkkkkkkkkkkk.....
................................
................................
"""


# The sizes of the desktop's icon theme: menus, task bars, file managers' lists and large views.
PNG_SIZES = (16, 32, 48, 256)


def rgba_rows(rows):
    """The picture as rows of (r, g, b, a), "." fully transparent."""
    colour = dict(PALETTE)
    return [[(0, 0, 0, 0) if c == "." else (*colour[c], 255) for c in row] for row in rows]


def resampled(pixels, size):
    """pixels (square) at size x size: each new pixel the area-weighted mean of the old ones it
    covers, in premultiplied alpha, so that whole multiples (256 = 8 x 32) stay exact and
    smaller or odd sizes lose no line outright."""
    old = len(pixels)
    scale = old / size
    out = []
    for ty in range(size):
        row = []
        for tx in range(size):
            x0, x1, y0, y1 = tx * scale, (tx + 1) * scale, ty * scale, (ty + 1) * scale
            sums = [0.0, 0.0, 0.0, 0.0]
            for sy in range(int(y0), min(old, int(-(-y1 // 1)))):
                wy = min(y1, sy + 1) - max(y0, sy)
                for sx in range(int(x0), min(old, int(-(-x1 // 1)))):
                    w = wy * (min(x1, sx + 1) - max(x0, sx))
                    r, g, b, a = pixels[sy][sx]
                    sums[0] += w * r * a
                    sums[1] += w * g * a
                    sums[2] += w * b * a
                    sums[3] += w * a
            area = scale * scale
            alpha = sums[3] / area
            if alpha == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(round(sums[i] / sums[3]) for i in range(3)) + (round(alpha),))
        out.append(row)
    return out


def png(pixels):
    """An 8-bit RGBA PNG of pixels, the same bytes on every run."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    height, width = len(pixels), len(pixels[0])
    raw = b"".join(b"\0" + bytes(v for pixel in row for v in pixel) for row in pixels)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    rows = PICTURE.strip("\n").split("\n")
    assert len(rows) == 32 and all(len(row) == 32 for row in rows), "the picture must be 32 x 32"
    index = {letter: i for i, (letter, _) in enumerate(PALETTE)}

    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for _, (r, g, b) in PALETTE)
    colours, mask = b"", b""
    for row in reversed(rows):  # bitmaps are stored bottom-up
        pixels = [index.get(c, 0) for c in row]
        colours += bytes((pixels[i] << 4) | pixels[i + 1] for i in range(0, 32, 2))
        bits = "".join("1" if c == "." else "0" for c in row)
        mask += int(bits, 2).to_bytes(4, "big")

    header = struct.pack("<IiiHHIIiiII", 40, 32, 64, 1, 4, 0, len(colours) + len(mask), 0, 0, 16, 0)
    image = header + palette + colours + mask
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 32, 32, 16, 0, 1, 4, len(image), 22)
    here = pathlib.Path(__file__).parent
    (here / "pelorin.ico").write_bytes(directory + image)

    pixels = rgba_rows(rows)
    for size in PNG_SIZES:
        path = here / "hicolor" / f"{size}x{size}" / "apps" / "pelorin.png"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(png(resampled(pixels, size)))


if __name__ == "__main__":
    main()
