"""Our own test images and PNM files, written and read by hand (no imaging library).

An image is (width, height, pixels) with pixels a bytes object of red, green, blue triples.
"""

import zlib


def card(width, height):
    """Colour test card: eight bars on top, a hue sweep, a grey step, a checker at the foot."""
    bars = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
            (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]
    out = bytearray()
    for y in range(height):
        band = 4 * y // max(height, 1)
        for x in range(width):
            if band == 0:
                colour = bars[8 * x // max(width, 1)]
            elif band == 1:
                colour = ((x * 255) // max(width - 1, 1), (y * 37) % 256, 255 - (x * 11) % 256)
            elif band == 2:
                level = (16 * x // max(width, 1)) * 17
                colour = (level, level, level)
            else:
                colour = (192, 32, 0) if (x // 2 + y // 2) % 2 else (0, 64, 200)
            out += bytes(colour)
    return width, height, bytes(out)


def grey_ramp(width, height):
    out = bytearray()
    for y in range(height):
        for x in range(width):
            level = (40 + x * 215 // max(width - 1, 1) + y) % 256
            out += bytes((level, level, level))
    return width, height, bytes(out)


def text_page(width, height):
    """Black marks on white in rows of word-like blocks: a page of text at a glance."""
    out = bytearray()
    for y in range(height):
        for x in range(width):
            line, row = divmod(y, 6)
            word = (x + 3 * line) // 5
            ink = row < 4 and (x + 3 * line) % 5 != 4 and (word * 7 + line) % 3 != 0 \
                and (x * 13 + y * 7) % 4 != 0
            level = 0 if ink else 255
            out += bytes((level, level, level))
    return width, height, bytes(out)


def few_colours(width, height):
    """Twelve colours: fits 4 bits exactly."""
    colours = [(10 * i, 255 - 20 * i, (i * 97) % 256) for i in range(12)]
    out = bytearray()
    for y in range(height):
        for x in range(width):
            out += bytes(colours[(x // 3 + y) % 12])
    return width, height, bytes(out)


def is_grey(image):
    pixels = image[2]
    return all(pixels[i] == pixels[i + 1] == pixels[i + 2] for i in range(0, len(pixels), 3))


def write_pnm(path, image):
    """PPM for colour, PGM for grey, PBM for black and white only."""
    width, height, pixels = image
    levels = set(pixels)
    with open(path, "wb") as out:
        if is_grey(image) and levels <= {0, 255} and path.endswith(".pbm"):
            out.write(b"P4\n%d %d\n" % (width, height))
            for y in range(height):
                line = bytearray((width + 7) // 8)
                for x in range(width):
                    if pixels[3 * (y * width + x)] == 0:
                        line[x // 8] |= 0x80 >> (x % 8)
                out.write(line)
        elif is_grey(image) and path.endswith(".pgm"):
            out.write(b"P5\n%d %d\n255\n" % (width, height))
            out.write(pixels[0::3])
        else:
            out.write(b"P6\n%d %d\n255\n" % (width, height))
            out.write(pixels)


def _tokens(data, count, at):
    values = []
    while len(values) < count:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        start = at
        while at < len(data) and not data[at:at + 1].isspace():
            at += 1
        values.append(data[start:at])
    return values, at


def read_pnm(data):
    """Every image of a PNM stream (P4, P5, P6) as (width, height, rgb bytes)."""
    images = []
    at = 0
    while at < len(data) and data[at:at + 1] == b"P":
        kind = data[at + 1:at + 2]
        at += 2
        if kind == b"4":
            (width, height), at = _tokens(data, 2, at)
            width, height = int(width), int(height)
            at += 1
            stride = (width + 7) // 8
            out = bytearray()
            for y in range(height):
                for x in range(width):
                    bit = data[at + y * stride + x // 8] >> (7 - x % 8) & 1
                    out += b"\0\0\0" if bit else b"\xff\xff\xff"
            at += stride * height
        else:
            (width, height, maxval), at = _tokens(data, 3, at)
            width, height = int(width), int(height)
            if int(maxval) != 255:
                raise ValueError("maxval %s" % maxval)
            at += 1
            if kind == b"5":
                grey = data[at:at + width * height]
                out = bytearray(b for g in grey for b in (g, g, g))
                at += width * height
            elif kind == b"6":
                out = data[at:at + 3 * width * height]
                at += 3 * width * height
            else:
                raise ValueError("PNM type P%s" % kind.decode())
        images.append((width, height, bytes(out)))
        while data[at:at + 1].isspace():
            at += 1
    return images


def inverted(image):
    width, height, pixels = image
    return width, height, bytes(255 - b for b in pixels)


def run_length(line):
    """One plane line in PCX run-length bytes: runs of at most 63, a lone byte below 0xC0 as
    itself."""
    out = bytearray()
    at = 0
    while at < len(line):
        end = at
        while end < len(line) and end - at < 63 and line[end] == line[at]:
            end += 1
        if end - at > 1 or line[at] >= 0xC0:
            out += bytes((0xC0 | (end - at), line[at]))
        else:
            out.append(line[at])
        at = end
    return bytes(out)


def bilevel_page(width, height, line_of):
    """A 1-bit run-length PCX page, black 0 and white 1; line_of(y) gives row y packed from the
    top bit. Lines that repeat are coded once, so a huge page of few kinds of row is small."""
    line_bytes = (width + 7) // 8 + (width + 7) // 8 % 2

    def le16(value):
        return value.to_bytes(2, "little")

    header = bytearray(128)
    header[0:4] = bytes((10, 5, 1, 1))
    header[8:12] = le16(width - 1) + le16(height - 1)
    header[12:16] = le16(72) + le16(72)
    header[16:22] = bytes((0, 0, 0, 255, 255, 255))
    header[65] = 1
    header[66:70] = le16(line_bytes) + le16(1)
    coded = {}
    out = bytearray(header)
    for y in range(height):
        line = line_of(y)
        assert len(line) == line_bytes
        if line not in coded:
            coded[line] = run_length(line)
        out += coded[line]
    return bytes(out)


# Adam7: (first column, first row, column step, row step) of each pass.
_ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
          (0, 1, 1, 2))


def _png_filtered(raw, above, bpp, kind):
    """raw filtered by PNG filter kind (0-4) against the row above."""
    out = bytearray(len(raw))
    for i, value in enumerate(raw):
        a = raw[i - bpp] if i >= bpp else 0
        b = above[i]
        c = above[i - bpp] if i >= bpp else 0
        if kind == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            guess = a if pa <= pb and pa <= pc else b if pb <= pc else c
        else:
            guess = (0, a, b, (a + b) // 2)[kind]
        out[i] = (value - guess) % 256
    return bytes(out)


def png_file(width, height, depth, colour_type, sample, palette=b"", trns=None, interlace=False,
             after_pixels=()):
    """A PNG made by hand: sample(x, y) gives a pixel's samples (a tuple); rows take the five
    filters in turn; the IDAT stream is split in chunks of 50 bytes; after_pixels are (type,
    data) chunks between the last IDAT and IEND."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    bpp = max(1, channels * depth // 8)

    def packed(xs, y):
        bits, count, out = 0, 0, bytearray()
        for x in xs:
            for value in sample(x, y):
                if depth == 16:
                    out += value.to_bytes(2, "big")
                    continue
                bits, count = bits << depth | value, count + depth
                if count == 8:
                    out.append(bits)
                    bits, count = 0, 0
        if count:
            out.append(bits << (8 - count))
        return bytes(out)

    passes = _ADAM7 if interlace else ((0, 0, 1, 1),)
    stream, kind = bytearray(), 0
    for x0, y0, dx, dy in passes:
        xs = range(x0, width, dx)
        above = None
        for y in range(y0, height, dy):
            if not xs:
                break
            raw = packed(xs, y)
            above = above or bytes(len(raw))
            stream += bytes((kind,)) + _png_filtered(raw, above, bpp, kind)
            above, kind = raw, (kind + 1) % 5
    compressed = zlib.compress(bytes(stream))

    def chunk(kind, data):
        body = kind.encode() + data
        return len(data).to_bytes(4, "big") + body + zlib.crc32(body).to_bytes(4, "big")

    out = b"\x89PNG\r\n\x1a\n" + chunk("IHDR", width.to_bytes(4, "big") + height.to_bytes(4, "big")
                                      + bytes((depth, colour_type, 0, 0, int(interlace))))
    if palette:
        out += chunk("PLTE", palette)
    if trns is not None:
        out += chunk("tRNS", trns)
    for at in range(0, len(compressed), 50):
        out += chunk("IDAT", compressed[at:at + 50])
    for kind, data in after_pixels:
        out += chunk(kind, data)
    return out + chunk("IEND", b"")
