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
/// bytes, and CPU time.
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
/// libraries' first allocations.
constexpr uint64_t fixed_memory_bytes = uint64_t(64) << 20;
constexpr uint64_t fixed_cpu_microseconds = 500000;

/// Provisional figures: twice the flat pictures' bytes per pixel, and a
/// generous CPU allowance, until the worst valid files are measured.
inline format_cost cost_of(image_format format) {
    switch (format) {
    case image_format::jpeg: return {14, 100, 20};
    case image_format::webp: return {18, 100, 0};
    case image_format::arbitrary_map: return {22, 100, 0};
    case image_format::sun_raster: return {22, 100, 0};
    case image_format::bmp: return {28, 100, 0};
    case image_format::png: return {34, 100, 0};
    case image_format::gif: return {34, 100, 0};
    case image_format::jpeg2000: return {38, 300, 0};
    case image_format::any_map: return {42, 100, 0};
    case image_format::radiance: return {52, 100, 0};
    case image_format::avif: return {68, 200, 0};
    case image_format::float_map: return {74, 100, 0};
    case image_format::tiff: return {98, 100, 0};
    case image_format::none: break;
    }
    // A format the guard does not tell: the dearest of all.
    return {98, 300, 20};
}

/// a x b + c, held at the largest value instead of wrapping.
inline uint64_t saturating(uint64_t a, uint64_t b, uint64_t c) {
    constexpr uint64_t top = ~uint64_t(0);
    if (a && b > top / a)
        return top;
    uint64_t product = a * b;
    return product > top - c ? top : product + c;
}

}  // namespace limits_detail

/// Limits for a file of `format` whose guard-read size is width x height
/// (and, for JPEG, `scan_pixels` from the guard): the worst valid file's
/// bytes per pixel x pixels + a fixed allowance for the decoder's set-up;
/// CPU: a small fixed allowance + a per-pixel allowance.
inline decode_limits decode_limits_for(image_format format, uint64_t width, uint64_t height,
                                       uint64_t scan_pixels) {
    using namespace limits_detail;
    format_cost cost = cost_of(format);
    uint64_t pixels = saturating(width, height, 0);
    uint64_t memory = saturating(pixels, cost.bytes_per_pixel, fixed_memory_bytes);
    uint64_t cpu_ns = saturating(pixels, cost.cpu_nanoseconds_per_pixel, 0);
    cpu_ns = saturating(scan_pixels, cost.cpu_nanoseconds_per_scan_pixel, cpu_ns);
    uint64_t cpu = saturating(cpu_ns / 1000, 1, fixed_cpu_microseconds);
    return {memory, cpu};
}

}  // namespace vantry
