#!/usr/bin/python3
"""Writes the font fixtures of the font tests into OUTDIR: small valid fonts made with fontTools
and hostile ones made from them with byte patches.

Listed by the catalogue (PostScript names):
  tiny-glyf.ttf       TinySans-Regular      TrueType outlines
  tiny-cff.otf        TinyCff-Bold          CFF outlines, weight 700, italic
  name-at-limit.ttf   NameAtLimit           its name table is exactly 1 MiB long
  many-faces.ttc      Face000 ... Face127   a collection of 200 faces: only the first 128 count
Never listed:
  name-over-limit.ttf, num-tables-0.ttf, num-tables-513.ttf, num-tables-65535.ttf,
  name-past-end.ttf, name-wraps.ttf, truncated.ttf, huge-num-fonts.ttc, garbage.otf
"""

import os
import struct
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.t2CharStringPen import T2CharStringPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTCollection


def triangle(pen):
    pen.moveTo((0, 0))
    pen.lineTo((500, 0))
    pen.lineTo((250, 700))
    pen.closePath()


def build(family, style, psname, weight=400, cff=False, italic=False):
    fb = FontBuilder(1000, isTTF=not cff)
    order = [".notdef", "A"]
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({0x41: "A"})
    metrics = {name: (500, 0) for name in order}
    if cff:
        strings = {}
        for name in order:
            pen = T2CharStringPen(500, None)
            triangle(pen)
            strings[name] = pen.getCharString()
        fb.setupCFF(psname, {"FullName": f"{family} {style}"}, strings, {})
    else:
        glyphs = {}
        for name in order:
            pen = TTGlyphPen(None)
            triangle(pen)
            glyphs[name] = pen.glyph()
        fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": family, "styleName": style, "psName": psname})
    fb.setupOS2(usWeightClass=weight, fsSelection=0x01 if italic else 0x40)
    fb.setupPost()
    if italic:
        fb.font["head"].macStyle |= 0x02
    return fb.font


def compiled(font):
    from io import BytesIO

    out = BytesIO()
    font.save(out)
    return bytearray(out.getvalue())


def records(data):
    """(record position, tag, offset, length) of each table record of a single-face font."""
    count = struct.unpack_from(">H", data, 4)[0]
    for i in range(count):
        pos = 12 + 16 * i
        tag, _, offset, length = struct.unpack_from(">4sIII", data, pos)
        yield pos, tag, offset, length


def record_of(data, wanted):
    for rec in records(data):
        if rec[1] == wanted:
            return rec
    raise KeyError(wanted)


def with_name_table_of_length(data, total):
    """The font with its name table moved to the end of the file and padded to `total` bytes."""
    pos, _, offset, length = record_of(data, b"name")
    table = data[offset:offset + length]
    out = bytearray(data)
    while len(out) % 4:
        out.append(0)
    start = len(out)
    out += table + bytes(total - len(table))
    struct.pack_into(">II", out, pos + 8, start, total)
    return out


def patched(data, pos, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, pos, value)
    return out


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)

    def write(name, data):
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)

    tiny = compiled(build("Tiny Sans", "Regular", "TinySans-Regular"))
    write("tiny-glyf.ttf", tiny)
    write("tiny-cff.otf", compiled(build("Tiny Cff", "Bold Italic", "TinyCff-Bold", 700, True, True)))

    limit = 1 << 20
    at_limit = compiled(build("Name At Limit", "Regular", "NameAtLimit"))
    write("name-at-limit.ttf", with_name_table_of_length(at_limit, limit))
    over = compiled(build("Name Over Limit", "Regular", "NameOverLimit"))
    write("name-over-limit.ttf", with_name_table_of_length(over, limit + 1))

    for count in (0, 513, 65535):
        write(f"num-tables-{count}.ttf", patched(tiny, 4, ">H", count))
    name_pos = record_of(tiny, b"name")[0]
    write("name-past-end.ttf", patched(tiny, name_pos + 8, ">I", len(tiny) - 4))
    write("name-wraps.ttf", patched(patched(tiny, name_pos + 8, ">I", 0xFFFFFFF0), name_pos + 12, ">I", 0x100))
    write("truncated.ttf", tiny[: name_pos + 20])

    faces = [build("Many Faces", f"Style {i:03d}", f"Face{i:03d}") for i in range(200)]
    collection = TTCollection()
    collection.fonts = faces
    collection.save(os.path.join(outdir, "many-faces.ttc"), shareTables=True)

    huge = bytearray(b"ttcf\x00\x01\x00\x00\xff\xff\xff\xff")
    huge += struct.pack(">II", 20, 20)
    write("huge-num-fonts.ttc", huge + tiny)
    write("garbage.otf", b"OTTO" + bytes(range(256)) * 4)


if __name__ == "__main__":
    main()
