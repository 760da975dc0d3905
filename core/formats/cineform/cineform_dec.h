// CineForm ("CFHD") decoder: finds the CineForm track of a QuickTime movie,
// indexes its samples and decodes a frame into 4:2:2 planes, a Bayer mosaic or
// planar RGB. A sample is a stream of big-endian tag/value pairs carrying, per
// channel, the lowpass band and nine highpass bands of a three-level 2/6
// wavelet; the highpass bands are run-length and variable-length coded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/formats/io/file_io.h"

// Eight 4-byte fields, copied out whole by cineform_dec_get_info.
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

// Buffers a decoder keeps between frames.
struct CineformScratch;
void cineform_scratch_free(CineformScratch *scratch);

struct CineformDecoder {
    InputFile file;
    std::string path;
    CineformInfo info;
    std::uint32_t sample_count;
    std::vector<std::uint32_t> sizes;
    std::vector<std::uint64_t> offsets;
    float timescale;
    // The encoded format tag of sample 0 (0 when it has none in its first 256
    // bytes), so that an unsupported format is refused at open.
    std::uint32_t first_format;
    std::int32_t info_set;
    CineformScratch *scratch = nullptr;
};

// 0 with *out set; -1 null arguments, a file that cannot be opened or a failed
// read of the sample tables; -2 a path whose extension is not .mov, .avi or
// .mp4, a file without moov or without a CineForm track, or a track without a
// frame size; -3 out of memory.
std::int32_t cineform_dec_open(CineformDecoder **out, const char *path);
void cineform_dec_close(CineformDecoder *dec);
std::int32_t cineform_dec_get_info(const CineformDecoder *dec, CineformInfo *info);

// Decodes frame n. Bayer clips: a width x height mosaic (RGGB, the coded
// range of the samples). 4:2:2 clips: plane Y (width x height), then Cb and Cr
// (width/2 x height each), 16-bit left-justified. 0; -1 a bad argument, n out
// of range, a short read, a sample the decoder refuses (unsupported format,
// bands that do not fit the image, missing channels); -3 out of memory.
std::int32_t cineform_dec_decode_frame(CineformDecoder *dec, std::uint32_t n, std::uint16_t *out);
// Decodes frame n of a 4:2:2 (or single-channel) clip and converts it to
// planar R, G, B (BT.709), each width x height. Codes as above; Bayer clips
// are refused.
std::int32_t cineform_dec_decode_frame_rgb(CineformDecoder *dec, std::uint32_t n,
                                           std::uint16_t *out);

// Decodes one sample's bytes as a frame of the given info (width, height,
// channels and encoded format are used; the info is updated from the sample's
// tags when *info_set is 0). The output layout is that of
// cineform_dec_decode_frame. 0, -1 refused sample, -3 out of memory.
std::int32_t cineform_dec_decode_sample(CineformInfo *info, std::int32_t *info_set,
                                        const std::uint8_t *bytes, std::size_t size,
                                        std::uint16_t *out);

std::int32_t cineform_dec_probe_frame_count(const char *path);
std::int32_t cineform_dec_probe_dimensions(const char *path, std::uint32_t *width,
                                           std::uint32_t *height);

// From the file's current position, reads atom headers (32-bit size and type;
// a size of 1 is followed by a 64-bit size) and skips atoms until one of the
// given type starts before end. -1 at or past end, on a short read or a size
// below the header. On success *start and *size hold the atom's offset and
// total size, and the file is left just after its header (8 bytes, or 16 for
// the 64-bit size form).
std::int32_t cineform_dec_find_atom(std::FILE *file, std::int64_t end, std::uint32_t type,
                                    std::uint64_t *start, std::uint64_t *size);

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
