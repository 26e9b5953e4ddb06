// What an encoded image file says about itself before it is decoded: its
// format, told by the signature at its start, and its width and height,
// read from its header.
//
// The formats are those that the image loader's decoder reads (PNG, JPEG,
// JPEG 2000, WebP, AVIF, TIFF, BMP, GIF, the portable any-maps, PFM, Sun
// raster and Radiance HDR). A file without one of their signatures is no
// image to the decoder either. The reader is a guard against
// decompression bombs, not a judge of validity: where a format can give a
// size more than once (a repeated tag, several frames) the largest counts,
// so that a size is never under-estimated, and a header whose size it
// cannot read (damaged, or laid out in an unusual but legal way) is left
// for the decoder to judge. Reading a header costs its own length, so the
// size of an image is known, and a bomb refused, before a single pixel is
// decoded.
//
// Pure C++: safe to run with the interpreter lock released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vantry {

/// Images of more pixels than this are refused unread: the guard that the
/// common image libraries put against decompression bombs.
constexpr uint64_t max_image_pixels = 178956970;

struct image_header {
    /// `damaged`: an image signature, but no size that the reader trusts.
    enum kind { not_an_image, damaged, readable };
    kind status = not_an_image;
    uint64_t width = 0, height = 0;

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

inline image_header png(const bytes &b) {
    bool ok = b.has(16, 8) && b.starts(12, "IHDR");
    return sized(ok, ok ? b.be(16, 4) : 0, ok ? b.be(20, 4) : 0);
}

/// Whether a JPEG marker starts a frame (its segment gives the frame size).
inline bool jpeg_frame(unsigned char marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
           marker != 0xCC;
}

/// The largest frame size of the start-of-frame segments before the first
/// scan. Markers are found as the decoder finds them: bytes other than
/// 0xFF before a marker (padding that cameras write) and fill bytes are
/// passed over, so a frame that the decoder reads is never missed.
inline image_header jpeg(const bytes &b) {
    uint64_t width = 0, height = 0;
    size_t pos = 2;
    for (;;) {
        while (pos < b.n && b.p[pos] != 0xFF)
            ++pos;
        while (pos < b.n && b.p[pos] == 0xFF)
            ++pos;
        if (pos >= b.n)
            break;
        unsigned char marker = b.p[pos++];
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8))
            continue;  // no segment follows
        if (marker == 0xDA || marker == 0xD9 || !b.has(pos, 2))
            break;  // scan data, the end, or a cut file
        size_t length = (size_t) b.be(pos, 2);
        if (length < 2)
            break;
        if (jpeg_frame(marker)) {
            if (length < 7 || !b.has(pos + 3, 4))
                break;
            uint64_t h = b.be(pos + 3, 2), w = b.be(pos + 5, 2);
            if (w * h >= width * height) {
                width = w;
                height = h;
            }
        }
        pos += length;
    }
    return sized(true, width, height);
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

inline image_header webp(const bytes &b) {
    if (b.starts(12, "VP8 ") && b.has(20, 10) && b.be(23, 3) == 0x9D012A)
        return sized(true, b.le(26, 2) & 0x3FFF, b.le(28, 2) & 0x3FFF);
    if (b.starts(12, "VP8L") && b.has(20, 5) && b.p[20] == 0x2F) {
        uint64_t bits = b.le(21, 4);
        return sized(true, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (b.starts(12, "VP8X") && b.has(24, 6))
        return sized(true, b.le(24, 3) + 1, b.le(27, 3) + 1);
    return sized(false, 0, 0);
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

/// Width and height of the first image directory; classic and big TIFF. A
/// tag given twice counts with its larger value, so that a size is never
/// under-estimated whichever of them the decoder keeps; a size tag that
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
    uint64_t width = 0, height = 0;
    for (uint64_t i = 0; i < count; ++i) {
        size_t entry = (size_t) ifd + count_size + (size_t) i * entry_size;
        if (!b.has(entry, entry_size))
            break;
        uint64_t tag = get(entry, 2), value = 0;
        if (tag != 256 && tag != 257)
            continue;
        if (!tiff_integer(b, get, entry, big, value))
            return sized(false, 0, 0);
        uint64_t &size = tag == 256 ? width : height;
        size = value > size ? value : size;
    }
    return sized(true, width, height);
}

/// Skips white space and "#" comments of a text header; false at its end.
inline bool skip_blanks(const bytes &b, size_t &pos) {
    while (pos < b.n) {
        unsigned char c = b.p[pos];
        if (c == '#') {
            while (pos < b.n && b.p[pos] != '\n' && b.p[pos] != '\r')
                ++pos;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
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

/// P1 to P6 and PF/Pf: width and height follow the signature as text.
inline image_header any_map(const bytes &b) {
    size_t pos = 2;
    uint64_t width = 0, height = 0;
    bool ok = skip_blanks(b, pos) && decimal(b, pos, width) && skip_blanks(b, pos) &&
              decimal(b, pos, height);
    return sized(ok, width, height);
}

/// P7: "WIDTH n" and "HEIGHT n" lines, indented or not, before "ENDHDR";
/// a size given twice counts with its larger value.
inline image_header arbitrary_map(const bytes &b) {
    uint64_t width = 0, height = 0;
    size_t pos = 3;
    while (pos < b.n) {
        while (pos < b.n && (b.p[pos] == ' ' || b.p[pos] == '\t'))
            ++pos;
        if (b.starts(pos, "ENDHDR"))
            return sized(true, width, height);
        if (b.starts(pos, "WIDTH") || b.starts(pos, "HEIGHT")) {
            bool is_width = b.p[pos] == 'W';
            size_t at = pos + (is_width ? 5 : 6);
            uint64_t value = 0;
            uint64_t &size = is_width ? width : height;
            if (skip_blanks(b, at) && decimal(b, at, value) && value > size)
                size = value;
        }
        while (pos < b.n && b.p[pos] != '\n')
            ++pos;
        ++pos;
    }
    return sized(false, 0, 0);
}

inline image_header sun_raster(const bytes &b) {
    bool ok = b.has(4, 8);
    return sized(ok, ok ? b.be(4, 4) : 0, ok ? b.be(8, 4) : 0);
}

/// Radiance: header lines up to a blank one, then "-Y h +X w" (either sign,
/// either order).
inline image_header radiance(const bytes &b) {
    size_t pos = 0;
    while (pos < b.n) {
        size_t end = pos;
        while (end < b.n && b.p[end] != '\n')
            ++end;
        if (end == pos) {  // the blank line: the resolution comes next
            size_t at = pos + 1;
            uint64_t first = 0, second = 0;
            if (!b.has(at, 3) || (b.p[at] != '-' && b.p[at] != '+'))
                break;
            bool y_first = b.p[at + 1] == 'Y';
            at += 2;
            if (!skip_blanks(b, at) || !decimal(b, at, first) || !skip_blanks(b, at) ||
                !b.has(at, 2))
                break;
            at += 2;
            if (!skip_blanks(b, at) || !decimal(b, at, second))
                break;
            return y_first ? sized(true, second, first) : sized(true, first, second);
        }
        pos = end + 1;
    }
    return sized(false, 0, 0);
}

/// A JPEG 2000 code stream: the image area of its SIZ segment.
inline image_header j2k_stream(const bytes &b, size_t pos) {
    if (!b.has(pos, 24) || b.be(pos, 4) != 0xFF4FFF51)
        return sized(false, 0, 0);
    uint64_t x = b.be(pos + 8, 4), y = b.be(pos + 12, 4);
    uint64_t x0 = b.be(pos + 16, 4), y0 = b.be(pos + 20, 4);
    return sized(x > x0 && y > y0, x - x0, y - y0);
}

/// The first box of `type` among the boxes from `pos` to `end`, searched
/// into the boxes that hold others; its content's position, or 0.
inline size_t find_box(const bytes &b, size_t pos, size_t end, const char *type, int depth = 0) {
    while (pos + 8 <= end && b.has(pos, 8)) {
        uint64_t size = b.be(pos, 4);
        size_t header = 8;
        if (size == 1) {
            if (!b.has(pos, 16))
                return 0;
            size = b.be(pos + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = end - pos;
        }
        if (size < header || size > end - pos)
            return 0;
        if (b.starts(pos + 4, type))
            return pos + header;
        // Boxes that hold others; "meta" starts with a version and flags.
        static const char *containers[] = {"jp2h", "meta", "iprp", "ipco"};
        for (const char *c : containers)
            if (depth < 4 && b.starts(pos + 4, c)) {
                size_t inner = pos + header + (strcmp(c, "meta") == 0 ? 4 : 0);
                if (size_t found = find_box(b, inner, pos + (size_t) size, type, depth + 1))
                    return found;
            }
        pos += (size_t) size;
    }
    return 0;
}

inline image_header jp2(const bytes &b) {
    size_t ihdr = find_box(b, 0, b.n, "ihdr");
    bool ok = ihdr && b.has(ihdr, 8);
    return sized(ok, ok ? b.be(ihdr + 4, 4) : 0, ok ? b.be(ihdr, 4) : 0);
}

/// AVIF: the largest image spatial extent ("ispe") that it declares.
inline image_header avif(const bytes &b) {
    size_t meta = find_box(b, 0, b.n, "ipco");
    if (!meta)
        return sized(false, 0, 0);
    uint64_t width = 0, height = 0;
    // The properties box holds one extent per image (tiles, alpha too).
    size_t ipco_size = (size_t) b.be(meta - 8, 4);
    size_t end = meta - 8 + ipco_size, pos = meta;
    while (pos + 8 <= end && b.has(pos, 8)) {
        uint64_t size = b.be(pos, 4);
        if (size < 8 || size > end - pos)
            break;
        if (b.starts(pos + 4, "ispe") && b.has(pos + 12, 8)) {
            uint64_t w = b.be(pos + 12, 4), h = b.be(pos + 16, 4);
            if (w * h > width * height) {
                width = w;
                height = h;
            }
        }
        pos += (size_t) size;
    }
    return sized(true, width, height);
}

inline bool avif_brand(const bytes &b) {
    if (!b.starts(4, "ftyp") || !b.has(0, 4))
        return false;
    size_t size = (size_t) b.be(0, 4);
    for (size_t pos = 8; pos + 4 <= size && b.has(pos, 4); pos += 4)
        if (pos != 12 && (b.starts(pos, "avif") || b.starts(pos, "avis")))
            return true;
    return false;
}

inline bool blank_at(const bytes &b, size_t pos) {
    if (!b.has(pos, 1))
        return false;
    unsigned char c = b.p[pos];
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace header_detail

/// The format and size that the first bytes of an encoded image file tell.
inline image_header read_image_header(const unsigned char *data, size_t size) {
    using namespace header_detail;
    bytes b{data, size};
    if (b.starts(0, "\x89PNG\r\n\x1a\n"))
        return png(b);
    if (b.has(0, 3) && b.be(0, 3) == 0xFFD8FF)
        return jpeg(b);
    if (b.starts(0, "RIFF") && b.starts(8, "WEBP"))
        return webp(b);
    if (b.starts(0, "II*") || b.starts(0, "II+") || b.starts(0, "MM")) {
        bool tiff_sig = b.has(0, 4) && ((b.p[0] == 'I' && b.p[3] == 0) ||
                                        (b.p[0] == 'M' && b.p[2] == 0 &&
                                         (b.p[3] == '*' || b.p[3] == '+')));
        if (tiff_sig)
            return tiff(b);
    }
    if (b.starts(0, "BM"))
        return bmp(b);
    if (b.starts(0, "GIF87a") || b.starts(0, "GIF89a"))
        return gif(b);
    if (b.has(0, 2) && b.p[0] == 'P') {
        unsigned char c = b.p[1];
        if (c >= '1' && c <= '6' && blank_at(b, 2))
            return any_map(b);
        if ((c == 'F' || c == 'f') && blank_at(b, 2))
            return any_map(b);
        if (c == '7' && blank_at(b, 2))
            return arbitrary_map(b);
    }
    if (b.has(0, 4) && b.be(0, 4) == 0x59A66A95)
        return sun_raster(b);
    if (b.starts(0, "#?RADIANCE") || b.starts(0, "#?RGBE"))
        return radiance(b);
    if (b.has(0, 4) && b.be(0, 4) == 0xFF4FFF51)
        return j2k_stream(b, 0);
    // The JP2 signature box, which starts with NUL bytes.
    if (b.has(0, 12) && memcmp(b.p, "\x00\x00\x00\x0cjP  \r\n\x87\n", 12) == 0)
        return jp2(b);
    if (avif_brand(b))
        return avif(b);
    return image_header{};
}

}  // namespace vantry
