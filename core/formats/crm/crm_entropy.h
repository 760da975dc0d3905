// The entropy decoder of Canon CRM bands: adaptive Golomb-Rice codes, a run
// mode for flat stretches and, for planes of raw samples, median prediction
// from the line above. Each band is an independent bitstream decoded line by
// line.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/formats/crm/crm_result.h"
#include "core/formats/io/bit_reader.h"

struct CrmLineDecoder {
    BitReader reader;
    std::int32_t width;
    std::int32_t height;
    std::uint32_t rounding;        // R: 0, or the plane's rounding in sample mode
    std::uint32_t gradient_shift;  // S: the bit length of R
    std::int32_t line_index;       // lines decoded so far
    std::int32_t run_index;        // s, 0 to 31
    std::int32_t k;                // Golomb-Rice parameter
    std::int32_t *lines;           // two lines of width + 2 (borders included), zeroed
    std::int32_t *column_k;        // width values, zeroed; coefficient mode only
    std::uint32_t sample_mode;     // 1: raw samples with prediction; 0: coefficients
};

// Sets a decoder over size bytes of data. lines (2 x (width + 2) values) and,
// in coefficient mode, column_k (width values) are caller-owned zeroed stores.
void crm_line_decoder_init(CrmLineDecoder *decoder, const std::uint8_t *data, std::uint64_t size,
                           std::uint32_t width, std::uint32_t height, std::uint32_t sample_mode,
                           std::uint32_t rounding, std::int32_t *lines, std::int32_t *column_k);

// One code word of the short form: a unary prefix below 23 and k low bits, or
// 23 zeros or more and 8 raw bits. Used by quantiser updates and q-maps.
std::uint32_t crm_read_code(BitReader *reader, std::int32_t k);

// Decodes the next line into out (width values). 0, or -1 for a null
// argument, a line past the band's height, or a run that overshoots the line.
std::int32_t crm_decode_subband_line(CrmLineDecoder *decoder, std::int32_t *out);

// The parameter adaptation of the codes: k moves towards the size of count.
inline std::int32_t crm_adapt_k(std::int32_t k, std::uint32_t count) {
    return k - (count < ((1u << k) >> 1)) + ((count >> k) >= 3) + ((count >> k) >= 6);
}

// 0, 1, 2, 3, 4 ... to 0, -1, 1, -2, 2 ...
inline std::int32_t crm_zigzag(std::uint32_t v) {
    return static_cast<std::int32_t>((v >> 1) ^ (0u - (v & 1)));
}

// Sample arithmetic wraps modulo 2^32 as the coder's does: a corrupt band
// gives wrong samples, never undefined behaviour.
inline std::int32_t crm_wadd(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t crm_wsub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
inline std::uint32_t crm_abs_diff(std::int32_t a, std::int32_t b) {
    return a >= b ? static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b)
                  : static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a);
}
// The median predictor of left a, top b and top-left c.
inline std::int32_t crm_median(std::int32_t a, std::int32_t b, std::int32_t c) {
    const std::int32_t lo = std::min(a, b), hi = std::max(a, b);
    if (c >= hi) return lo;
    if (c <= lo) return hi;
    return crm_wsub(crm_wadd(a, b), c);
}
