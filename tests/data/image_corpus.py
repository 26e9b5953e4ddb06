"""Image files made at test time: by OpenCV, by two independent encoders
(Pillow and tifffile), and by hand for the legal but unusual layouts that
cameras and other writers produce. Each table row is a name and a maker of
the file's bytes, so that nothing binary lives in the repository."""

import io
import struct
import zlib

import cv2
import numpy as np
import tifffile
from PIL import Image, features

from conftest import make_picture

# ---------------------------------------------------------------------------
# Pictures


def _colour(height: int = 24, width: int = 32) -> np.ndarray:
    return make_picture(height, width)


def _grey(height: int = 24, width: int = 32) -> np.ndarray:
    return make_picture(height, width, channels=1)


def _rgba(height: int = 24, width: int = 32) -> np.ndarray:
    return make_picture(height, width, channels=4)


def _grey16(height: int = 24, width: int = 32) -> np.ndarray:
    return make_picture(height, width, channels=1).astype(np.uint16) * 257


def opencv(ext: str, image: np.ndarray) -> bytes:
    ok, encoded = cv2.imencode(ext, image)
    assert ok
    return encoded.tobytes()


# ---------------------------------------------------------------------------
# Pillow


def pillow(image: Image.Image, fmt: str, **options) -> bytes:
    out = io.BytesIO()
    image.save(out, fmt, **options)
    return out.getvalue()


def _pil(mode: str = "RGB", size: tuple[int, int] = (32, 24)) -> Image.Image:
    width, height = size
    if mode in ("RGB", "RGBA"):
        channels = len(mode)
        return Image.fromarray(make_picture(height, width, channels=channels), mode)
    if mode == "I;16":
        return Image.fromarray(_grey16(height, width))
    if mode == "F":
        return Image.fromarray(_grey(height, width).astype(np.float32) / 255)
    return Image.fromarray(_grey(height, width)).convert(mode)


def _exif_with_thumbnail() -> bytes:
    exif = Image.Exif()
    exif[0x010F] = "Maker"
    return exif.tobytes()


PILLOW = [
    ("png-rgb", lambda: pillow(_pil("RGB"), "PNG")),
    ("png-rgba", lambda: pillow(_pil("RGBA"), "PNG")),
    ("png-grey", lambda: pillow(_pil("L"), "PNG")),
    ("png-bilevel", lambda: pillow(_pil("1"), "PNG")),
    ("png-palette", lambda: pillow(_pil("P"), "PNG")),
    ("png-16bit", lambda: pillow(_pil("I;16"), "PNG")),
    ("png-optimized", lambda: pillow(_pil("RGB"), "PNG", optimize=True)),
    ("png-animated", lambda: pillow(_pil("RGB"), "PNG", save_all=True, append_images=[_pil("RGB")])),
    ("jpeg-baseline", lambda: pillow(_pil("RGB"), "JPEG", quality=90)),
    ("jpeg-progressive", lambda: pillow(_pil("RGB"), "JPEG", progressive=True)),
    ("jpeg-optimized", lambda: pillow(_pil("RGB"), "JPEG", optimize=True, quality=30)),
    ("jpeg-444", lambda: pillow(_pil("RGB"), "JPEG", subsampling=0)),
    ("jpeg-grey", lambda: pillow(_pil("L"), "JPEG")),
    ("jpeg-cmyk", lambda: pillow(_pil("RGB").convert("CMYK"), "JPEG")),
    ("jpeg-exif", lambda: pillow(_pil("RGB"), "JPEG", exif=_exif_with_thumbnail())),
    ("jpeg-comment", lambda: pillow(_pil("RGB"), "JPEG", comment=b"a comment")),
    ("jpeg-restart", lambda: pillow(_pil("RGB", (64, 48)), "JPEG", restart_marker_blocks=1)),
    ("bmp-rgb", lambda: pillow(_pil("RGB"), "BMP")),
    ("bmp-grey", lambda: pillow(_pil("L"), "BMP")),
    ("bmp-bilevel", lambda: pillow(_pil("1"), "BMP")),
    ("bmp-palette", lambda: pillow(_pil("P"), "BMP")),
    ("tiff-raw", lambda: pillow(_pil("RGB"), "TIFF")),
    ("tiff-lzw", lambda: pillow(_pil("RGB"), "TIFF", compression="tiff_lzw")),
    ("tiff-deflate", lambda: pillow(_pil("RGB"), "TIFF", compression="tiff_adobe_deflate")),
    ("tiff-packbits", lambda: pillow(_pil("L"), "TIFF", compression="packbits")),
    ("tiff-bilevel-g4", lambda: pillow(_pil("1"), "TIFF", compression="group4")),
    ("tiff-16bit", lambda: pillow(_pil("I;16"), "TIFF")),
    ("tiff-float", lambda: pillow(_pil("F"), "TIFF")),
    ("tiff-pages", lambda: pillow(_pil("RGB"), "TIFF", save_all=True, append_images=[_pil("RGB", (64, 48))])),
    ("gif", lambda: pillow(_pil("P"), "GIF")),
    ("gif-animated", lambda: pillow(_pil("P"), "GIF", save_all=True, append_images=[_pil("P")], duration=50)),
    ("webp-lossy", lambda: pillow(_pil("RGB"), "WEBP", quality=80)),
    ("webp-lossless", lambda: pillow(_pil("RGBA"), "WEBP", lossless=True)),
    ("webp-exif", lambda: pillow(_pil("RGB"), "WEBP", exif=_exif_with_thumbnail())),
    ("webp-animated", lambda: pillow(_pil("RGB"), "WEBP", save_all=True, append_images=[_pil("RGB")])),
    ("ppm", lambda: pillow(_pil("RGB"), "PPM")),
    ("pgm", lambda: pillow(_pil("L"), "PPM")),
    ("pbm", lambda: pillow(_pil("1"), "PPM")),
    ("pgm-16bit", lambda: pillow(_pil("I;16"), "PPM")),
    ("pfm", lambda: pillow(_pil("F"), "PPM")),
]
if features.check("jpg_2000"):
    PILLOW += [
        ("jp2", lambda: pillow(_pil("RGB"), "JPEG2000")),
        ("j2k", lambda: pillow(_pil("RGB"), "JPEG2000", no_jp2=True)),
    ]
if features.check("avif"):
    PILLOW += [("avif", lambda: pillow(_pil("RGB"), "AVIF"))]


# ---------------------------------------------------------------------------
# tifffile


def tiff(image: np.ndarray, **options) -> bytes:
    out = io.BytesIO()
    tifffile.imwrite(out, image, **options)
    return out.getvalue()


TIFFFILE = [
    ("grey", lambda: tiff(_grey())),
    ("rgb", lambda: tiff(_colour(), photometric="rgb")),
    ("rgba", lambda: tiff(_rgba(), photometric="rgb", extrasamples=["unassalpha"])),
    ("grey16-big-endian", lambda: tiff(_grey16(), byteorder=">")),
    ("grey16-little-endian", lambda: tiff(_grey16(), byteorder="<")),
    ("rgb-big-endian", lambda: tiff(_colour(), photometric="rgb", byteorder=">")),
    ("bigtiff", lambda: tiff(_colour(), photometric="rgb", bigtiff=True)),
    ("bigtiff-big-endian", lambda: tiff(_grey16(), bigtiff=True, byteorder=">")),
    ("tiled", lambda: tiff(_colour(64, 64), photometric="rgb", tile=(32, 32))),
    ("planar", lambda: tiff(np.moveaxis(_colour(), 2, 0).copy(), photometric="rgb", planarconfig="separate")),
    ("deflate", lambda: tiff(_colour(), photometric="rgb", compression="zlib")),
    ("strips", lambda: tiff(_colour(), photometric="rgb", rowsperstrip=5)),
    ("float", lambda: tiff(_grey().astype(np.float32) / 255)),
    ("pages", lambda: tiff(np.stack([_grey(), _grey()]))),
    ("description", lambda: tiff(_grey(), description="x" * 5000, metadata=None)),
]


# ---------------------------------------------------------------------------
# Made by hand: legal layouts that the decoder reads


def _after_first_segment(data: bytes) -> int:
    """The position in a JPEG file just after its first segment (APP0)."""
    (length,) = struct.unpack(">H", data[4:6])
    return 4 + length


def jpeg_with_stray_bytes(stray: bytes = b"\0\0pad") -> bytes:
    """Padding between two segments, as phones and cameras write it."""
    data = opencv(".jpg", _colour())
    at = _after_first_segment(data)
    return data[:at] + stray + data[at:]


def jpeg_with_fill_bytes() -> bytes:
    data = opencv(".jpg", _colour())
    at = _after_first_segment(data)
    return data[:at] + b"\xff" * 5 + data[at:]


def bmp_with_info_header(size: int) -> bytes:
    """A BMP whose info header is `size` bytes long (40 is the common one)."""
    data = opencv(".bmp", _colour())
    info = data[18:54][: size - 4].ljust(size - 4, b"\0")
    out = bytearray(data[:14] + struct.pack("<I", size) + info + data[54:])
    struct.pack_into("<II", out, 2, len(out), 0)
    struct.pack_into("<I", out, 10, 14 + size)
    return bytes(out)


def tiff_by_hand(
    width: int,
    height: int,
    *,
    size_type: int = 3,
    order: str = "<",
    repeat: tuple[int, int] | None = None,
    bilevel: bool = False,
) -> bytes:
    """A grey (or black-and-white) TIFF of one deflated strip, whose width
    and height tags have the TIFF type `size_type`; with `repeat`, both
    tags are given a second time with those values."""
    if bilevel:
        row = b"\0" * ((width + 7) // 8)
        packer = zlib.compressobj(9)
        body = b"".join(packer.compress(row * 512) for _ in range(height // 512))
        body += packer.compress(row * (height % 512)) + packer.flush()
    else:
        body = zlib.compress(_grey(height, width).tobytes(), 9)
    entries: list[tuple[int, int, bytes]] = []

    def short(tag: int, value: int) -> None:
        entries.append((tag, 3, struct.pack(order + "H", value)))

    def long(tag: int, value: int) -> None:
        entries.append((tag, 4, struct.pack(order + "I", value)))

    def size(tag: int, value: int) -> None:
        code = {1: "B", 3: "H", 4: "I", 6: "b", 8: "h", 9: "i", 13: "I", 16: "Q", 17: "q"}[size_type]
        entries.append((tag, size_type, struct.pack(order + code, value)))

    size(256, width)
    size(257, height)
    if repeat:
        size(256, repeat[0])
        size(257, repeat[1])
    short(258, 1 if bilevel else 8)
    short(259, 8)  # deflate
    short(262, 0 if bilevel else 1)
    ifd_at = 8
    count = len(entries) + 4
    body_at = ifd_at + 2 + count * 12 + 4
    long(273, body_at)
    short(277, 1)
    long(278, height)
    long(279, len(body))
    out = bytearray((b"II*\0" if order == "<" else b"MM\0*") + struct.pack(order + "I", ifd_at))
    out += struct.pack(order + "H", len(entries))
    tail = bytearray()
    for tag, kind, value in entries:
        if len(value) <= 4:
            field = value.ljust(4, b"\0")
        else:  # lies after the strip
            field = struct.pack(order + "I", body_at + len(body) + len(tail))
            tail += value
        out += struct.pack(order + "HHI", tag, kind, 1) + field
    out += b"\0\0\0\0"
    assert len(out) == body_at
    return bytes(out + body + tail)


def _grey_body() -> bytes:
    return _grey(5, 6).tobytes()


def pgm_with_leading_zeros() -> bytes:
    return b"P5\n" + b"0" * 20 + b"6 0005\n255\n" + _grey_body()


def pam(header_lines: list[bytes]) -> bytes:
    return b"P7\n" + b"\n".join(header_lines) + b"\nENDHDR\n" + _grey_body()


_PAM_LINES = [b"WIDTH 6", b"HEIGHT 5", b"DEPTH 1", b"MAXVAL 255", b"TUPLTYPE GRAYSCALE"]


def hdr_with_long_header(length: int = 70000) -> bytes:
    data = opencv(".hdr", _colour().astype(np.float32))
    at = data.index(b"\n\n") + 1
    return data[:at] + b"#" + b"c" * length + b"\n" + data[at:]


# ---------------------------------------------------------------------------
# ISO boxes (AVIF, JP2) laid out again with other forms of box length: 64
# bits after the type, or to the end of what encloses the box


ISO_CONTAINERS = {b"meta": 4, b"iprp": 0, b"ipco": 0, b"jp2h": 0}  # bytes before the first inner box


def iso_boxes(data: bytes, pos: int = 0, end: int | None = None) -> list:
    """The boxes from `pos` to `end` as [type, content before inner boxes, inner boxes or None]."""
    end = len(data) if end is None else end
    boxes = []
    while pos + 8 <= end:
        size, kind = struct.unpack_from(">I4s", data, pos)
        header = 8
        if size == 1:
            (size,) = struct.unpack_from(">Q", data, pos + 8)
            header = 16
        elif size == 0:
            size = end - pos
        if not header <= size <= end - pos:
            raise ValueError(f"a box at {pos} of {size} bytes")
        body = data[pos + header : pos + size]
        if kind in ISO_CONTAINERS:
            skip = ISO_CONTAINERS[kind]
            boxes.append([kind, body[:skip], iso_boxes(body, skip)])
        else:
            boxes.append([kind, body, None])
        pos += size
    return boxes


def iso_file(boxes: list, forms: dict) -> bytes:
    """The boxes written with the length form that `forms` gives each type:
    64 for 64 bits, 0 for "to the end" (the last box of its list only)."""
    out = b""
    for i, (kind, body, inner) in enumerate(boxes):
        content = body + (iso_file(inner, forms) if inner is not None else b"")
        form = forms.get(kind, 32)
        if form == 64:
            out += struct.pack(">I4sQ", 1, kind, 16 + len(content)) + content
        elif form == 0 and i == len(boxes) - 1:
            out += struct.pack(">I4s", 0, kind) + content
        else:
            out += struct.pack(">I4s", 8 + len(content), kind) + content
    return out


def _shift_item_locations(boxes: list, delta: int) -> None:
    """Moves the file offsets of the item location box ("iloc") by `delta`."""
    for box in boxes:
        kind, body, inner = box
        if inner is not None:
            _shift_item_locations(inner, delta)
        if kind != b"iloc":
            continue
        b = bytearray(body)
        version = b[0]
        offset_size, length_size, base_size, index_size = b[4] >> 4, b[4] & 15, b[5] >> 4, b[5] & 15
        wide = {4: ">I", 8: ">Q"}
        pos = 6
        count = struct.unpack_from(">H" if version < 2 else ">I", b, pos)[0]
        pos += 2 if version < 2 else 4
        for _ in range(count):
            pos += (2 if version < 2 else 4) + (2 if version in (1, 2) else 0) + 2
            if base_size:
                struct.pack_into(wide[base_size], b, pos, struct.unpack_from(wide[base_size], b, pos)[0] + delta)
                pos += base_size
            (extents,) = struct.unpack_from(">H", b, pos)
            pos += 2
            for _ in range(extents):
                pos += index_size if version in (1, 2) else 0
                if not base_size:
                    struct.pack_into(wide[offset_size], b, pos, struct.unpack_from(wide[offset_size], b, pos)[0] + delta)
                pos += offset_size + length_size
        box[1] = bytes(b)


def iso_relaid(data: bytes, forms: dict) -> bytes:
    """The file with the length forms of `forms`, its item data found where it now lies."""
    return iso_relaid_boxes(data, iso_boxes(data), forms)


def iso_relaid_boxes(data: bytes, boxes: list, forms: dict) -> bytes:
    """`boxes`, read from `data` and changed, written with the length forms of
    `forms`, their item data found where it now lies."""

    def data_start(file: bytes, form: int) -> int:
        return file.index(b"mdat") + (12 if form == 64 else 4) if b"mdat" in file else 0

    delta = data_start(iso_file(boxes, forms), forms.get(b"mdat", 32)) - data_start(data, 32)
    _shift_item_locations(boxes, delta)
    return iso_file(boxes, forms)


def _hdr_with_header_line(length: int) -> bytes:
    """A Radiance file with a comment line of `length` characters after its format line."""
    data = opencv(".hdr", _colour().astype(np.float32))
    at = data.index(b"FORMAT=")
    at = data.index(b"\n", at) + 1
    return data[:at] + b"#" + b"c" * (length - 1) + b"\n" + data[at:]


_ISO_EDGE = []
if features.check("avif"):
    _avif = lambda: pillow(_pil("RGB"), "AVIF")  # noqa: E731
    _ISO_EDGE += [
        ("avif-64-bit-ipco", lambda: iso_relaid(_avif(), {b"ipco": 64})),
        ("avif-64-bit-ispe", lambda: iso_relaid(_avif(), {b"ispe": 64})),
        ("avif-64-bit-ftyp", lambda: iso_relaid(_avif(), {b"ftyp": 64})),
        ("avif-64-bit-boxes", lambda: iso_relaid(_avif(), dict.fromkeys([b"meta", b"iprp", b"ipco", b"ispe", b"pixi", b"av1C"], 64))),
        ("avif-data-to-end", lambda: iso_relaid(_avif(), {b"mdat": 0, b"ipco": 64})),
    ]
if features.check("jpg_2000"):
    _jp2 = lambda: pillow(_pil("RGB"), "JPEG2000")  # noqa: E731
    _ISO_EDGE += [
        ("jp2-64-bit-boxes", lambda: iso_relaid(_jp2(), dict.fromkeys([b"jp2h", b"ihdr", b"jp2c"], 64))),
        ("jp2-code-stream-to-end", lambda: iso_relaid(_jp2(), {b"jp2c": 0, b"ihdr": 64})),
    ]


EDGE = _ISO_EDGE + [
    ("hdr-header-line-of-126", lambda: _hdr_with_header_line(126)),
    ("hdr-header-line-of-128", lambda: _hdr_with_header_line(128)),
    ("jpeg-stray-bytes", jpeg_with_stray_bytes),
    ("jpeg-stray-ff00", lambda: jpeg_with_stray_bytes(b"\x12\xff\x00\x34")),
    ("jpeg-fill-bytes", jpeg_with_fill_bytes),
    ("bmp-info-36", lambda: bmp_with_info_header(36)),
    ("bmp-info-64", lambda: bmp_with_info_header(64)),
    ("tiff-size-byte", lambda: tiff_by_hand(32, 24, size_type=1)),
    ("tiff-size-byte-big-endian", lambda: tiff_by_hand(32, 24, size_type=1, order=">")),
    ("tiff-size-sshort", lambda: tiff_by_hand(32, 24, size_type=8)),
    ("tiff-size-slong", lambda: tiff_by_hand(32, 24, size_type=9, order=">")),
    ("tiff-size-long", lambda: tiff_by_hand(32, 24, size_type=4)),
    ("tiff-size-ifd", lambda: tiff_by_hand(32, 24, size_type=13)),
    ("pgm-leading-zeros", pgm_with_leading_zeros),
    ("pam-indented", lambda: pam([b"  " + line if i % 2 else b"\t" + line for i, line in enumerate(_PAM_LINES)])),
    ("pam-long-header", lambda: pam([b"# " + b"x" * 5000] + _PAM_LINES)),
    ("pam-crlf", lambda: pam([line + b"\r" for line in _PAM_LINES])),
    ("hdr-long-header", hdr_with_long_header),
]

OPENCV = [
    ("png", lambda: opencv(".png", _colour())),
    ("png-16bit", lambda: opencv(".png", _grey16())),
    ("jpeg", lambda: opencv(".jpg", _colour())),
    ("bmp", lambda: opencv(".bmp", _colour())),
    ("tiff", lambda: opencv(".tiff", _colour())),
    ("webp", lambda: opencv(".webp", _colour())),
    ("ppm", lambda: opencv(".ppm", _colour())),
    ("pgm", lambda: opencv(".pgm", _grey())),
    ("pam", lambda: opencv(".pam", _colour())),
    ("pfm", lambda: opencv(".pfm", _colour().astype(np.float32))),
    ("sr", lambda: opencv(".sr", _colour())),
    ("hdr", lambda: opencv(".hdr", _colour().astype(np.float32))),
]

CORPUS = (
    [("opencv-" + n, f) for n, f in OPENCV]
    + [("pillow-" + n, f) for n, f in PILLOW]
    + [("tifffile-" + n, f) for n, f in TIFFFILE]
    + [("edge-" + n, f) for n, f in EDGE]
)


# ---------------------------------------------------------------------------
# Decompression bombs: small files that claim far more pixels than the
# guard lets through (up to 10^10)


def _png_header(width: int, height: int) -> bytes:
    body = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    crc = struct.pack(">I", zlib.crc32(b"IHDR" + body))
    return b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + body + crc


def _jpeg_claiming(width: int, height: int) -> bytes:
    data = bytearray(opencv(".jpg", _grey()))
    at = data.index(b"\xff\xc0")
    struct.pack_into(">HH", data, at + 5, height, width)
    return bytes(data)


def _with_stray_bytes(data: bytes) -> bytes:
    at = _after_first_segment(data)
    return data[:at] + b"\0pad" + data[at:]


def _jpeg_with_second_frame(width: int, height: int) -> bytes:
    """A JPEG of a small frame, then a second start-of-frame segment of a
    large one before the scan."""
    data = opencv(".jpg", _grey())
    at = data.index(b"\xff\xc0")
    (length,) = struct.unpack_from(">H", data, at + 2)
    frame = bytearray(data[at : at + 2 + length])
    struct.pack_into(">HH", frame, 5, height, width)
    return data[: at + 2 + length] + bytes(frame) + data[at + 2 + length :]


def _webp_claiming(width: int, height: int) -> bytes:
    chunk = b"VP8X" + struct.pack("<I", 10) + b"\0\0\0\0" + (width - 1).to_bytes(3, "little") + (height - 1).to_bytes(3, "little")
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


def _bmp_claiming(width: int, height: int) -> bytes:
    data = bytearray(opencv(".bmp", _colour()))
    struct.pack_into("<ii", data, 18, width, height)
    return bytes(data)


def _sun_raster_claiming(width: int, height: int) -> bytes:
    data = bytearray(opencv(".sr", _colour()))
    struct.pack_into(">II", data, 4, width, height)
    return bytes(data)


BOMBS = [
    ("png", lambda: _png_header(100000, 100000)),
    ("jpeg", lambda: _jpeg_claiming(65535, 65535)),
    ("jpeg-after-stray-bytes", lambda: _with_stray_bytes(_jpeg_claiming(65535, 65535))),
    ("jpeg-second-frame", lambda: _jpeg_with_second_frame(65535, 65535)),
    ("webp", lambda: _webp_claiming(100000, 100000)),
    ("tiff", lambda: _tiff_claiming(100000, 100000)),
    ("tiff-repeated-tags", lambda: tiff_by_hand(13400, 13400, size_type=3, repeat=(1, 1), bilevel=True)),
    ("tiff-long8", lambda: _tiff_claiming(100000, 100000, size_type=16)),
    ("tiff-ifd-type", lambda: _tiff_claiming(100000, 100000, size_type=13)),
    ("bmp", lambda: _bmp_claiming(100000, 100000)),
    ("pgm", lambda: b"P5\n100000 100000\n255\n" + _grey_body()),
    ("pgm-leading-zeros", lambda: b"P5\n" + b"0" * 20 + b"100000 100000\n255\n" + _grey_body()),
    ("pam-indented", lambda: pam([b"  WIDTH 100000", b"  HEIGHT 100000", b"DEPTH 1", b"MAXVAL 255"])),
    ("gif", lambda: b"GIF89a" + struct.pack("<HHBBB", 65535, 65535, 0, 0, 0) + b"\x2c" + struct.pack("<HHHHB", 0, 0, 1, 1, 0) + b"\x02\x02\x44\x01\x00\x3b"),
    ("hdr", lambda: b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 100000 +X 100000\n" + b"\0" * 64),
    ("hdr-long-header", lambda: b"#?RADIANCE\n#" + b"c" * 70000 + b"\n\n-Y 100000 +X 100000\n" + b"\0" * 64),
    ("sun-raster", lambda: _sun_raster_claiming(100000, 100000)),
]


# Small files that claim just over the limit (13400 x 13400 is 179.6
# million pixels) in the layouts that the decoder reads leniently: an empty
# or odd segment, signed numbers, odd separators and indentation, bare
# streams, a size given in a second place. Below the decoder's own cap, so
# that a guard that let one through would cost the full decode.
OVER = 13400


def _before_frame(data: bytes, segment: bytes) -> bytes:
    at = data.index(b"\xff\xc0")
    return data[:at] + segment + data[at:]


def _hdr_with_resolution(line: bytes) -> bytes:
    return b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n" + line + b"\n" + b"\0" * 64


def _bare_lossless_webp(width: int, height: int) -> bytes:
    bits = (width - 1) | (height - 1) << 14
    return b"\x2f" + bits.to_bytes(4, "little") + b"\0" * 40


def _bmp_top_down(width: int, height: int) -> bytes:
    return _bmp_claiming(width, -height)


def _jp2_code_stream_claiming(width: int, height: int, **options) -> bytes:
    """A JP2 whose header box states the true size and whose code stream a
    larger one (or, with no_jp2, a bare code stream)."""
    data = bytearray(pillow(_pil("RGB"), "JPEG2000", **options))
    at = data.index(b"\xff\x4f\xff\x51")
    struct.pack_into(">II", data, at + 8, width, height)
    return bytes(data)


def _avif_claiming(width: int, height: int) -> bytes:
    data = bytearray(pillow(_pil("RGB"), "AVIF"))
    at = data.index(b"ispe")
    struct.pack_into(">II", data, at + 8, width, height)
    return bytes(data)


def _tiff_with_unreadable_second_tag(width: int, height: int) -> bytes:
    """Size tags given again as entries of a type the decoder passes over."""
    data = bytearray(tiff_by_hand(8, 8, size_type=4, repeat=(1, 1)))
    for tag, value in ((256, width), (257, height)):
        first, again = _tiff_entries(data, tag)
        struct.pack_into("<I", data, first + 8, value)
        struct.pack_into("<H", data, again + 2, 5)  # a rational
    return bytes(data)


def _tiff_with_tiles(tile: int) -> bytes:
    """A small tiled TIFF whose tile size tags claim `tile` x `tile`: the
    decoder holds a whole tile, whatever the image's size."""
    data = bytearray(tiff(_grey(16, 16), tile=(16, 16)))
    for tag in (322, 323):
        at = _tiff_entry(data, tag)
        kind = struct.unpack_from("<H", data, at + 2)[0]
        struct.pack_into("<H" if kind == 3 else "<I", data, at + 8, tile)
    return bytes(data)


BOMBS += [
    ("tiff-huge-tiles", lambda: _tiff_with_tiles(16000)),
    ("jpeg-empty-comment", lambda: _before_frame(_jpeg_claiming(OVER, OVER), b"\xff\xfe\x00\x00")),
    ("jpeg-one-byte-segment", lambda: _before_frame(_jpeg_claiming(OVER, OVER), b"\xff\xe1\x00\x01")),
    ("hdr-signed", lambda: _hdr_with_resolution(b"-Y +%d +X +%d" % (OVER, OVER))),
    ("hdr-flipped", lambda: _hdr_with_resolution(b"+X %d -Y %d" % (OVER, OVER))),
    ("pfm-signed", lambda: b"PF\n+%d +%d\n-1\n" % (OVER, OVER) + b"\0" * 64),
    ("pgm-odd-separator", lambda: b"P5\n%d\x03%d\n255\n" % (OVER, OVER) + _grey_body()),
    ("pam-odd-blanks", lambda: pam([b"\x0bWIDTH %d" % OVER, b"\x0bHEIGHT \n\n %d" % OVER, b"DEPTH 1", b"MAXVAL 255"])),
    ("webp-bare-stream", lambda: _bare_lossless_webp(16384, 16384)),
    ("webp-riff-bare-stream", lambda: b"RIFF" + struct.pack("<I", 49) + b"WEBP" + _bare_lossless_webp(16384, 16384)),
    ("bmp-top-down", lambda: _bmp_top_down(OVER, OVER)),
    ("tiff-unreadable-second-tag", lambda: _tiff_with_unreadable_second_tag(OVER, OVER)),
]
if features.check("jpg_2000"):
    BOMBS += [
        ("jp2-code-stream", lambda: _jp2_code_stream_claiming(OVER, OVER)),
        ("j2k", lambda: _jp2_code_stream_claiming(OVER, OVER, no_jp2=True)),
    ]
if features.check("avif"):
    BOMBS += [
        ("avif", lambda: _avif_claiming(OVER, OVER)),
        ("avif-64-bit-ispe", lambda: iso_relaid(_avif_claiming(OVER, OVER), {b"ipco": 64, b"ispe": 64})),
    ]


# Files whose size-bearing bytes the guard could read otherwise than the
# decoder splits them: refused as damaged, whatever size either reading
# gives.


def _hdr_split_header(length: int, claim: int = 20000, tail: bytes = b"\0" * 64) -> bytes:
    """A header line of `length` characters, then a resolution line, a
    blank line and another resolution: a line of a multiple of the
    decoder's 127-byte pieces leaves it a blank piece, and its header
    ends one line early, at `claim` x `claim`."""
    return (b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n#" + b"c" * (length - 1) + b"\n-Y %d +X %d\n\n-Y 1 +X 1\n" % (claim, claim)) + tail


SPLIT_READINGS = [
    ("hdr-line-of-one-piece", lambda: _hdr_split_header(127)),
    ("hdr-line-of-two-pieces", lambda: _hdr_split_header(254)),
    ("hdr-resolution-across-pieces", lambda: _hdr_with_resolution(b"-Y 1 +X" + b" " * 119 + b"40000")),
]


# Progressive JPEG files whose scans walk the frame more often than an
# encoder's scans do: the decoder walks every block of the frame for each
# scan, however little data the scan holds.


def progressive_jpeg(width: int, height: int, mode: str = "L", empty_scans: int = 0, **options) -> bytes:
    """A flat progressive JPEG of Pillow's, then `empty_scans` scans of no data
    (10 bytes each: AC coefficients of the first component) before its end."""
    image = Image.new(mode, (width, height), 128 if mode == "L" else (128, 128, 128))
    data = pillow(image, "JPEG", progressive=True, **options)
    scan = b"\xff\xda\x00\x08\x01\x01\x00\x01\x3f\x00"
    return data[:-2] + scan * empty_scans + data[-2:]


SCAN_BOMBS = [
    ("jpeg-8000-empty-scans", lambda: progressive_jpeg(4000, 4000, empty_scans=8000)),
    ("jpeg-colour-800-empty-scans", lambda: progressive_jpeg(4000, 4000, "RGB", empty_scans=800)),
]


def _tiff_claiming(width: int, height: int, size_type: int = 4) -> bytes:
    """A grey TIFF whose size tags claim `width` x `height`, with a strip of
    a few bytes only."""
    data = bytearray(tiff_by_hand(8, 8, size_type=size_type))
    fmt = {4: "<I", 13: "<I", 16: "<Q"}[size_type]
    for tag, value in ((256, width), (257, height)):
        at = _tiff_entry(data, tag)
        if size_type != 16:
            struct.pack_into(fmt, data, at + 8, value)
        else:
            (offset,) = struct.unpack_from("<I", data, at + 8)
            struct.pack_into(fmt, data, offset, value)
    return bytes(data)


def _tiff_entries(data: bytes, tag: int) -> list[int]:
    (ifd,) = struct.unpack_from("<I", data, 4)
    (count,) = struct.unpack_from("<H", data, ifd)
    entries = [ifd + 2 + 12 * i for i in range(count)]
    return [at for at in entries if struct.unpack_from("<H", data, at)[0] == tag]


def _tiff_entry(data: bytes, tag: int) -> int:
    return _tiff_entries(data, tag)[0]


# ---------------------------------------------------------------------------
# PNG files of any depth, colour type and interlace, written by hand (no
# common encoder writes every kind)

_ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))
PNG_CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def _png_rows(samples: np.ndarray, depth: int) -> bytes:
    """Rows of `samples` (height, width, channels), each with filter 0."""
    height = samples.shape[0]
    flat = samples.reshape(height, -1)
    if depth == 16:
        packed = flat.astype(">u2").view(np.uint8).reshape(height, -1)
    elif depth == 8:
        packed = flat.astype(np.uint8)
    else:
        bits = np.unpackbits(flat.astype(np.uint8)[..., None], axis=-1)[..., 8 - depth :]
        packed = np.packbits(bits.reshape(height, -1), axis=-1)
    return np.concatenate([np.zeros((height, 1), np.uint8), packed], axis=1).tobytes()


def png_of_kind(samples: np.ndarray, depth: int, colour: int, interlace: bool = False, trns: bool = False) -> bytes:
    """A PNG of `samples` (height, width, the colour type's channels; palette
    indices for colour type 3) at `depth` bits, Adam7-interlaced or not,
    with a transparency chunk when `trns` (for grey, colour and palette)."""
    height, width = samples.shape[:2]
    passes = [samples[y::dy, x::dx] for x, y, dx, dy in _ADAM7] if interlace else [samples]
    raw = b"".join(_png_rows(p, depth) for p in passes if p.size)
    chunk = lambda kind, body: struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))  # noqa: E731
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, int(interlace)))
    if colour == 3:
        out += chunk(b"PLTE", bytes((i * 37 + c * 91) % 256 for i in range(1 << depth) for c in range(3)))
    if trns:
        out += chunk(b"tRNS", bytes(range(1 << depth)) if colour == 3 else struct.pack(">HHH", 1, 2, 3)[: 2 * PNG_CHANNELS[colour]])
    return out + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b"")
