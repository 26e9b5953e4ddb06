"""Small files whose decode costs far more than the pixels their headers
claim, inside structures that the header guard does not model, and the
valid files of the same structures that must keep loading. Each maker
builds its file at test time; its docstring says what the file claims
and what the decoder pays for it (measured on OpenCV 5.1 with one
thread, in a fresh child process: `python bench/measure_decode_limits.py
bombs`)."""

import struct
import zlib
from functools import lru_cache

from PIL import Image

from image_corpus import iso_boxes, pillow

# ---------------------------------------------------------------------------
# ISO boxes


def box(kind: bytes, body: bytes) -> bytes:
    return struct.pack(">I4s", 8 + len(body), kind) + body


def full_box(kind: bytes, version: int, flags: int, body: bytes) -> bytes:
    return box(kind, struct.pack(">I", version << 24 | flags) + body)


def _find(boxes: list, kind: bytes) -> list:
    found = []
    for k, body, inner in boxes:
        if k == kind:
            found.append(body)
        if inner:
            found += _find(inner, kind)
    return found


@lru_cache(maxsize=None)
def _av1_tile(width: int, height: int, alpha: bool, shade: int = 90) -> dict:
    """One flat picture encoded as AVIF, taken apart: its AV1 data (colour,
    and alpha when asked) and the properties that describe them."""
    mode = "RGBA" if alpha else "RGB"
    colour = (shade, 120, 200, 160)[: len(mode)]
    data = pillow(Image.new(mode, (width, height), colour), "AVIF", speed=10, quality=50)
    boxes = iso_boxes(data)
    (iloc,) = _find(boxes, b"iloc")
    # Pillow's iloc: version 0, 4-byte offsets and lengths, no base offset.
    (count,) = struct.unpack_from(">H", iloc, 6)
    pieces = {}
    pos = 8
    for _ in range(count):
        item, _ref, extents = struct.unpack_from(">HHH", iloc, pos)
        offset, length = struct.unpack_from(">II", iloc, pos + 6)
        pos += 6 + 8 * extents
        pieces[item] = data[offset : offset + length]
    av1c = _find(boxes, b"av1C")
    pixi = _find(boxes, b"pixi")
    return {
        "colour": pieces[1],
        "alpha": pieces.get(2),
        "av1C": av1c[0],
        "alpha_av1C": av1c[1] if alpha else None,
        "pixi": pixi[0],
        "alpha_pixi": pixi[1] if alpha else None,
        "colr": _find(boxes, b"colr")[0],
        "auxC": _find(boxes, b"auxC")[0] if alpha else None,
    }


def avif_grid(rows: int, columns: int, tile_width: int = 64, tile_height: int = 64, *, alpha: bool = False,
              output: tuple[int, int] | None = None, grid_extent: tuple[int, int] | None = None,
              shared: bool = False) -> bytes:
    """An AVIF whose primary image is a grid of `rows` x `columns` AV1 tiles
    (with `alpha`, a second grid of as many alpha tiles as its auxiliary
    image). The grid composes `output` (width, height), by default the
    tiles side by side, and its extent property says `grid_extent`, by
    default the same ((0, 0): the grid has none). With `shared`, all tiles of a plane are one copy of
    their data."""
    tile = _av1_tile(tile_width, tile_height, alpha)
    output = output or (columns * tile_width, rows * tile_height)
    grid_extent = grid_extent or output
    count = rows * columns
    wide = max(output) > 0xFFFF
    grid_body = struct.pack(">BBBB", 0, 1 if wide else 0, rows - 1, columns - 1) + struct.pack(">II" if wide else ">HH", *output)

    # Items: colour tiles 1..n, the colour grid n+1; alpha tiles n+2..2n+1, the alpha grid 2n+2.
    grid_id = count + 1
    alpha_grid_id = 2 * count + 2
    items = [(i + 1, b"av01", tile["colour"]) for i in range(count)] + [(grid_id, b"grid", grid_body)]
    if alpha:
        items += [(grid_id + 1 + i, b"av01", tile["alpha"]) for i in range(count)] + [(alpha_grid_id, b"grid", grid_body)]

    # Properties, numbered from 1.
    props = [full_box(b"ispe", 0, 0, struct.pack(">II", tile_width, tile_height)),  # 1
             full_box(b"ispe", 0, 0, struct.pack(">II", *grid_extent)),  # 2
             box(b"av1C", tile["av1C"]),  # 3
             box(b"pixi", tile["pixi"]),  # 4
             box(b"colr", tile["colr"])]  # 5
    if alpha:
        props += [box(b"av1C", tile["alpha_av1C"]), box(b"pixi", tile["alpha_pixi"]), box(b"auxC", tile["auxC"])]  # 6, 7, 8
    essential = 0x80
    associations = {i + 1: [1, essential | 3, 4] for i in range(count)}
    associations[grid_id] = [2, 4, 5] if grid_extent != (0, 0) else [4, 5]
    if alpha:
        associations.update({grid_id + 1 + i: [1, essential | 6, 7] for i in range(count)})
        associations[alpha_grid_id] = [2, 7, 8]
    ipma = full_box(b"ipma", 0, 0, struct.pack(">I", len(associations)) + b"".join(
        struct.pack(">HB", item, len(a)) + bytes(a) for item, a in associations.items()))

    infe = b"".join(full_box(b"infe", 2, 1 if kind == b"av01" else 0, struct.pack(">HH4s", item, 0, kind) + b"\0")
                    for item, kind, _ in items)
    iinf = full_box(b"iinf", 0, 0, struct.pack(">H", len(items)) + infe)
    refs = box(b"dimg", struct.pack(">HH", grid_id, count) + b"".join(struct.pack(">H", i + 1) for i in range(count)))
    if alpha:
        refs += box(b"dimg", struct.pack(">HH", alpha_grid_id, count) + b"".join(struct.pack(">H", grid_id + 1 + i) for i in range(count)))
        refs += box(b"auxl", struct.pack(">HHH", alpha_grid_id, 1, grid_id))
    iref = full_box(b"iref", 0, 0, refs)

    def meta(data_at: int) -> bytes:
        entries = b""
        at = data_at
        placed = {}
        for item, _, payload in stored:
            placed[payload] = at
            at += len(payload)
        for item, _, payload in items:
            entries += struct.pack(">HHHII", item, 0, 1, placed[payload], len(payload))
        iloc = full_box(b"iloc", 0, 0, bytes([0x44, 0x00]) + struct.pack(">H", len(items)) + entries)
        return full_box(b"meta", 0, 0, full_box(b"hdlr", 0, 0, b"\0" * 4 + b"pict" + b"\0" * 13) +
                        full_box(b"pitm", 0, 0, struct.pack(">H", grid_id)) + iloc + iinf + iref +
                        box(b"iprp", box(b"ipco", b"".join(props)) + ipma))

    stored = list({payload: (None, None, payload) for _, _, payload in items}.values()) if shared else items
    ftyp = box(b"ftyp", b"avif\0\0\0\0avifmif1miafMA1B")
    head = len(ftyp) + len(meta(0)) + 8
    return ftyp + meta(head) + box(b"mdat", b"".join(payload for _, _, payload in stored))


# ---------------------------------------------------------------------------
# Valid files that the guard must size


GRIDS = [
    ("avif-grid-8x8", lambda: avif_grid(8, 8)),
    ("avif-grid-9x9", lambda: avif_grid(9, 9)),
    ("avif-grid-6x6-alpha", lambda: avif_grid(6, 6, alpha=True)),
]


def _avif_still(tile: dict, width: int, height: int, iloc: bytes, data_at_end: bytes) -> bytes:
    """A still AVIF of one AV1 item (number 1) laid out by `iloc`, its data last in the file."""
    infe = full_box(b"infe", 2, 0, struct.pack(">HH4s", 1, 0, b"av01") + b"\0")
    props = (full_box(b"ispe", 0, 0, struct.pack(">II", width, height)) + box(b"av1C", tile["av1C"]) +
             box(b"pixi", tile["pixi"]) + box(b"colr", tile["colr"]))
    ipma = full_box(b"ipma", 0, 0, struct.pack(">IHB", 1, 1, 4) + bytes([1, 0x82, 3, 4]))
    meta = full_box(b"meta", 0, 0, full_box(b"hdlr", 0, 0, b"\0" * 4 + b"pict" + b"\0" * 13) +
                    full_box(b"pitm", 0, 0, struct.pack(">H", 1)) + iloc +
                    full_box(b"iinf", 0, 0, struct.pack(">H", 1) + infe) + box(b"iprp", box(b"ipco", props) + ipma))
    return box(b"ftyp", b"avif\0\0\0\0avifmif1miafMA1B") + meta + box(b"mdat", data_at_end)


def avif_with_empty_extents(items: int = 1000, extents: int = 65535, version: int = 0) -> bytes:
    """AVIF of 16 x 16 pixels whose item location box lists, besides its
    image, `items` more items of `extents` extents each, every field of an
    extent zero bits wide: each extent takes no byte of the file (1000 x
    65,535 is 10 KB). The decoder keeps a record of every extent before it
    finds no data: 1000 items cost it 1.0 GB and 1.3 s of CPU; the 524 KB
    variant of 52,400 items was stopped at 12 GB after 27 s. A reader that
    walks every extent walks 65 million of them here, 3.4 billion there."""
    tile = _av1_tile(16, 16, False)
    id_size = ">I" if version == 2 else ">H"
    method = b"\0\0" if version else b""

    def iloc(data_at: int) -> bytes:
        # No offset or length fields (an extent reaches the end of the
        # file from its item's base), 4-byte base offsets.
        head = bytes([0x00, 0x40]) + struct.pack(id_size, items + 1)
        image = struct.pack(id_size, 1) + method + struct.pack(">HIH", 0, data_at, 1)
        other = b"".join(struct.pack(id_size, 2 + i) + method + struct.pack(">HIH", 0, 0, extents) for i in range(items))
        return full_box(b"iloc", version, 0, head + image + other)

    size = len(_avif_still(tile, 16, 16, iloc(0), tile["colour"]))
    return _avif_still(tile, 16, 16, iloc(size - len(tile["colour"])), tile["colour"])


def avif_grid_composing(rows: int = 9, columns: int = 7, tile_width: int = 2304, tile_height: int = 1792) -> bytes:
    """AVIF grid of 7 x 9 tiles of 2304 x 1792, one copy of their data, that
    composes 16128 x 16128 (260 million pixels, past the pixel limit),
    while every extent it declares, the grid's own included, says 2304 x
    1792: the guard reads that (4.1 million pixels). 3.5 KB. This decoder
    refuses the grid for its extent only after decoding tiles: 0.37 GB and
    1.5 s of CPU for no picture; given the true extent it builds the whole
    picture, 0.78 GB and 2.2-2.7 s."""
    return avif_grid(rows, columns, tile_width, tile_height, grid_extent=(tile_width, tile_height), shared=True)


def _patched(data: bytearray, at: int, new: bytes) -> None:
    data[at : at + len(new)] = new


def avif_sequence_behind_a_still(frame: int = 4096, still: tuple[int, int] = (64, 48)) -> bytes:
    """AVIF image sequence whose track frames are `frame` x `frame`, while
    its still image (the primary item, whose extent and AV1 data the guard
    reads) is 64 x 48: the decoder shows the track. 2.5 KB; the decoder
    fills a 4096 x 4096 frame (16.8 million pixels, past any lowered pixel
    limit that the still passes): 0.83 GB of address space (0.25 GB
    resident) and 0.2 s of CPU."""
    frames = [Image.new("RGB", (frame, frame), (10, 20, 30)), Image.new("RGB", (frame, frame), (40, 20, 30))]
    data = bytearray(pillow(frames[0], "AVIF", save_all=True, append_images=frames[1:], speed=10))
    small = _av1_tile(*still, False)
    # Same lengths in place, so no offset of the track moves: the item's
    # location, its extent and its configuration; its data is appended.
    iloc = data.index(b"iloc")
    assert data[iloc + 8 : iloc + 10] == b"\x44\x00"  # 4-byte offsets and lengths
    _patched(data, iloc + 18, struct.pack(">II", len(data) + 8, len(small["colour"])))
    _patched(data, data.index(b"ispe") + 8, struct.pack(">II", *still))
    _patched(data, data.index(b"av1C") + 4, small["av1C"][:4])
    return bytes(data) + box(b"mdat", small["colour"])


def j2k_one_pixel_tiles(components: int = 24, width: int = 255, height: int = 257) -> bytes:
    """JPEG 2000 code stream of 255 x 257 pixels in tiles of one pixel
    (65,535 tiles), in `components` components, and no tile data: 136 bytes
    for 24 components, 664 for 200. The decoder sets up every tile of every
    component before it finds none: 2.1 GB of address space (1.9 GB
    resident) and 1 s for 24 components; 200 were stopped at 12 GB (7.9 GB
    resident) after 3.7 s. Pixels: 65,535."""
    siz = struct.pack(">HIIIIIIIIH", 0, width, height, 0, 0, 1, 1, 0, 0, components) + b"\x07\x01\x01" * components
    cod = struct.pack(">BBHBBBBBB", 0, 0, 1, 0, 0, 4, 4, 0, 1)  # one layer, no decomposition, 5-3 reversible
    qcd = bytes([0x40, 0x40])  # no quantization, 2 guard bits; one sub-band
    segment = lambda marker, body: struct.pack(">HH", marker, len(body) + 2) + body  # noqa: E731
    return b"\xff\x4f" + segment(0xFF51, siz) + segment(0xFF52, cod) + segment(0xFF5C, qcd) + b"\xff\xd9"


def _png_chunk(kind: bytes, body: bytes) -> bytes:
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png_with_text(chunks: int = 40, inflated: int = 7_900_000) -> bytes:
    """Valid 64 x 48 PNG with `chunks` compressed text chunks (zTXt) that
    inflate to 7.9 MB each, just under the decoder's 8 MB cap on one
    chunk: 310 KB for 40. The decoder inflates every one of them, one at a
    time: 0.6 s of CPU for 40 (15 MB), and in proportion for more."""
    text = zlib.compress(b"\0" * inflated, 9)
    image = zlib.compress(b"".join(b"\0" + bytes(64 * 3) for _ in range(48)))
    header = struct.pack(">IIBBBBB", 64, 48, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", header) +
            b"".join(_png_chunk(b"zTXt", b"note%d\0\0" % i + text) for i in range(chunks)) +
            _png_chunk(b"IDAT", image) + _png_chunk(b"IEND", b""))


# ---------------------------------------------------------------------------
# Small files whose decode costs far more than the size that the guard reads


DECODER_BOMBS = [
    ("avif-1000-items-of-65535-empty-extents", lambda: avif_with_empty_extents(1000)),
    ("avif-52400-items-of-65535-empty-extents", lambda: avif_with_empty_extents(52400)),
    ("j2k-65535-one-pixel-tiles-24-components", lambda: j2k_one_pixel_tiles(24)),
    ("j2k-65535-one-pixel-tiles-200-components", lambda: j2k_one_pixel_tiles(200)),
    ("avif-grid-7x9-composing-16128x16128", avif_grid_composing),
    ("avif-sequence-of-4096x4096-behind-64x48", avif_sequence_behind_a_still),
    ("png-40-ztxt-of-7.9-mb", png_with_text),
]


def avif_with_overlapping_items(items: int) -> bytes:
    """AVIF of 16 x 16 pixels, then `items` AV1 items whose data all run to
    the end of the file, each starting one empty unit (2 bytes) later than
    the one before: each item's data is found whole in the previous one's.
    A reader that reads each item's data on its own reads the file about
    `items` / 2 times over; no writer lays items out so, and this decoder
    reads no picture from it."""
    tile = _av1_tile(16, 16, False)
    units = b"\x02\x00" * items  # units of a reserved type, empty
    data = units + tile["colour"]
    infe = b"".join(full_box(b"infe", 3, 1, struct.pack(">IH4s", 2 + i, 0, b"av01") + b"\0") for i in range(items))
    first = full_box(b"infe", 3, 0, struct.pack(">IH4s", 1, 0, b"av01") + b"\0")
    iinf = full_box(b"iinf", 1, 0, struct.pack(">I", items + 1) + first + infe)
    props = (full_box(b"ispe", 0, 0, struct.pack(">II", 16, 16)) + box(b"av1C", tile["av1C"]) +
             box(b"pixi", tile["pixi"]) + box(b"colr", tile["colr"]))
    ipma = full_box(b"ipma", 0, 0, struct.pack(">IIB", 1, 1, 4) + bytes([1, 0x82, 3, 4]))

    def meta(at: int) -> bytes:
        entries = struct.pack(">IHHHII", 1, 0, 0, 1, at + len(units), len(tile["colour"]))
        entries += b"".join(struct.pack(">IHHHII", 2 + i, 0, 0, 1, at + 2 * i, len(data) - 2 * i) for i in range(items))
        iloc = full_box(b"iloc", 2, 0, bytes([0x44, 0x00]) + struct.pack(">I", items + 1) + entries)
        return full_box(b"meta", 0, 0, full_box(b"hdlr", 0, 0, b"\0" * 4 + b"pict" + b"\0" * 13) +
                        full_box(b"pitm", 1, 0, struct.pack(">I", 1)) + iloc + iinf +
                        box(b"iprp", box(b"ipco", props) + ipma))

    ftyp = box(b"ftyp", b"avif\0\0\0\0avifmif1miafMA1B")
    head = len(ftyp) + len(meta(0)) + 8
    return ftyp + meta(head) + box(b"mdat", data)
