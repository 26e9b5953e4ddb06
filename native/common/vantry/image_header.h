// What an encoded image file says about itself before it is decoded: its
// format, told by the signature at its start, and its width and height,
// read from its header.
//
// The formats are those that the image loader's decoder reads (PNG, JPEG,
// JPEG 2000, WebP, AVIF, TIFF, BMP, GIF, the portable any-maps, PFM, Sun
// raster and Radiance HDR). A file without one of their signatures is no
// image to the decoder either. The reader is a guard against
// decompression bombs, not a judge of validity: it reads each size where
// the decoder reads it, as leniently as the decoder does (stray bytes,
// empty segments, signed numbers, bare streams), and where a format can
// give a size more than once (a repeated tag, several frames, a header
// box and a code stream) the largest counts, so that a size is never
// under-estimated. Where its reading could split the bytes otherwise than
// the decoder's (a line longer than the decoder's buffer, say), it gives
// no size. A file whose size it cannot read is not decoded at all
// (`guard_image_file`). Reading a header costs at most one pass over the
// file, so the size of an image, and the work of a file that the decoder
// reads in scans, are known, and a bomb refused, before a single pixel is
// decoded.
//
// Pure C++: safe to run with the interpreter lock released.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace vantry {

/// Images of more pixels than this are refused unread: the guard that the
/// common image libraries put against decompression bombs.
constexpr uint64_t max_image_pixels = 178956970;

/// A file whose scans walk more pixels than this, all scans together, is
/// refused unread as well: the decoder walks the whole frame for every
/// scan, however little data the scan holds, so a small progressive file
/// of thousands of empty scans costs minutes. Encoders write around ten
/// scans of up to three components (about 14 component scans, 16 for
/// CMYK); this is 24 single-component scans of an image at the pixel
/// limit, under a second of the decoder's time (32 took just over one).
/// A host that lowers the pixel limit lowers this budget with it.
constexpr uint64_t scan_budget(uint64_t pixel_limit) { return 24 * pixel_limit; }
constexpr uint64_t max_scan_pixels = scan_budget(max_image_pixels);

/// The format that a file's signature names, in the decoder's terms: each
/// has its own decoder and so its own cost per pixel (`decode_limits.h`).
enum class image_format : uint8_t {
    none,
    png,
    jpeg,
    jpeg2000,
    webp,
    avif,
    tiff,
    bmp,
    gif,
    any_map,        // PBM, PGM, PPM
    arbitrary_map,  // PAM
    float_map,      // PFM
    sun_raster,
    radiance,
};

/// What a header tells of the kind of file beyond its size, where its
/// decoder's buffers depend on it (decode_limits.h). Zero: nothing told.
struct file_kind {
    /// For JPEG: one sequential frame (baseline or extended, Huffman) whose
    /// one scan holds every component. Its decoder needs no buffer of the
    /// whole image's coefficients, which progressive and multi-scan files
    /// need.
    bool one_sequential_scan = false;
    /// For JPEG: the components of the one frame, when it is progressive
    /// (Huffman); the buffer of coefficients holds each of them.
    uint8_t progressive_components = 0;
    /// For JPEG 2000: a code-block style or component style segment of the
    /// main header sets code-blocks smaller than 64 x 64 samples. Their
    /// decoder's records of each block cost several times the picture.
    bool small_code_blocks = false;
    /// For PNG: the bit depth and colour type of its image header, which
    /// set the picture that its decoder makes (its channels and depth).
    uint8_t png_depth = 0, png_colour = 0;
};

struct image_header {
    /// `damaged`: an image signature, but no size that the reader trusts.
    enum kind { not_an_image, damaged, readable };
    kind status = not_an_image;
    uint64_t width = 0, height = 0;
    /// For a format that decodes in scans (JPEG): the pixels that all its
    /// scans walk together, each scan the whole frame, however little data
    /// it holds.
    uint64_t scan_pixels = 0;
    file_kind file;
    /// The format whose signature the file carries (none without one).
    image_format format = image_format::none;

    uint64_t pixels() const { return width * height; }
};

namespace header_detail {

/// A bounds-checked view of the file's first bytes.
struct bytes {
    const unsigned char *p;
    size_t n;

    bool has(size_t pos, size_t len) const { return pos <= n && len <= n - pos; }
    bool starts(size_t pos, const char *text) const {
        size_t len = strlen(text);
        return has(pos, len) && memcmp(p + pos, text, len) == 0;
    }
    uint64_t be(size_t pos, size_t len) const {
        uint64_t v = 0;
        for (size_t i = 0; i < len; ++i)
            v = (v << 8) | p[pos + i];
        return v;
    }
    uint64_t le(size_t pos, size_t len) const {
        uint64_t v = 0;
        for (size_t i = len; i-- > 0;)
            v = (v << 8) | p[pos + i];
        return v;
    }
};

/// The header result once a signature has matched: readable with a size
/// that is not empty, damaged otherwise.
inline image_header sized(bool ok, uint64_t width, uint64_t height) {
    image_header h;
    h.status = ok && width && height ? image_header::readable : image_header::damaged;
    if (h.status == image_header::readable) {
        h.width = width;
        h.height = height;
    }
    return h;
}

/// The decoder reads the first chunk, which must be the image header, for
/// the size, the bit depth and the colour type alike.
inline image_header png(const bytes &b) {
    bool ok = b.has(16, 8) && b.starts(12, "IHDR");
    image_header h = sized(ok, ok ? b.be(16, 4) : 0, ok ? b.be(20, 4) : 0);
    if (ok && b.has(24, 2)) {
        h.file.png_depth = b.p[24];
        h.file.png_colour = b.p[25];
    }
    return h;
}

/// Whether a JPEG marker starts a frame (its segment gives the frame size).
inline bool jpeg_frame(unsigned char marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
           marker != 0xCC;
}

/// The pixels that one scan of `components` components walks in a frame of
/// this size: each component's blocks, counted at the full frame's size
/// and rounded up to whole blocks of the largest sampling, as no component
/// has more.
inline uint64_t jpeg_scan_pixels(uint64_t width, uint64_t height, uint64_t components) {
    auto padded = [](uint64_t side) { return (side + 31) / 32 * 32; };
    return components * padded(width) * padded(height);
}

/// The largest frame size of the start-of-frame segments before the first
/// scan, and the pixels that the decoder's scans walk. Markers are found
/// as the decoder finds them: bytes other than 0xFF before a marker
/// (padding that cameras write, and a scan's coded data) and fill bytes
/// are passed over, so a frame that the decoder reads is never missed.
inline image_header jpeg(const bytes &b) {
    uint64_t width = 0, height = 0, scan_pixels = 0;
    bool scanned = false;
    // What tells a file of one sequential scan: its frames and scans.
    unsigned frames = 0, scans = 0;
    unsigned char frame_marker = 0;
    unsigned frame_components = 0, first_scan_components = 0, frame_precision = 0;
    size_t pos = 2;
    for (;;) {
        const void *mark = pos < b.n ? memchr(b.p + pos, 0xFF, b.n - pos) : nullptr;
        pos = mark ? (size_t) ((const unsigned char *) mark - b.p) : b.n;
        while (pos < b.n && b.p[pos] == 0xFF)
            ++pos;
        if (pos >= b.n)
            break;
        unsigned char marker = b.p[pos++];
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8))
            continue;  // no segment follows
        if (marker == 0xD9 || !b.has(pos, 2))
            break;  // the end, or a cut file
        size_t length = (size_t) b.be(pos, 2);
        if (marker == 0xDA) {
            // The decoder walks every block of the scan's components
            // whatever data the scan holds: a progressive file of many
            // scans costs their number times the frame.
            if (!scanned && !(width && height))
                break;
            scanned = true;
            if (++scans == 1)
                first_scan_components = b.has(pos + 2, 1) ? b.p[pos + 2] : 0;
            uint64_t components = b.has(pos + 2, 1) ? b.p[pos + 2] : 1;
            components = components < 1 ? 1 : components > 4 ? 4 : components;
            scan_pixels += jpeg_scan_pixels(width, height, components);
        } else if (jpeg_frame(marker) && !scanned) {
            // The decoder reads the frame size where it stands, whatever
            // the segment's length field says.
            if (!b.has(pos + 3, 4))
                break;
            ++frames;
            frame_marker = marker;
            frame_components = b.has(pos + 7, 1) ? b.p[pos + 7] : 0;
            frame_precision = b.p[pos + 2];
            uint64_t h = b.be(pos + 3, 2), w = b.be(pos + 5, 2);
            if (w * h >= width * height) {
                width = w;
                height = h;
            }
        }
        // A length below 2 covers no data: the decoder goes on right after
        // the length field, and so does the search.
        pos += length < 2 ? 2 : length;
    }
    image_header h = sized(true, width, height);
    h.scan_pixels = scan_pixels;
    // Read as the decoder reads the file: were it to find more scans than
    // this, its smaller limit would stop it, refusing the file, no more.
    h.file.one_sequential_scan = frames == 1 && (frame_marker == 0xC0 || frame_marker == 0xC1) && scans == 1 &&
                                 frame_components >= 1 && first_scan_components == frame_components;
    // Of 8-bit samples only: a decoder of 12-bit ones gives a deeper picture.
    if (frames == 1 && frame_marker == 0xC2 && frame_precision == 8)
        h.file.progressive_components = (uint8_t) frame_components;
    return h;
}

inline image_header bmp(const bytes &b) {
    if (!b.has(14, 4))
        return sized(false, 0, 0);
    uint64_t header = b.le(14, 4);
    if (header == 12) {
        bool ok = b.has(18, 4);
        return sized(ok, ok ? b.le(18, 2) : 0, ok ? b.le(20, 2) : 0);
    }
    // Every longer header starts with the 32-bit width and height.
    if (header < 36 || !b.has(18, 8))
        return sized(false, 0, 0);
    int32_t width = (int32_t) (uint32_t) b.le(18, 4);
    int32_t height = (int32_t) (uint32_t) b.le(22, 4);
    // A negative height marks rows stored top down.
    uint64_t h = height < 0 ? (uint64_t) (-(int64_t) height) : (uint64_t) height;
    return sized(width > 0, width > 0 ? (uint64_t) width : 0, h);
}

inline image_header gif(const bytes &b) {
    bool ok = b.has(6, 4);
    return sized(ok, ok ? b.le(6, 2) : 0, ok ? b.le(8, 2) : 0);
}

/// A VP8L stream or a VP8 key frame starting at `pos`, bare of any chunk
/// header, as the decoder's feature probe reads one.
inline image_header webp_bitstream(const bytes &b, size_t pos) {
    if (b.has(pos, 5) && b.p[pos] == 0x2F && (b.p[pos + 4] >> 5) == 0) {
        uint64_t bits = b.le(pos + 1, 4);
        return sized(true, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (b.has(pos, 10) && b.be(pos + 3, 3) == 0x9D012A)
        return sized(true, b.le(pos + 6, 2) & 0x3FFF, b.le(pos + 8, 2) & 0x3FFF);
    return sized(false, 0, 0);
}

/// WebP in a RIFF container, or a bare stream: the decoder takes a VP8X
/// chunk's canvas, else the frame that the first chunk holds, and reads
/// the bytes after the container's header as a bare stream when no chunk
/// header is there.
inline image_header webp(const bytes &b) {
    size_t pos = b.starts(0, "RIFF") ? 12 : 0;
    if (pos && b.starts(pos, "VP8X")) {
        bool ok = b.has(24, 6);
        return sized(ok, ok ? b.le(24, 3) + 1 : 0, ok ? b.le(27, 3) + 1 : 0);
    }
    if (b.starts(pos, "VP8 ") || b.starts(pos, "VP8L"))
        pos += 8;
    return webp_bitstream(b, pos);
}


/// One value of a TIFF directory entry of an integer type, read where the
/// entry puts it (in the entry itself, or at the offset that it holds);
/// false for another type, a negative value or a value beyond the data.
template <typename Get>
inline bool tiff_integer(const bytes &b, Get &&get, size_t entry, bool big, uint64_t &value) {
    uint64_t type = get(entry + 2, 2), count = get(entry + 4, big ? 8 : 4);
    size_t len = 0;
    bool is_signed = type == 6 || type == 8 || type == 9 || type == 17;
    switch (type) {
    case 1: case 6: len = 1; break;              // BYTE, SBYTE
    case 3: case 8: len = 2; break;              // SHORT, SSHORT
    case 4: case 9: case 13: len = 4; break;     // LONG, SLONG, IFD
    case 16: case 17: case 18: len = 8; break;   // LONG8, SLONG8, IFD8
    default: return false;
    }
    if (count == 0)
        return false;
    size_t at = entry + (big ? 12 : 8), room = big ? 8 : 4;
    if (count > room / len) {  // the values lie elsewhere
        uint64_t offset = get(at, room);
        if (offset > b.n)
            return false;
        at = (size_t) offset;
    }
    if (!b.has(at, len))
        return false;
    value = get(at, len);
    return !(is_signed && (value >> (len * 8 - 1)) & 1);
}

/// Width and height of the first image directory, each side at least its
/// tiles'; classic and big TIFF.
/// The decoder reads the first entry of each size tag and passes over any
/// later one; a later one that reads counts all the same when its value is
/// larger, so that a size is never under-estimated. A first entry that
/// cannot be read leaves the size untold.
inline image_header tiff(const bytes &b) {
    bool little = b.p[0] == 'I';
    auto get = [&](size_t pos, size_t len) { return little ? b.le(pos, len) : b.be(pos, len); };
    bool big = get(2, 2) == 43;
    if (big ? !b.has(4, 12) || get(4, 2) != 8 : !b.has(4, 4))
        return sized(false, 0, 0);
    uint64_t ifd = big ? get(8, 8) : get(4, 4);
    size_t count_size = big ? 8 : 2, entry_size = big ? 20 : 12;
    if (ifd > b.n || !b.has((size_t) ifd, count_size))
        return sized(false, 0, 0);
    uint64_t count = get((size_t) ifd, count_size);
    uint64_t width = 0, height = 0, tile_width = 0, tile_height = 0;
    bool seen_width = false, seen_height = false;
    for (uint64_t i = 0; i < count; ++i) {
        size_t entry = (size_t) ifd + count_size + (size_t) i * entry_size;
        if (!b.has(entry, entry_size))
            break;
        uint64_t tag = get(entry, 2), value = 0;
        if ((tag == 322 || tag == 323) && tiff_integer(b, get, entry, big, value)) {
            uint64_t &tile = tag == 322 ? tile_width : tile_height;
            tile = value > tile ? value : tile;
            continue;
        }
        if (tag != 256 && tag != 257)
            continue;
        bool &seen = tag == 256 ? seen_width : seen_height;
        bool first = !seen;
        seen = true;
        if (!tiff_integer(b, get, entry, big, value)) {
            if (first)
                return sized(false, 0, 0);
            continue;
        }
        uint64_t &size = tag == 256 ? width : height;
        size = value > size ? value : size;
    }
    // The decoder holds one whole tile at a time, however small the image:
    // a side of a tile longer than the image's counts in its place.
    if (!width || !height)
        return sized(false, 0, 0);
    return sized(true, tile_width > width ? tile_width : width,
                 tile_height > height ? tile_height : height);
}

/// White space, as the decoders' text headers count it.
inline bool blank_byte(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/// Skips white space and "#" comments of a text header; false at its end.
inline bool skip_blanks(const bytes &b, size_t &pos) {
    while (pos < b.n) {
        unsigned char c = b.p[pos];
        if (c == '#') {
            while (pos < b.n && b.p[pos] != '\n' && b.p[pos] != '\r')
                ++pos;
        } else if (blank_byte(c)) {
            ++pos;
        } else {
            return true;
        }
    }
    return false;
}

/// A decimal number of a text header, of any number of digits (leading
/// zeros included); one past any image size stands for a larger one.
/// False when there is none.
inline bool decimal(const bytes &b, size_t &pos, uint64_t &value) {
    constexpr uint64_t beyond = uint64_t(1) << 40;
    size_t start = pos;
    value = 0;
    while (pos < b.n && b.p[pos] >= '0' && b.p[pos] <= '9') {
        value = value * 10 + (b.p[pos++] - '0');
        value = value < beyond ? value : beyond;
    }
    return pos > start;
}

/// A decimal number that may carry a plus sign, as the decoder's number
/// scan reads it ("+20000"); a minus sign gives no size.
inline bool plus_decimal(const bytes &b, size_t &pos, uint64_t &value) {
    if (pos < b.n && b.p[pos] == '+')
        ++pos;
    return decimal(b, pos, value);
}

/// P1 to P6: width and height follow the signature as text. The decoder
/// takes the byte after a number's digits as its end, whatever it is.
inline image_header any_map(const bytes &b) {
    size_t pos = 2;
    uint64_t width = 0, height = 0;
    bool ok = skip_blanks(b, pos) && decimal(b, pos, width) && ++pos &&
              skip_blanks(b, pos) && decimal(b, pos, height);
    return sized(ok, width, height);
}

/// One number of a float map's header as the decoder reads it: the word up
/// to the next blank (at most 2048 bytes, the blank consumed), read as a
/// number with an optional plus sign; a minus sign gives no size.
inline bool float_map_number(const bytes &b, size_t &pos, uint64_t &value) {
    constexpr size_t longest = 2048;
    size_t end = pos;
    while (end < b.n && end - pos < longest && !blank_byte(b.p[end]))
        ++end;
    if (end == b.n)
        return false;  // the decoder runs out of data
    size_t at = pos;
    pos = end - pos < longest ? end + 1 : end;
    if (b.p[at] == '+')
        ++at;
    return decimal(bytes{b.p, end}, at, value);
}

/// PF/Pf: a line break, then width and height as words.
inline image_header float_map(const bytes &b) {
    size_t pos = 3;
    uint64_t width = 0, height = 0;
    bool ok = b.has(2, 1) && b.p[2] == '\n' && float_map_number(b, pos, width) &&
              float_map_number(b, pos, height);
    return sized(ok, width, height);
}

/// P7: "WIDTH n" and "HEIGHT n" fields before "ENDHDR", read as the decoder
/// reads them: fields and values after any blanks (blank lines, carriage
/// returns and vertical tabs too), "#" comments to the end of their line.
/// A size given twice counts with its larger value.
inline image_header arbitrary_map(const bytes &b) {
    uint64_t width = 0, height = 0;
    size_t pos = 3;
    auto line_end = [&](size_t at) { return at < b.n && (b.p[at] == '\n' || b.p[at] == '\r'); };
    while (pos < b.n) {
        while (pos < b.n && blank_byte(b.p[pos]))
            ++pos;
        size_t word = pos;
        while (pos < b.n && !blank_byte(b.p[pos]))
            ++pos;
        if (b.starts(word, "#")) {
            while (pos < b.n && !line_end(pos))
                ++pos;
            continue;
        }
        if (pos - word == 6 && b.starts(word, "ENDHDR"))
            return sized(true, width, height);
        bool is_width = pos - word == 5 && b.starts(word, "WIDTH");
        bool is_height = pos - word == 6 && b.starts(word, "HEIGHT");
        if (!line_end(pos))  // the value follows after any blanks
            while (pos < b.n && blank_byte(b.p[pos]))
                ++pos;
        uint64_t value = 0;
        uint64_t &size = is_width ? width : height;
        if ((is_width || is_height) && decimal(b, pos, value) && value > size)
            size = value;
        while (pos < b.n && !line_end(pos))
            ++pos;
    }
    return sized(false, 0, 0);
}

inline image_header sun_raster(const bytes &b) {
    bool ok = b.has(4, 8);
    return sized(ok, ok ? b.be(4, 4) : 0, ok ? b.be(8, 4) : 0);
}

/// The decoder reads a Radiance header in pieces of at most this many
/// bytes: a line (its line break counted) longer than that comes in more
/// than one piece.
constexpr size_t radiance_piece = 127;

/// The resolution line of a Radiance file at `pos`, read as the decoder
/// reads it: from one piece of the header. A size whose digits run to the
/// end of a piece could go on in the next, and gives none.
inline image_header radiance_resolution(const bytes &whole, size_t pos) {
    size_t end = pos;
    while (end < whole.n && end - pos < radiance_piece && whole.p[end] != '\n')
        ++end;
    bool cut = end - pos == radiance_piece;
    bytes b{whole.p, end};  // the piece, and nothing after it
    auto spaces = [&](size_t &at) {
        while (at < b.n && blank_byte(b.p[at]))
            ++at;
        return at < b.n;
    };
    size_t at = pos;
    uint64_t first = 0, second = 0;
    if (!b.has(at, 3) || (b.p[at] != '-' && b.p[at] != '+'))
        return sized(false, 0, 0);
    bool y_first = b.p[at + 1] == 'Y';
    at += 2;
    if (!spaces(at) || !plus_decimal(b, at, first) || !spaces(at) || !b.has(at, 2))
        return sized(false, 0, 0);
    at += 2;
    if (!spaces(at) || !plus_decimal(b, at, second) || (cut && at == b.n))
        return sized(false, 0, 0);
    return y_first ? sized(true, second, first) : sized(true, first, second);
}

/// Radiance: header lines up to a blank one, then "-Y h +X w" (either sign,
/// either order). The decoder takes a piece that is a line break alone for
/// the blank line, so a line of a multiple of its piece's length, which it
/// reads as such a line and then a blank one, ends its header where a
/// whole-line reading goes on: two readings of one header, and the file is
/// refused. The resolution is read within the one piece that the decoder
/// reads it from.
inline image_header radiance(const bytes &b) {
    size_t pos = 0;
    while (pos < b.n) {
        size_t end = pos;
        while (end < b.n && b.p[end] != '\n')
            ++end;
        if (end == pos)
            return radiance_resolution(b, pos + 1);
        if ((end - pos) % radiance_piece == 0)
            break;
        pos = end + 1;
    }
    return sized(false, 0, 0);
}

/// Whether the main header of the JPEG 2000 code stream whose SIZ segment
/// stands at `pos` (from there to the first tile-part) sets code-blocks smaller than
/// 64 x 64 in a COD or COC segment. Its code-block exponents stand after
/// the style byte and, for COD, the progression, layers and transform
/// fields; for COC, after the component's index (one or two bytes, as the
/// image has fewer than 257 components or not).
inline bool j2k_small_code_blocks(const bytes &b, size_t pos) {
    uint64_t components = b.has(pos + 38, 2) ? b.be(pos + 38, 2) : 0;
    for (int segments = 0; segments < 256 && b.has(pos, 4); ++segments) {
        uint64_t marker = b.be(pos, 2), length = b.be(pos + 2, 2);
        if (marker == 0xFF90 || marker == 0xFF93 || marker == 0xFFD9 || (marker >> 8) != 0xFF || length < 2)
            break;  // the first tile-part, or the end of what a header holds
        size_t at = marker == 0xFF52 ? pos + 4 + 1 + 4 + 1 : marker == 0xFF53 ? pos + 4 + (components < 257 ? 1 : 2) + 1 + 1 : 0;
        if (at && b.has(at, 2) && (b.p[at] & 0x0F) + (b.p[at + 1] & 0x0F) < 8)
            return true;  // exponents, less 2, of width and height: 16 x 16 for 64 x 64
        pos += 2 + length;
    }
    return false;
}

/// A JPEG 2000 code stream: the image area of its SIZ segment.
inline image_header j2k_stream(const bytes &b, size_t pos) {
    if (!b.has(pos, 24) || b.be(pos, 4) != 0xFF4FFF51)
        return sized(false, 0, 0);
    uint64_t x = b.be(pos + 8, 4), y = b.be(pos + 12, 4);
    uint64_t x0 = b.be(pos + 16, 4), y0 = b.be(pos + 20, 4);
    image_header h = sized(x > x0 && y > y0, x - x0, y - y0);
    h.file.small_code_blocks = j2k_small_code_blocks(b, pos + 2);
    return h;
}

/// One box of an ISO base media file (AVIF, JP2) at `pos`, within an
/// enclosing box or the file that ends at `end`. Its length comes in three
/// forms: 32 bits, 64 bits after the type (when the first field is 1), or
/// to the end of what encloses it (when that field is 0). Every box is
/// read through here, so that no form of length is ever taken for another.
struct iso_box {
    bool header = false;  // a type and a length field could be read
    bool fits = false;    // the length covers the header and ends by `end`
    size_t pos = 0, body = 0, end = 0;

    bool is(const bytes &b, const char *type) const { return header && b.starts(pos + 4, type); }
};

inline iso_box read_box(const bytes &b, size_t pos, size_t end) {
    iso_box box;
    end = end < b.n ? end : b.n;
    if (pos > end || end - pos < 8)
        return box;
    uint64_t size = b.be(pos, 4);
    size_t header = 8;
    if (size == 1) {
        if (end - pos < 16)
            return box;
        size = b.be(pos + 8, 8);
        header = 16;
    } else if (size == 0) {
        size = end - pos;
    }
    box.header = true;
    box.pos = pos;
    box.body = pos + header;
    box.fits = size >= header && size <= end - pos;
    // A box that claims more than there is holds what there is; one that
    // claims less than its own header holds nothing.
    box.end = box.fits ? pos + (size_t) size : size < header ? box.body : end;
    return box;
}

/// Boxes that hold others, and how many bytes come before the first of
/// them ("meta" starts with a version and flags).
inline bool iso_container(const bytes &b, const iso_box &box, size_t &skip) {
    static const char *containers[] = {"jp2h", "meta", "iprp", "ipco"};
    for (const char *c : containers)
        if (box.is(b, c)) {
            skip = strcmp(c, "meta") == 0 ? 4 : 0;
            return true;
        }
    return false;
}

/// Calls `visit` with every box from `pos` to `end`, and with every box
/// that those hold, depth first in file order; stops at a box whose length
/// does not fit after visiting it, and where `visit` answers false.
template <typename Visit>
inline bool each_box(const bytes &b, size_t pos, size_t end, Visit &&visit, int depth = 0) {
    while (pos < end) {
        iso_box box = read_box(b, pos, end);
        if (!box.header)
            return true;
        if (!visit(box))
            return false;
        if (!box.fits)
            return true;
        size_t skip = 0;
        if (depth < 4 && iso_container(b, box, skip) &&
            !each_box(b, box.body + skip, box.end, visit, depth + 1))
            return false;
        pos = box.end;
    }
    return true;
}

/// The content of the first box of `type`, searched into the boxes that
/// hold others, or 0. The sought box counts even when its length is wrong:
/// the decoder reads a code stream box to the end of the file.
inline size_t find_box(const bytes &b, const char *type) {
    size_t found = 0;
    each_box(b, 0, b.n, [&](const iso_box &box) {
        if (box.is(b, type))
            found = box.body;
        return !found;
    });
    return found;
}

/// The longest width and the longest height that the boxes of `type` give,
/// whose content holds the two 32-bit sides at `width_at` and `height_at`;
/// false when there is no such box. Each side counts on its own: which
/// box the decoder takes for the image depends on the order of the others
/// (an item's properties are numbered), so no one box can stand for it.
inline bool largest_box_size(const bytes &b, const char *type, size_t width_at, size_t height_at,
                             uint64_t &width, uint64_t &height) {
    bool any = false;
    each_box(b, 0, b.n, [&](const iso_box &box) {
        size_t need = (width_at > height_at ? width_at : height_at) + 4;
        if (box.is(b, type) && b.has(box.body, need)) {
            uint64_t w = b.be(box.body + width_at, 4), h = b.be(box.body + height_at, 4);
            width = w > width ? w : width;
            height = h > height ? h : height;
            any = true;
        }
        return true;
    });
    return any;
}

/// Bits of a byte range, most significant first; `ok` turns false when a
/// read runs past the range's end.
struct bit_reader {
    const bytes &b;
    size_t pos, end;
    uint64_t bit = 0;
    bool ok = true;

    uint64_t get(int count) {
        uint64_t v = 0;
        for (int i = 0; i < count; ++i, ++bit) {
            size_t at = pos + (size_t) (bit / 8);
            if (at >= end) {
                ok = false;
                return 0;
            }
            v = (v << 1) | ((b.p[at] >> (7 - bit % 8)) & 1);
        }
        return v;
    }
};

/// The largest frame that an AV1 sequence header (its payload from `pos`
/// to `end`) allows: the decoder sizes its frames within it.
inline bool av1_sequence_size(const bytes &b, size_t pos, size_t end, uint64_t &width,
                              uint64_t &height) {
    bit_reader r{b, pos, end};
    r.get(3);  // profile
    r.get(1);  // still picture
    if (r.get(1)) {  // a reduced still picture header: one level
        r.get(5);
    } else {
        bool decoder_model = false;
        uint64_t delay_bits = 0;
        if (r.get(1)) {  // timing info
            r.get(64);
            if (r.get(1)) {  // equal picture interval: an unsigned Exp-Golomb number
                int zeros = 0;
                while (r.ok && !r.get(1))
                    ++zeros;
                if (zeros < 32)
                    r.get(zeros);
            }
            if ((decoder_model = r.get(1))) {
                delay_bits = r.get(5) + 1;
                r.get(32 + 5 + 5);
            }
        }
        bool display_delay = r.get(1);
        uint64_t points = r.get(5) + 1;
        for (uint64_t i = 0; i < points && r.ok; ++i) {
            r.get(12);
            if (r.get(5) > 7)
                r.get(1);  // tier
            if (decoder_model && r.get(1))
                r.get((int) (2 * delay_bits + 1));
            if (display_delay && r.get(1))
                r.get(4);
        }
    }
    int width_bits = (int) r.get(4) + 1, height_bits = (int) r.get(4) + 1;
    width = r.get(width_bits) + 1;
    height = r.get(height_bits) + 1;
    return r.ok;
}

/// An unsigned LEB128 number of AV1 (at most 8 bytes).
inline bool leb128(const bytes &b, size_t &pos, size_t end, uint64_t &value) {
    value = 0;
    for (int i = 0; i < 8; ++i) {
        if (pos >= end)
            return false;
        unsigned char c = b.p[pos++];
        value |= uint64_t(c & 0x7F) << (7 * i);
        if (!(c & 0x80))
            return true;
    }
    return false;
}

/// The longest sides of the frames that the sequence headers among the
/// AV1 units from `pos` to `end` allow (a later one resizes the frames
/// after it); false when they hold none, or one that does not read.
inline bool av1_stream_size(const bytes &b, size_t pos, size_t end, uint64_t &width,
                            uint64_t &height) {
    end = end < b.n ? end : b.n;
    bool any = false;
    while (pos < end) {
        unsigned char header = b.p[pos++];
        if (header & 0x04)  // an extension byte
            ++pos;
        uint64_t size = end > pos ? end - pos : 0;
        if ((header & 0x02) && !leb128(b, pos, end, size))
            return false;
        if (pos > end || size > end - pos)
            return false;
        if (((header >> 3) & 0x0F) == 1) {
            uint64_t w = 0, h = 0;
            if (!av1_sequence_size(b, pos, pos + (size_t) size, w, h))
                return false;
            width = w > width ? w : width;
            height = h > height ? h : height;
            any = true;
        }
        pos += (size_t) size;
    }
    return any;
}

/// The AV1 items of an AVIF: their numbers, from the item information
/// box's entries of type "av01", sorted. A grid holds as many tiles as its
/// writer chose (and as many again for its alpha plane): no fixed count.
inline std::vector<uint32_t> av1_items(const bytes &b) {
    std::vector<uint32_t> ids;
    each_box(b, 0, b.n, [&](const iso_box &iinf) {
        if (!iinf.is(b, "iinf") || !b.has(iinf.body, 1))
            return true;
        size_t first = iinf.body + (b.p[iinf.body] == 0 ? 6 : 8);
        each_box(b, first, iinf.end, [&](const iso_box &infe) {
            if (!infe.is(b, "infe") || !b.has(infe.body, 1) || b.p[infe.body] < 2)
                return true;
            bool wide = b.p[infe.body] >= 3;
            size_t type = infe.body + 4 + (wide ? 4 : 2) + 2;
            if (b.starts(type, "av01"))
                ids.push_back((uint32_t) b.be(infe.body + 4, wide ? 4 : 2));
            return true;
        });
        return true;
    });
    std::sort(ids.begin(), ids.end());
    return ids;
}

/// The AV1 streams of an AVIF's items, each byte range read once: tiles
/// that share their data are one range, and ranges that overlap otherwise
/// (which no writer makes) may be walked together at most a few times the
/// file's length, so reading them stays linear in the file's size.
struct av1_ranges {
    const bytes &b;
    std::map<std::pair<uint64_t, uint64_t>, std::pair<uint64_t, uint64_t>> read;
    uint64_t walked = 0;

    bool size(uint64_t start, uint64_t stop, uint64_t &width, uint64_t &height) {
        auto key = std::make_pair(start, stop);
        auto known = read.find(key);
        if (known == read.end()) {
            walked += stop - start;
            uint64_t w = 0, h = 0;
            if (walked > 4 * (uint64_t) b.n + 4096 ||
                !av1_stream_size(b, (size_t) start, (size_t) stop, w, h))
                return false;
            known = read.emplace(key, std::make_pair(w, h)).first;
        }
        width = known->second.first > width ? known->second.first : width;
        height = known->second.second > height ? known->second.second : height;
        return true;
    }
};

/// The longest sides of the frames that the AV1 items' sequence headers
/// allow, found by the item location box ("iloc"). False when an AV1 item
/// lies where the reader cannot follow it (in more than one piece, or
/// built otherwise than from the file's bytes) or holds no sequence header
/// that reads: the decoder would size that item by bytes unread. Every
/// item costs the reader the bytes of its entry, however many extents it
/// claims: extents of zero-width fields are counted, not walked.
inline bool av1_items_size(const bytes &b, uint64_t &width, uint64_t &height) {
    std::vector<uint32_t> ids = av1_items(b);
    auto is_av1 = [&](uint64_t id) { return std::binary_search(ids.begin(), ids.end(), id); };
    size_t found = 0;
    bool readable = true;
    av1_ranges ranges{b, {}};
    each_box(b, 0, b.n, [&](const iso_box &iloc) {
        if (!iloc.is(b, "iloc") || !b.has(iloc.body, 8))
            return true;
        size_t pos = iloc.body, end = iloc.end;
        unsigned version = b.p[pos];
        size_t offset_size = b.p[pos + 4] >> 4, length_size = b.p[pos + 4] & 15;
        size_t base_size = b.p[pos + 5] >> 4, index_size = version ? b.p[pos + 5] & 15 : 0;
        size_t id_size = version < 2 ? 2 : 4;
        size_t extent_size = index_size + offset_size + length_size;
        pos += 6;
        auto field = [&](size_t len, uint64_t &v) {
            if (len > 8 || pos > end || end - pos < len)
                return false;
            v = b.be(pos, len);
            pos += len;
            return true;
        };
        uint64_t items = 0;
        if (!field(id_size, items))
            return readable = false;
        for (uint64_t i = 0; i < items; ++i) {
            uint64_t id = 0, method = 0, reference = 0, base = 0, extents = 0;
            if (!field(id_size, id) || (version && !field(2, method)) || !field(2, reference) ||
                !field(base_size, base) || !field(2, extents))
                return readable = false;
            bool av1 = is_av1(id);
            if (av1 && (extents != 1 || (method & 0x0F) || reference))
                return readable = false;
            if (extents && (index_size > 8 || offset_size > 8 || length_size > 8))
                return readable = false;
            if (!av1) {  // passed over whole: what its extents take, and no more
                if (extents * extent_size > end - pos)
                    return readable = false;
                pos += (size_t) (extents * extent_size);
                continue;
            }
            uint64_t index = 0, offset = 0, length = 0;
            if (!field(index_size, index) || !field(offset_size, offset) ||
                !field(length_size, length))
                return readable = false;
            uint64_t start = base + offset;
            uint64_t stop = length ? start + length : b.n;
            if (start > b.n || stop < start ||
                !ranges.size(start, stop < b.n ? stop : b.n, width, height))
                return readable = false;
            ++found;
        }
        return true;
    });
    return readable && found >= ids.size();
}

/// JP2: the decoder sizes the image by its code stream's SIZ segment, and
/// the header boxes state a size too; the longer of each side counts, and
/// a file whose code stream gives no size has none.
inline image_header jp2(const bytes &b) {
    size_t stream = find_box(b, "jp2c");
    image_header h = stream ? j2k_stream(b, stream) : sized(false, 0, 0);
    uint64_t w = 0, hh = 0;
    if (h.status != image_header::readable || !largest_box_size(b, "ihdr", 4, 0, w, hh))
        return h;
    image_header larger = sized(true, w > h.width ? w : h.width, hh > h.height ? hh : h.height);
    larger.file = h.file;
    return larger;
}

/// AVIF: the longest sides of the image spatial extents ("ispe", after
/// their version and flags) that it declares, one per image (tiles and
/// alpha too).
inline image_header avif(const bytes &b) {
    if (!find_box(b, "ipco"))
        return sized(false, 0, 0);
    uint64_t width = 0, height = 0;
    largest_box_size(b, "ispe", 4, 8, width, height);
    // The AV1 decoder sizes its frame by the stream's sequence header,
    // whatever the extent says: a second size, and the larger side counts.
    uint64_t w = 0, h = 0;
    if (!av1_items_size(b, w, h))
        return sized(false, 0, 0);
    return sized(true, w > width ? w : width, h > height ? h : height);
}

/// Whether the file type box names an AVIF brand among its compatible
/// ones (the minor version, which follows the major brand, names none).
inline bool avif_brand(const bytes &b) {
    iso_box ftyp = read_box(b, 0, b.n);
    if (!ftyp.is(b, "ftyp"))
        return false;
    for (size_t pos = ftyp.body; pos + 4 <= ftyp.end; pos += 4)
        if (pos != ftyp.body + 4 && (b.starts(pos, "avif") || b.starts(pos, "avis")))
            return true;
    return false;
}

inline bool blank_at(const bytes &b, size_t pos) { return b.has(pos, 1) && blank_byte(b.p[pos]); }

}  // namespace header_detail

/// The format and size that the first bytes of an encoded image file tell.
/// The signatures are tried in the decoder's own order, so that a file
/// that two formats could claim is read as the decoder reads it.
inline image_header read_image_header(const unsigned char *data, size_t size) {
    using namespace header_detail;
    bytes b{data, size};
    auto as = [](image_format format, image_header h) {
        h.format = format;
        return h;
    };
    if (b.starts(0, "BM"))
        return as(image_format::bmp, bmp(b));
    if (b.starts(0, "GIF87a") || b.starts(0, "GIF89a"))
        return as(image_format::gif, gif(b));
    if (avif_brand(b))
        return as(image_format::avif, avif(b));
    if (b.starts(0, "#?RADIANCE") || b.starts(0, "#?RGBE"))
        return as(image_format::radiance, radiance(b));
    if (b.has(0, 3) && b.be(0, 3) == 0xFFD8FF)
        return as(image_format::jpeg, jpeg(b));
    if (b.starts(0, "RIFF") && b.starts(8, "WEBP"))
        return as(image_format::webp, webp(b));
    // A bare WebP stream has no signature of its own: the decoder takes a
    // file for one when it reads a size from it.
    if (image_header bare = webp(b); bare.status == image_header::readable)
        return as(image_format::webp, bare);
    if (b.has(0, 4) && b.be(0, 4) == 0x59A66A95)
        return as(image_format::sun_raster, sun_raster(b));
    if (b.has(0, 3) && b.p[0] == 'P' && blank_at(b, 2)) {
        unsigned char c = b.p[1];
        if (c >= '1' && c <= '6')
            return as(image_format::any_map, any_map(b));
        if (c == 'F' || c == 'f')
            return as(image_format::float_map, float_map(b));
        if (c == '7')
            return as(image_format::arbitrary_map, arbitrary_map(b));
    }
    if (b.starts(0, "II*") || b.starts(0, "II+") || b.starts(0, "MM")) {
        bool tiff_sig = b.has(0, 4) && ((b.p[0] == 'I' && b.p[3] == 0) ||
                                        (b.p[0] == 'M' && b.p[2] == 0 &&
                                         (b.p[3] == '*' || b.p[3] == '+')));
        if (tiff_sig)
            return as(image_format::tiff, tiff(b));
    }
    if (b.starts(0, "\x89PNG\r\n\x1a\n"))
        return as(image_format::png, png(b));
    // The JP2 signature box, which starts with NUL bytes.
    if (b.has(0, 12) && memcmp(b.p, "\x00\x00\x00\x0cjP  \r\n\x87\n", 12) == 0)
        return as(image_format::jpeg2000, jp2(b));
    if (b.has(0, 4) && b.be(0, 4) == 0xFF4FFF51)
        return as(image_format::jpeg2000, j2k_stream(b, 0));
    return image_header{};
}

/// Whether an image of this size is within the pixel limit.
inline bool within_pixel_limit(uint64_t width, uint64_t height) {
    return width <= max_image_pixels && height <= max_image_pixels &&
           width * height <= max_image_pixels;
}

/// What the guard makes of an encoded image file before a pixel of it is
/// decoded. Only a file whose header gives a size within the limit may be
/// decoded: the reader finds a size wherever the decoder finds one, so a
/// file with no size that it trusts is one the decoder would misjudge or
/// refuse, and the library never pays a decode to find out.
struct image_guard {
    enum outcome { no_image, no_size, too_large, too_many_scans, decodable };
    outcome verdict = no_image;
    uint64_t width = 0, height = 0, scan_pixels = 0;
    /// The format that the file's signature names; the decoder's limits
    /// depend on it, and on the kind of file its header tells.
    image_format format = image_format::none;
    file_kind file;  // see image_header
};

inline image_guard guard_image_file(const unsigned char *data, size_t size) {
    image_header header = read_image_header(data, size);
    image_guard g;
    g.width = header.width;
    g.height = header.height;
    g.scan_pixels = header.scan_pixels;
    g.format = header.format;
    g.file = header.file;
    if (header.status == image_header::not_an_image)
        g.verdict = image_guard::no_image;
    else if (header.status == image_header::damaged)
        g.verdict = image_guard::no_size;
    else if (!within_pixel_limit(header.width, header.height))
        g.verdict = image_guard::too_large;
    else if (header.scan_pixels > max_scan_pixels)
        g.verdict = image_guard::too_many_scans;
    else
        g.verdict = image_guard::decodable;
    return g;
}

}  // namespace vantry
