# Writes a white RGB PNG wider than ImageMagick's policy lets it make
# (16,384 columns here), with pictures it did make pasted in.
# Usage: make_wide_png.py OUT WIDTH HEIGHT [X Y PIECE.ppm]...
import struct, sys, zlib


def read_ppm(path):
    data = open(path, "rb").read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    assert fields[0] == b"P6" and fields[3] == b"255", path
    return int(fields[1]), int(fields[2]), data[at:]


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


out, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rows = [bytearray(b"\xff" * (3 * width)) for _ in range(height)]
args = sys.argv[4:]
for i in range(0, len(args), 3):
    x, y = int(args[i]), int(args[i + 1])
    w, h, pixels = read_ppm(args[i + 2])
    for r in range(min(h, height - y)):
        n = min(w, width - x)
        rows[y + r][3 * x:3 * (x + n)] = pixels[3 * w * r:3 * w * r + 3 * n]
raw = b"".join(b"\x00" + bytes(r) for r in rows)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")
open(out, "wb").write(png)
