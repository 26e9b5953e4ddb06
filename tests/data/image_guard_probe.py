"""Child-process probes of the pixel guard, run by test__ferrick.py.

    python image_guard_probe.py mutants SEED COUNT
        Mutates the headers of the corpus files (seeded): bytes and fields,
        and whole structures (long lines, repeated and conflicting size
        records, box length forms, segments before the frame); has each
        mutant that the guard sizes decoded as the library decodes it (in
        a decoder process, under the limits that its size sets), and prints
        as JSON every mutant whose picture came back larger than that size.
        It counts, too, the mutants that the bare decoder sizes beyond the
        guard's reading: the limits, not the reading, stop those.

    python image_guard_probe.py cuts
        Cuts every corpus file at every position of its header (and at a
        stride after it), and prints as JSON every cut that the decoder
        sizes beyond what the guard said beforehand.

    python image_guard_probe.py memory
        Saves and loads every file of the bomb tables (those the guard
        refuses, and those whose decode the limits stop), and asks for the
        region's image of each, printing as JSON the peak resident memory
        after each row, over the baseline after imports and a warm-up, and
        the CPU time of each row's three roads.

Both run in a child: the decoder's own pixel cap (read once per process)
keeps the mutants' decodes small, and the peak memory is the child's own.
"""

import base64
import json
import random
import resource
import struct
import sys
import tempfile
import time

import cv2
import numpy as np

import image_corpus
from image_bombs import DECODER_BOMBS
from image_corpus import BOMBS, CORPUS, SCAN_BOMBS, SPLIT_READINGS

from halvorn.vantry.core.exceptions import VantryError, VantryValidationError
from halvorn.vantry.data._ferrick import (
    _decode_image_file,
    _guard_image_file,
    load_image_sequence_from_hdd,
    save_image_sequence_to_hdd,
)
from halvorn.vantry.fields._plovane import build_numpy_array_from_image_payload

# ---------------------------------------------------------------------------
# Mutations of a file's header: each takes the file and the random source
# and gives the mutant and a short description of what was done.

HEADER = 512  # mutations land in the first bytes, where the sizes are

SMALL_VALUES = [0, 1, 2, 3, 7, 8, 11, 12, 13, 16, 17, 0x7F, 0x80, 0xFF]
WIDE_VALUES = [0, 1, 2, 24, 32, 255, 256, 13400, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]
INSERTS = [
    b"\xff\xfe\x00\x00",  # a comment segment of length 0
    b"\xff\xfe\x00\x01",
    b"\xff\xe1\x00\x02",
    b"\xff\xff\xff",
    b"\x00pad",
    b"\n",
    b" ",
    b"\t",
    b"+",
    b"-",
    b"0",
    b"#c\n",
    b"\r\n",
    b"\n\n",
]
SWAPS = [(b"-Y", b"+Y"), (b"+X", b"-X"), (b"-Y", b"+X"), (b" 24", b" +24"), (b" 32", b" +32"), (b"WIDTH", b" WIDTH"), (b"HEIGHT", b"HEIGHT 0"), (b"\n\n", b"\n#x\n\n")]


def _where(data: bytes, rng: random.Random) -> int:
    return rng.randrange(min(len(data), HEADER) or 1)


def set_byte(data: bytes, rng: random.Random) -> tuple[bytes, str]:
    at = _where(data, rng)
    value = rng.choice(SMALL_VALUES + [rng.randrange(256), ord(rng.choice("+- \n#0123456789"))])
    return data[:at] + bytes([value]) + data[at + 1 :], f"byte {at} = {value}"


def set_field(data: bytes, rng: random.Random) -> tuple[bytes, str]:
    at = _where(data, rng)
    width = rng.choice([2, 4])
    order = rng.choice("<>")
    value = rng.choice(WIDE_VALUES) & ((1 << (8 * width)) - 1)
    field = struct.pack(order + ("H" if width == 2 else "I"), value)
    return data[:at] + field + data[at + width :], f"{width}-byte field {at} = {value} ({order})"


def insert(data: bytes, rng: random.Random) -> tuple[bytes, str]:
    at = _where(data, rng)
    piece = rng.choice(INSERTS)
    return data[:at] + piece + data[at:], f"insert {piece!r} at {at}"


def delete(data: bytes, rng: random.Random) -> tuple[bytes, str]:
    at = _where(data, rng)
    length = rng.choice([1, 2, 4, 8])
    return data[:at] + data[at + length :], f"delete {length} at {at}"


def truncate(data: bytes, rng: random.Random) -> tuple[bytes, str]:
    at = _where(data, rng)
    return data[:at], f"truncate at {at}"


def repeat(data: bytes, rng: random.Random) -> tuple[bytes, str]:
    """A stretch of the header given twice: a repeated segment, tag, line or chunk."""
    start = _where(data, rng)
    length = rng.choice([2, 4, 8, 12, 16, 20, 32])
    at = _where(data, rng)
    piece = data[start : start + length]
    return data[:at] + piece + data[at:], f"repeat {start}+{length} at {at}"


def swap_text(data: bytes, rng: random.Random) -> tuple[bytes, str]:
    old, new = rng.choice(SWAPS)
    if old not in data[:HEADER]:
        return set_byte(data, rng)
    return data.replace(old, new, 1), f"{old!r} -> {new!r}"


def jpeg_segment(data: bytes, rng: random.Random) -> tuple[bytes, str]:
    """A segment's length field or marker changed, as cameras and damage leave them."""
    marks = [i for i in range(2, min(len(data), 4096) - 3) if data[i] == 0xFF and data[i + 1] not in (0x00, 0xFF)]
    if not marks:
        return set_field(data, rng)
    at = rng.choice(marks)
    if rng.random() < 0.5:
        value = rng.choice([0, 1, 2, 3, 7, 8, 11, 17, 0xFFFF])
        return data[: at + 2] + struct.pack(">H", value) + data[at + 4 :], f"segment at {at}: length {value}"
    marker = rng.choice([0xC0, 0xC1, 0xC2, 0xC3, 0xC9, 0xCB, 0xFE, 0xE1, 0xD8, 0xD0, 0x01, 0xDD])
    return data[: at + 1] + bytes([marker]) + data[at + 2 :], f"marker at {at}: {marker:#x}"


def tiff_entry(data: bytes, rng: random.Random) -> tuple[bytes, str]:
    """A size tag's type, count or value changed; the tag given again."""
    order = "<" if data[:1] == b"I" else ">"
    if data[2:4] not in (b"*\0", b"\0*") or len(data) < 8:
        return set_field(data, rng)
    (ifd,) = struct.unpack_from(order + "I", data, 4)
    if ifd + 2 > len(data):
        return set_field(data, rng)
    (count,) = struct.unpack_from(order + "H", data, ifd)
    entries = [ifd + 2 + 12 * i for i in range(count) if ifd + 14 + 12 * i <= len(data)]
    sized = [e for e in entries if struct.unpack_from(order + "H", data, e)[0] in (256, 257)]
    if not sized:
        return set_field(data, rng)
    at = rng.choice(sized)
    out = bytearray(data)
    kind = rng.randrange(4)
    if kind == 0:
        value = rng.choice([1, 3, 4, 6, 8, 9, 13, 16, 17, 18, 2, 5, 11])
        struct.pack_into(order + "H", out, at + 2, value)
        return bytes(out), f"tag at {at}: type {value}"
    if kind == 1:
        value = rng.choice([0, 1, 2, 3])
        struct.pack_into(order + "I", out, at + 4, value)
        return bytes(out), f"tag at {at}: count {value}"
    if kind == 2:
        value = rng.choice(WIDE_VALUES)
        struct.pack_into(order + "I", out, at + 8, value)
        return bytes(out), f"tag at {at}: value {value}"
    # The tag repeated as the next entry, with another value.
    entry = bytearray(data[at : at + 12])
    struct.pack_into(order + "H", entry, 8, rng.choice([1, 2, 24, 32, 64, 13400]))
    out[ifd : ifd + 2] = struct.pack(order + "H", count + 1)
    out[at + 12 : at + 12] = entry
    return bytes(out), f"tag at {at} repeated"


# Structure-aware mutations: whole structures inserted, given again with
# another size, or laid out in another legal form, wherever a second
# reading of the file could split its bytes otherwise than the decoder.

PIECE = 127  # the Radiance decoder reads its header in pieces of this many bytes
LINE_LENGTHS = [PIECE, 2 * PIECE, 3 * PIECE, PIECE - 1, PIECE + 1, 2 * PIECE + 1, 70, 2048, 5000]
OTHER_SIZES = [1, 16, 48, 64, 100]


def _line_starts(data: bytes) -> list[int]:
    return [i + 1 for i in range(min(len(data), HEADER)) if data[i] == 0x0A]


def long_line(data: bytes, rng: random.Random) -> tuple[bytes, str]:
    """A comment line of a multiple of the decoder's piece, or near one, or long, at a line start."""
    starts = _line_starts(data)
    if not starts:
        return insert(data, rng)
    at, length = rng.choice(starts), rng.choice(LINE_LENGTHS)
    return data[:at] + b"#" + b"c" * (length - 1) + b"\n" + data[at:], f"line of {length} at {at}"


def size_record(data: bytes, rng: random.Random) -> tuple[bytes, str]:
    """A size record of another size at a line start, after a long line or not,
    with enough zero pixels at the end for the decoder to fill it."""
    starts = _line_starts(data)
    if not starts:
        return insert(data, rng)
    at, width, height = rng.choice(starts), rng.choice(OTHER_SIZES), rng.choice(OTHER_SIZES)
    record = b"-Y %d +X %d\n" % (height, width) if data[:2] == b"#?" else b"WIDTH %d\nHEIGHT %d\n" % (width, height)
    length = rng.choice([0, PIECE, 2 * PIECE, PIECE + 1])
    line = b"#" + b"c" * (length - 1) + b"\n" if length else b""
    return data[:at] + line + record + data[at:] + bytes(4 * width * height), f"{record!r} after a line of {length} at {at}"


def jpeg_extra_segment(data: bytes, rng: random.Random) -> tuple[bytes, str]:
    """A comment, an application segment or a frame of another size before the frame."""
    frames = [i for i in range(2, len(data) - 9) if data[i] == 0xFF and 0xC0 <= data[i + 1] <= 0xCF and data[i + 1] not in (0xC4, 0xC8, 0xCC)]
    if not frames:
        return jpeg_segment(data, rng)
    at = frames[0]
    kind = rng.randrange(3)
    if kind == 2:
        (length,) = struct.unpack_from(">H", data, at + 2)
        frame = bytearray(data[at : at + 2 + length].ljust(9, b"\0"))
        size = rng.choice(OTHER_SIZES + [0xFFFF])
        struct.pack_into(">HH", frame, 5, size, rng.choice(OTHER_SIZES + [0xFFFF]))
        segment, what = bytes(frame), "frame"
    else:
        body = bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 2, 14, 300])))
        segment = bytes([0xFF, 0xFE if kind == 0 else 0xE0 + rng.randrange(16)]) + struct.pack(">H", len(body) + 2) + body
        what = "comment" if kind == 0 else "application segment"
    return data[:at] + segment + data[at:], f"{what} before the frame"


def _iso_types(boxes: list) -> list:
    return [t for t, _, inner in boxes for t in [t] + (_iso_types(inner) if inner is not None else [])]


def iso_structure(data: bytes, rng: random.Random) -> tuple[bytes, str]:
    """The boxes laid out with other length forms (64 bits, to the end), or a
    size box ("ispe", "ihdr") given again with another size, anywhere in its list."""
    try:
        return _iso_structure(data, rng)
    except (struct.error, ValueError, IndexError, KeyError):  # a box that an earlier mutation broke
        return set_byte(data, rng)


def _iso_structure(data: bytes, rng: random.Random) -> tuple[bytes, str]:
    boxes = image_corpus.iso_boxes(data)
    types = sorted(set(_iso_types(boxes)))
    if not types:
        return set_byte(data, rng)
    if rng.random() < 0.5:
        forms = {t: 64 for t in rng.sample(types, rng.randint(1, len(types)))}
        forms.update({t: 0 for t in (b"mdat", b"jp2c") if rng.random() < 0.3})
        return image_corpus.iso_relaid(data, forms), f"box lengths {forms}"

    def again(boxes: list) -> bool:
        for box in boxes:
            if box[2] is not None and again(box[2]):
                return True
            if box[0] in (b"ispe", b"ihdr") and len(box[1]) >= 12:
                body = bytearray(box[1])
                at = 4 if box[0] == b"ispe" else 0
                struct.pack_into(">II", body, at, rng.choice(OTHER_SIZES), rng.choice(OTHER_SIZES))
                boxes.insert(rng.randrange(len(boxes) + 1), [box[0], bytes(body), None])
                return True
        return False

    if not again(boxes):
        return set_byte(data, rng)
    return image_corpus.iso_relaid_boxes(data, boxes, {}), "size box given again"


GENERIC = [set_byte, set_field, insert, delete, truncate, repeat, swap_text]


def mutations_for(data: bytes) -> list:
    if data[:3] == b"\xff\xd8\xff":
        return GENERIC + [jpeg_segment] * 4 + [jpeg_extra_segment] * 3
    if data[:2] in (b"II", b"MM"):
        return GENERIC + [tiff_entry] * 4
    if data[:2] == b"#?":
        return GENERIC + [long_line] * 3 + [size_record] * 4
    if data[:1] == b"P":
        return GENERIC + [long_line] * 2 + [size_record] * 2
    if data[4:8] in (b"ftyp", b"jP  "):
        return GENERIC + [iso_structure] * 6
    return GENERIC


# ---------------------------------------------------------------------------
# The probes

DECODER_CAP = 1 << 22  # the decoder's own pixel cap in this child


def guard_says(data: bytes):
    """The guard's answer: (width, height), "no image", or "refused: <why>"."""
    try:
        size = _guard_image_file(data)
    except VantryValidationError as e:
        return "refused: " + str(e)
    return "no image" if size is None else size


def decoder_says(data: bytes):
    """The decoder's answer: (width, height), None, or "over the cap"."""
    try:
        image = cv2.imdecode(np.frombuffer(data, dtype=np.uint8), cv2.IMREAD_UNCHANGED)
    except cv2.error as e:
        return "over the cap" if "CV_IO_MAX_IMAGE_PIXELS" in str(e) else None
    return None if image is None else (image.shape[1], image.shape[0])


def agrees(guard, decoded) -> bool:
    """Whether the guard gave, before decoding, a size at least the decoder's."""
    if decoded is None:
        return True
    if isinstance(guard, str):
        # A refusal for more pixels than the limit stands for a size larger
        # than anything under the decoder's cap; a header that the guard
        # could read otherwise than the decoder is refused as damaged.
        return "more than the" in guard or "damaged" in guard
    width, height = guard
    if decoded == "over the cap":
        return width * height > DECODER_CAP
    return width >= decoded[0] and height >= decoded[1]


def library_says(data: bytes):
    """What the library's decode gives: (width, height) of its picture,
    None, "refused: <why>" (the limits, or the guard), or "decoder error"."""
    try:
        image = _decode_image_file(data)
    except VantryValidationError as e:
        return "refused: " + str(e)
    except cv2.error:
        return "decoder error"
    return None if image is None else (image.shape[1], image.shape[0])


def mutants(seed: int, count: int) -> dict:
    rng = random.Random(seed)
    files = []
    for name, make in CORPUS:
        data = make()
        if decoder_says(data) is not None:
            files.append((name, data))
    wrong, sized, decoded, refused, beyond = [], 0, 0, 0, 0
    for i in range(count):
        name, data = files[i % len(files)]
        mutant, what = data, []
        for _ in range(rng.choice([1, 1, 1, 2, 3])):
            mutant, step = rng.choice(mutations_for(mutant))(mutant, rng)
            what.append(step)
        guard = guard_says(mutant)
        if not isinstance(guard, tuple):
            continue  # refused unread, or no image: no decode starts
        sized += 1
        beyond += not agrees(guard, decoder_says(mutant))
        got = library_says(mutant)
        refused += isinstance(got, str) and "within the limits of its size" in got
        if isinstance(got, tuple):
            decoded += 1
            if got[0] > guard[0] or got[1] > guard[1]:
                wrong.append({"file": name, "mutations": what, "guard": guard, "decoded": got,
                              "base64": base64.b64encode(mutant).decode()})
    return {"mutants": count, "files": len(files), "sized": sized, "decoded": decoded,
            "refused by the limits": refused, "decoder beyond the guard": beyond, "wrong": wrong}


def cuts() -> dict:
    """Every file cut at every position of its first 1024 bytes, and at
    every 61st after: the guard gave each cut that the decoder decodes at
    least the size that it decodes."""
    wrong, tried, decoded = [], 0, 0
    for name, make in CORPUS:
        data = make()
        if decoder_says(data) is None:
            continue
        for at in range(1, len(data)):
            if at >= 1024 and at % 61:
                continue
            cut = data[:at]
            tried += 1
            guard, size = guard_says(cut), decoder_says(cut)
            decoded += size is not None
            if not agrees(guard, size):
                wrong.append({"file": name, "cut at": at, "guard": guard, "decoder": size})
    return {"cuts": tried, "decoded": decoded, "wrong": wrong}


def peak_kib() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def region_image(data: bytes) -> None:
    try:
        build_numpy_array_from_image_payload({"data_base64": base64.b64encode(data).decode()})
    except (VantryError, cv2.error):
        pass


def save_and_load(directory: str, data: bytes) -> None:
    payload = {"data_base64": base64.b64encode(data).decode(), "mime": "image/png", "width": 1, "height": 1}
    try:
        save_image_sequence_to_hdd(directory, [{"name": "x", "image": payload}])
    except VantryValidationError:
        pass
    with open(directory + "/x", "wb") as f:
        f.write(data)
    load_image_sequence_from_hdd(directory, [{"name": "x"}])


def memory() -> dict:
    rows = [(name, make()) for name, make in BOMBS + SPLIT_READINGS + SCAN_BOMBS + DECODER_BOMBS]
    with tempfile.TemporaryDirectory() as directory:
        # The first call of each road loads the codecs; the baseline follows.
        for _, data in CORPUS[:20]:
            save_and_load(directory, data())
            region_image(data())
        baseline = peak_kib()
        peaks, cpu = {}, {}
        for name, data in rows:
            start = time.process_time()
            save_and_load(directory, data)
            region_image(data)
            cpu[name] = time.process_time() - start
            peaks[name] = peak_kib() - baseline
    return {"baseline_kib": baseline, "peaks_kib": peaks, "cpu_seconds": cpu}


if __name__ == "__main__":
    if sys.argv[1] == "mutants":
        result = mutants(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1] == "cuts":
        result = cuts()
    else:
        result = memory()
    print(json.dumps(result))
