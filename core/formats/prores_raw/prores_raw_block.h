// The block layer of the ProRes RAW encoder: the forward transform of one
// 8 x 8 block of one Bayer site (the exact inverse of the decoder's integer
// transform, up to rounding), the quantiser, and the range fit that keeps a
// decoded block inside the sample range of its source.
#pragma once

#include <algorithm>
#include <cstdint>

// The 12-bit code nearest a 16-bit sample: the decoder gives back 16 times
// the code, so a sample is narrowed by rounding, not by dropping its low bits
// (which would leave every output 7.5 DN low on average).
inline std::int32_t prores_raw_sample_code(std::uint16_t v) {
    return std::min((std::int32_t{v} + 8) >> 4, 4095);
}

// Builds the two forward matrices once (thread-safe); later calls return at once.
void prores_raw_enc_init_tables();
// The forward matrices as built: pass 1 transforms the columns, pass 2 the
// rows; element [k * 8 + n] weighs input n in output k.
const float *prores_raw_forward_matrix(int pass);

// Forward transform of the site's 8 x 8 samples (site 0..3: 2 x row + column
// within each 2 x 2 cell) inside the 16 x 16 area whose top-left sample is
// block_origin, rows stride samples apart. Coefficients are row-major
// (vertical frequency x 8 + horizontal frequency).
void prores_raw_fdct_block(std::int32_t coefficients[64], const std::uint16_t *block_origin,
                           std::uint32_t stride, int site);

// The site's 8 x 8 samples of the 16 x 16 area at block_origin, row-major.
void prores_raw_gather_site(const std::uint16_t *block_origin, std::uint32_t stride, int site,
                            std::uint16_t samples[64]);
// The forward transform of gathered samples (16-bit, narrowed to their
// nearest 12-bit codes).
void prores_raw_fdct_samples(std::int32_t coefficients[64], const std::uint16_t samples[64]);

// Rounds each coefficient to the nearest multiple of its quantiser (halves
// away from zero) and keeps the quotient.
void prores_raw_quantise_block(std::int32_t coefficients[64], const std::uint32_t qmat[64]);

// Weakens the AC coefficients until the block's integer reconstruction lies
// within lo .. hi (12-bit), within a bounded number of steps.
void prores_raw_fit_block_range(std::int32_t coefficients[64], const std::uint32_t qmat[64],
                                std::int32_t lo, std::int32_t hi);

// The 12-bit samples the decoder's integer transform gives for quantised
// coefficients, before clamping.
void prores_raw_reconstruct_block(const std::int32_t coefficients[64], const std::uint32_t qmat[64],
                                  std::int32_t samples[64]);
