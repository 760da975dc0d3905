// CineForm ("CFHD") codec: one sample's bytes into 4:2:2 planes, a Bayer
// mosaic or planar RGB (the movie around the samples is cineform_reader's). A
// sample is a stream of big-endian tag/value pairs carrying, per channel, the
// lowpass band and nine highpass bands of a three-level 2/6 wavelet; the
// highpass bands are run-length and variable-length coded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/formats/cineform/cineform_result.h"

// Eight 4-byte fields, copied out whole by cineform_reader_get_info.
struct CineformInfo {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t frame_count;
    float fps;                     // 0 when the clip gives none
    std::uint32_t channels;        // 3, or 4 for Bayer
    std::uint32_t chroma_format;   // 0 Bayer (or unknown), 1 for 4:2:2, 2 any other format
    std::uint32_t encoded_format;  // set by a decode when the open found no format tag
    std::uint32_t bayer;           // 1 when the encoded format is 2
    std::uint32_t sample_bits;     // coded depth of the last decoded Bayer frame
};

// Encoded formats (tag 84).
inline constexpr std::uint32_t CINEFORM_FORMAT_YUV422 = 1;
inline constexpr std::uint32_t CINEFORM_FORMAT_BAYER = 2;

// Buffers a decoder keeps between frames, so that a clip's frames reuse their
// memory instead of faulting in fresh pages every frame. nullptr when out of
// memory.
struct CineformScratch;
CineformScratch *cineform_scratch_new();
void cineform_scratch_free(CineformScratch *scratch);

// Decodes one sample's bytes as a frame of the given info (width, height,
// channels and encoded format are used; the info is updated from the sample's
// tags when *info_set is 0). Bayer samples: a width x height mosaic (RGGB, the
// coded range of the samples). 4:2:2 samples: plane Y (width x height), then
// Cb and Cr (width/2 x height each), 16-bit left-justified. 0; -1 a refused
// sample (unsupported format, bands that do not fit the image, missing
// channels); -3 out of memory.
std::int32_t cineform_dec_decode_sample(CineformInfo *info, std::int32_t *info_set,
                                        const std::uint8_t *bytes, std::size_t size,
                                        std::uint16_t *out);

// The same with the caller's scratch, for the frames of one clip; and the
// conversion of a 4:2:2 (or single-channel) sample to planar R, G, B (BT.709),
// each width x height, which refuses Bayer samples. The samples span the
// video range (Y 64 to 940, Cb and Cr 64 to 960 at 10 bits) unless
// full_range, and either way black and white come out as 0 and 65535.
std::int32_t cineform_dec_decode(CineformInfo *info, std::int32_t *info_set,
                                 const std::uint8_t *bytes, std::size_t size, std::uint16_t *out,
                                 CineformScratch *scratch);
std::int32_t cineform_dec_decode_rgb(CineformInfo *info, std::int32_t *info_set,
                                     const std::uint8_t *bytes, std::size_t size,
                                     std::uint16_t *out, CineformScratch *scratch, bool full_range);

// The fewest bytes a sample of a width x height frame is coded in: at the
// deepest transform (three levels) its channels' lowpass bands, stored at
// 16 bits a value, hold at least (width / 16) x (height / 16) x 4 values.
inline std::uint64_t cineform_least_sample_bytes(std::uint32_t width, std::uint32_t height) {
    return std::uint64_t{width / 16} * (height / 16) * 8;
}

// The encoded format tag (84) among a sample's leading pairs: true with
// *format set when one is found.
bool cineform_dec_sniff_format(const std::uint8_t *bytes, std::size_t size, std::uint32_t *format);

// Coding tables shared with the encoder. Magnitude m (1..255) is coded as
// the codebook code followed by a sign bit; zero runs have codes of their own.
struct CineformCode {
    std::uint32_t code;
    std::uint8_t length;
};
struct CineformRunCode {
    std::uint32_t code;
    std::uint8_t length;
    std::uint16_t run;
};
inline constexpr CineformCode CINEFORM_BAND_END{0x3114BA3, 26};
// 256 entries; entry 0 is the one-bit code "0" of a single zero.
const CineformCode *cineform_magnitude_codes();
// The seven run codes, shortest run first (12, 20, 32, 60, 100, 180, 320).
const CineformRunCode *cineform_run_codes();
inline constexpr int CINEFORM_RUN_CODE_COUNT = 7;
// The companding of magnitudes: expand(m) = m + floor(768 m^3 / 2^24), m < 256.
const std::uint16_t *cineform_expand_table();

// One step of the inverse 2/6 wavelet: n low and n high values (read with
// their strides) give 2n outputs (written with out_stride). Kept to 16 bits.
void cineform_inverse_2_6(const std::int16_t *low, std::ptrdiff_t low_stride,
                          const std::int16_t *high, std::ptrdiff_t high_stride, std::size_t n,
                          std::int16_t *out, std::ptrdiff_t out_stride);
