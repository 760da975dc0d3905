// CineForm ("CFHD") encoder: one frame of 10-bit YCbCr 4:2:2 planes becomes
// one sample. Each plane goes through a three-level forward 2/6 wavelet; the
// nine highpass bands are quantised by a quality table, companded and coded
// with the codes the decoder reads; the lowpass band is stored as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/formats/cineform/cineform_dec.h"
#include "core/formats/cineform/cineform_result.h"

struct CineformEncParams {
    std::uint32_t width;    // a multiple of 16, at least 48
    std::uint32_t height;   // at least 32
    std::uint32_t quality;  // 0 (finest) to 12
};

// Where each band of a channel lies in its image buffer, and its size.
struct CineformEncBand {
    std::size_t offset;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t stride;
};

struct CineformEncChannel {
    std::uint32_t width;              // plane width: the frame's for Y, half of it for Cb and Cr
    std::vector<std::int16_t> image;  // the ten bands
    std::vector<std::int16_t> work;   // the transform's intermediate rows
    CineformEncBand bands[10];
    std::uint16_t quant[10];              // bands 1 to 9
    std::vector<std::uint8_t> coded[10];  // the coded bits of bands 1 to 9
    int lowpass_shift[3];                 // the lowpass after level k + 1 is divided by 2^shift
};

struct CineformEncoder {
    std::uint32_t width;
    std::uint32_t height;        // coded height: the frame's, rounded up to a multiple of 8
    std::uint32_t frame_height;  // the caller's rows; the rows below repeat the last one
    std::uint32_t quality;
    std::uint32_t channels;  // 3
    CineformEncChannel ch[3];
    std::vector<std::uint8_t> sample;  // the frame's sample before it is copied out
};

// 0 with *out set; -1 null arguments, a width that is not a multiple of 16 or
// is below 48, a height below 32 or above 65535, a quality above 12; -2 out
// of memory (*out stays null).
// What a frame size must be to be written, when width x height is not: the
// text of a refusal; null when it can be written.
const char *cineform_size_requirement(std::uint32_t width, std::uint32_t height);

std::int32_t cineform_enc_init(CineformEncoder **out, const CineformEncParams *params);
void cineform_enc_free(CineformEncoder *enc);

// Encodes planes Y (width x height), Cb and Cr (width/2 x height each), each
// read with its row stride in samples. Returns the sample's size in bytes; -1
// null arguments; -3 when the sample does not fit in capacity.
std::int32_t cineform_enc_encode_frame(CineformEncoder *enc, const std::uint16_t *const planes[3],
                                       const std::int32_t strides[3], std::uint8_t *out,
                                       std::int32_t capacity);

// A capacity no frame of this encoder can exceed.
std::int64_t cineform_enc_max_sample_size(const CineformEncoder *enc);

// Appends the section of one channel of a sample to out: its pairs, lowpass
// band and coded highpass bands, for a plane of width x rows samples (rows
// below `rows` up to coded_rows repeat the last row). A channel other than 0
// starts with its channel number. quant holds the quantisers of bands 1 to 9;
// lowpass_shift[k] divides the lowpass after wavelet level k + 1 (finest
// first) by 2^shift, as the prescale word of the sample says. Used for the
// channels of other layouts (Bayer samples of the tests).
void cineform_enc_append_channel(std::vector<std::uint8_t> *out, std::uint32_t channel,
                                 const std::uint16_t *plane, std::size_t stride,
                                 std::uint32_t width, std::uint32_t rows, std::uint32_t coded_rows,
                                 const std::uint16_t quant[9], const int lowpass_shift[3]);

// The forward 2/6 filter of n samples (n even, at least 6) read with stride:
// n/2 low and n/2 high values, saturated to 16 bits.
void cineform_forward_2_6(const std::int16_t *x, std::ptrdiff_t stride, std::size_t n,
                          std::int16_t *low, std::ptrdiff_t low_stride, std::int16_t *high,
                          std::ptrdiff_t high_stride);

// Codes one band (width x height values read with stride), each row padded
// with zero values to a multiple of 8, ending with the band-end code and zero
// bits to a whole byte.
void cineform_enc_band(const std::int16_t *values, std::uint32_t width, std::uint32_t height,
                       std::size_t stride, std::vector<std::uint8_t> *out);
