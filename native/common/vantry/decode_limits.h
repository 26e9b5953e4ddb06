// What one decode of untrusted image bytes may cost the process that runs
// it: the limits that the kernel enforces on a decoder process, set from
// the size that the header guard read (`image_header.h`).
//
// The guard's size bounds the pixels of a valid file, not what its decoder
// spends on them: a format's worst valid file (progressive, CMYK, 16-bit,
// with alpha, tiled) costs a few times the flat picture of the same size.
// Each format's figures below are that worst file's cost per pixel with a
// margin, so that a valid file at the pixel limit decodes within its
// limits, and a file that costs more than any valid file of its size is
// stopped by the kernel whatever the decoder does with it.
//
// Pure C++: safe to run with the interpreter lock released.
#pragma once

#include <cstdint>

#include <vantry/image_header.h>

namespace vantry {

/// What one decode of a file that the guard sized may cost the decoder
/// process, above that process's own size when idle: address space in
/// bytes, and CPU time. Measured with the decoder on one thread (each
/// thread of its own would take its 8 MiB stack more; the decoders keep
/// every allocation in one arena). The figures per pixel are the decoded
/// picture's and the decoder's buffers; the file's own bytes, which the
/// process receives under its limit too, are added as they are (a photo of
/// noise or at the highest quality has more bytes than pixels, and any file
/// may carry metadata besides).
struct decode_limits {
    uint64_t memory_bytes;
    uint64_t cpu_microseconds;
};

namespace limits_detail {

/// One format's cost: address space per pixel of the guard's size, and CPU
/// per pixel; for JPEG also CPU per pixel that its scans walk.
struct format_cost {
    uint64_t bytes_per_pixel;
    uint64_t cpu_nanoseconds_per_pixel;
    uint64_t cpu_nanoseconds_per_scan_pixel;
};

/// The decoders' own set-up, whatever the image: their tables, buffers and
/// first allocations (measured: at most 4 MB), with room for the C
/// library's own arenas.
constexpr uint64_t fixed_memory_bytes = uint64_t(64) << 20;
/// CPU that a decode of any size may take before its pixels count: a
/// codec's start and a small file's header (measured: up to 0.7 s for a
/// megapixel of noise in JPEG 2000 or progressive CMYK JPEG).
constexpr uint64_t fixed_cpu_microseconds = 1000000;

/// Each format's worst valid file, measured by `bench/measure_decode_limits.py`
/// (OpenCV's decoders, one thread, address space over the idle process;
/// eight decodes at once on a busy machine, the dearest counting). A limit
/// is a safety net, not a prediction: at least twice the memory and four
/// times the CPU of the worst file measured, so that no valid file is
/// refused on a busy machine, while a file that costs more than any valid
/// file of its size is still stopped.
///
///   format          worst file measured          B/px   limit   CPU ns/px  limit
///   JPEG            progressive CMYK, q95          11      24       112     450
///    one sequential scan (below)                    6       6.5       -       -
///    progressive, by components (below)           3-11    4-14       -       -
///   PNG             16-bit RGBA (CPU: 8-bit RGBA)  16      32        37     150
///    by depth and colour type (below)             2-16    3-20       -       -
///   JPEG 2000       16-bit RGBA; 8 levels          24.4    50       668    2700
///    code-blocks below 64 x 64 (below)             140     280      3360   13500
///   WebP            lossless RGBA                   8      18        44     180
///   AVIF            12-bit RGBA, lossless          41.2    84       995    4000
///   TIFF            float64 RGBA                   64     130       230    1000
///   BMP             32-bit                          8      18        29     120
///   GIF             palette                         8.1    18        31     150
///   PBM/PGM/PPM     16-bit RGB                     12      24        23     100
///   PAM             16-bit RGBA                    16      32        22     100
///   PFM             float RGB                      36      72        56     250
///   Sun raster      24-bit                          6      12         7     100
///   Radiance HDR    float RGB                      24      48        27     250
///
/// CPU per pixel is that of noise (entropy decoding is dearest there) at
/// 16 megapixels; memory is the same for any content.
///
/// A JPEG of one sequential scan (a camera's or a phone's photo: baseline,
/// every component in its one scan) needs no buffer of the whole image's
/// coefficients, and costs 6.0 bytes per pixel whatever its components and
/// sampling (baseline 4:2:0 q95, 4:4:4 q100, CMYK 4:4:4 q100; progressive
/// 4:4:4 costs 9, progressive CMYK 11). It is allowed 6.5 and the fixed
/// part (64 MiB, of which its set-up takes at most 4 MB), so that four
/// photos of 48 MP fit a budget of 1.5 GiB together, as they decode
/// together. Only the header's kind lowers it: a file whose decoder finds
/// more scans than its header showed is stopped at this lower limit.
///
/// A progressive JPEG of 8-bit samples buffers the coefficients of every
/// component at the frame's full size, whatever its sampling (2 bytes a
/// sample), and the picture (3 bytes a pixel, 1 for grey; a CMYK file is
/// given as BGR): 2.93 bytes per pixel measured for grey, 9.0 for colour
/// (4:4:4, q100), 11.0 for CMYK (q100), at 4 and 16 MP in the decoder
/// process, the file's bytes aside. Allowed 4, 12 and 14; another count of
/// components, or 12-bit samples, keeps the format's limit.
///
/// A PNG decodes to a picture of its depth (16 bits, or 8 for every lower
/// depth) with 1 channel for grey and 4 for any other colour type (grey
/// with alpha as BGRA, and colour or palette with a transparency chunk as
/// BGRA too, which the image header does not tell), and its decoder holds
/// the picture twice: 2.0 bytes per pixel measured for 8-bit grey (and
/// every lower depth), 4.0 for 16-bit grey, 8.0 for 8-bit colour with a
/// transparency chunk and for 8-bit RGBA, grey with alpha and palettes,
/// 16.0 for their 16-bit kinds, interlaced or not and animated or not
/// alike, the file's bytes aside. Allowed 3, 5, 10 and 20. An image
/// header of a depth and colour type that no valid file has keeps the
/// format's limit.
///
/// These kinds are measured by `bench/measure_header_kinds.py` in the
/// decoder process itself. Their memory depends on neither the machine's
/// load nor the content (beyond the file's bytes, which count as they
/// are), so their allowances keep a quarter to a half over what was
/// measured, and the fixed part besides. A file whose decoder makes more
/// of it than its header's kind (more scans, more channels) is stopped at
/// that kind's limit: refused, never let past it.
///
/// A JPEG 2000 file whose main header sets code-blocks smaller than
/// 64 x 64 costs far more: its decoder keeps records of every block. With
/// the smallest, 4 x 4, a 16-bit RGBA file of noise (lossless, OpenJPEG's
/// encoder) measured 126-141 bytes and 3,270-3,360 ns per pixel at 0.25 and
/// 1 MP; such files are allowed twice and four times that. Smaller blocks
/// set only in a tile-part's header are not seen here: their decode is
/// stopped at the common limit. A JPEG's scans each
/// walk the frame: 1 ns per pixel that they walk, on top, covers an
/// encoder's scans and the guard's scan budget alike.
inline format_cost cost_of(image_format format) {
    switch (format) {
    case image_format::jpeg: return {24, 450, 1};
    case image_format::png: return {32, 150, 0};
    case image_format::jpeg2000: return {50, 2700, 0};
    case image_format::webp: return {18, 180, 0};
    case image_format::avif: return {84, 4000, 0};
    case image_format::tiff: return {130, 1000, 0};
    case image_format::bmp: return {18, 120, 0};
    case image_format::gif: return {18, 150, 0};
    case image_format::any_map: return {24, 100, 0};
    case image_format::arbitrary_map: return {32, 100, 0};
    case image_format::float_map: return {72, 250, 0};
    case image_format::sun_raster: return {12, 100, 0};
    case image_format::radiance: return {48, 250, 0};
    case image_format::none: break;
    }
    // A format the guard does not tell: the dearest of all.
    return {130, 4000, 1};
}

/// a x b + c, held at the largest value instead of wrapping.
inline uint64_t saturating(uint64_t a, uint64_t b, uint64_t c) {
    constexpr uint64_t top = ~uint64_t(0);
    if (a && b > top / a)
        return top;
    uint64_t product = a * b;
    return product > top - c ? top : product + c;
}

/// Bytes per pixel for a PNG of this image header's bit depth and colour
/// type (see above); 0 for a header that no valid file has.
inline uint64_t png_bytes_per_pixel(uint8_t depth, uint8_t colour) {
    bool valid = colour == 0   ? depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16
                 : colour == 3 ? depth == 1 || depth == 2 || depth == 4 || depth == 8
                 : colour == 2 || colour == 4 || colour == 6 ? depth == 8 || depth == 16
                                                             : false;
    if (!valid)
        return 0;
    if (colour == 0)
        return depth == 16 ? 5 : 3;
    return depth == 16 ? 20 : 10;
}

/// Bytes per pixel for a progressive JPEG of 8-bit samples and this many
/// components (see above); 0 for another count.
inline uint64_t progressive_jpeg_bytes_per_pixel(uint8_t components) {
    switch (components) {
    case 1: return 4;
    case 3: return 12;
    case 4: return 14;
    default: return 0;
    }
}

/// The address space per pixel that a file of this kind is allowed, in
/// halves of a byte: its kind's where the header tells one, else its
/// format's.
inline uint64_t half_bytes_per_pixel(image_format format, const file_kind &kind) {
    uint64_t of_kind = 0;
    if (format == image_format::jpeg)
        of_kind = kind.one_sequential_scan ? 13 : 2 * progressive_jpeg_bytes_per_pixel(kind.progressive_components);
    else if (format == image_format::png)
        of_kind = 2 * png_bytes_per_pixel(kind.png_depth, kind.png_colour);
    else if (format == image_format::jpeg2000 && kind.small_code_blocks)
        of_kind = 2 * 280;
    return of_kind ? of_kind : 2 * cost_of(format).bytes_per_pixel;
}

}  // namespace limits_detail

/// Limits for a file of `format` whose guard-read size is width x height
/// (and, for JPEG, `scan_pixels` from the guard), of the kind that its
/// header tells, and of `file_bytes` bytes: the worst valid file of that
/// kind's bytes per pixel x pixels + a fixed allowance for the decoder's
/// set-up + the file's bytes; CPU: a small fixed allowance + a per-pixel
/// allowance.
inline decode_limits decode_limits_for(image_format format, uint64_t width, uint64_t height,
                                       uint64_t scan_pixels, const file_kind &kind = {},
                                       uint64_t file_bytes = 0) {
    using namespace limits_detail;
    format_cost cost = cost_of(format);
    uint64_t pixels = saturating(width, height, 0);
    uint64_t half_bytes = half_bytes_per_pixel(format, kind);
    uint64_t memory = saturating(pixels / 2, half_bytes,
                                 saturating(pixels % 2, (half_bytes + 1) / 2, fixed_memory_bytes));
    memory = saturating(1, memory, file_bytes);
    uint64_t cpu_ns = saturating(pixels, cost.cpu_nanoseconds_per_pixel, 0);
    if (format == image_format::jpeg2000 && kind.small_code_blocks)
        cpu_ns = saturating(pixels, 13500, 0);
    cpu_ns = saturating(scan_pixels, cost.cpu_nanoseconds_per_scan_pixel, cpu_ns);
    uint64_t cpu = saturating(cpu_ns / 1000, 1, fixed_cpu_microseconds);
    return {memory, cpu};
}

}  // namespace vantry
