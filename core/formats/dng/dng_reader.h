// CinemaDNG reader: a folder of DNG files, one frame each, read in natural
// order into 16-bit Bayer frames (left-justified, re-phased to RGGB).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/formats/dng/dng_result.h"
#include "core/formats/dng/tiff_ifd.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/bayer_phase.h"
#include "core/formats/io/file_io.h"

inline constexpr std::uint32_t DNG_CFA_RGGB = BAYER_RGGB;
inline constexpr std::uint32_t DNG_CFA_GRBG = BAYER_GRBG;
inline constexpr std::uint32_t DNG_CFA_GBRG = BAYER_GBRG;
inline constexpr std::uint32_t DNG_CFA_BGGR = BAYER_BGGR;

// What is read from one file: the raw image's IFD (IFD 0 or a sub-IFD).
struct DngInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t compression = 0;
    std::uint32_t strip_offset = 0;  // the first strip
    std::uint64_t strip_bytes = 0;   // all strips together
    std::uint32_t tile_width = 0;
    std::uint32_t tile_length = 0;
    std::vector<std::uint32_t> tile_offsets;  // every tile, however many
    std::vector<std::uint32_t> tile_byte_counts;
    std::int32_t tile_count = 0;
    std::uint32_t cfa_pattern = DNG_CFA_RGGB;
    std::uint16_t black_level = 0;
    std::uint16_t white_level = 0;
    std::uint8_t has_white_level = 0;
    std::uint32_t sub_ifd_offset = 0;  // the first sub-IFD
    std::uint32_t is_main_image = 1;
    std::uint32_t big_endian = 0;
    float as_shot_neutral[3] = {0.0f, 0.0f, 0.0f};
    std::uint32_t has_as_shot_neutral = 0;
    double frame_rate = 0;  // FrameRate (51044), 0 when absent or not a rate
    // NoiseProfile (51041): per colour plane (or one for all) the pair S, O of
    // the camera's noise model, variance = S * x + O for x the signal
    // normalised to 0..1 above black; empty when absent or unusable.
    std::vector<double> noise_profile;
    // Every strip (strips need not follow one another), and where the info came from.
    std::vector<std::uint32_t> strip_offsets;
    std::vector<std::uint32_t> strip_byte_counts;
    std::uint32_t rows_per_strip = 0;  // 0 when absent
    std::vector<std::uint32_t> sub_ifd_offsets;
    std::uint32_t ifd_offset = 0;   // the raw image's IFD
    std::uint32_t in_sub_ifd = 0;   // 1 when that IFD is a sub-IFD of IFD 0
    std::uint16_t photometric = 0;  // 0 when absent
    std::uint16_t samples_per_pixel = 1;
};

struct DngReader {
    std::string folder;
    std::vector<std::string> paths;   // the frame files in natural order
    std::vector<std::uint32_t> gaps;  // numbers the sequence lacks (dir_list.h)
    std::int32_t path_count = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bits_per_sample = 0;
    std::uint32_t compression = 0;
    std::uint32_t cfa_pattern = 0;
    std::uint16_t black_level = 0;
    std::uint16_t white_level = 0;
    std::int32_t frame_count = 0;
    std::int32_t next_frame = 0;
    double fps = 0;                     // the reference file's FrameRate, 0 when it gives none
    std::vector<double> noise_profile;  // the reference file's NoiseProfile (DngInfo)
    // The file the clip takes its shape and metadata from (folder_clip.h):
    // the earliest of the frames most of the first readable ones agree with.
    std::int32_t reference = 0;
    // The reference file's white-balance gains (1 without an AsShotNeutral)
    // and the first file's TimeCodes (empty without).
    float wb_r_over_g = 1.0f;
    float wb_b_over_g = 1.0f;
    std::vector<std::uint8_t> time_codes;
};

std::int32_t dng_reader_open(DngReader *reader, const char *path);
// The next frame as width x height samples; 0, FRAME_SOURCE_BAD_FRAME for a
// file that cannot be read (passed over), or -1 at the end of the clip.
std::int32_t dng_reader_read_frame(DngReader *reader, std::uint16_t *out);
void dng_reader_close(DngReader *reader);

// The folder a path names (the path itself when it is a folder); -1 when it
// cannot be examined or has no "/".
std::int32_t dng_folder_of_path(const char *path, std::string *folder);
// The folder's ".dng" files in natural order, "._" companions skipped; -1
// when the folder cannot be opened.
std::int32_t dng_list_frames(const std::string &folder, std::vector<std::string> *paths);

// Parses one IFD's tags into info (the fields not given keep their values).
std::int32_t dng_parse_ifd(const TiffFile &tf, std::uint32_t offset, DngInfo *info);
// The info of the raw image: IFD 0 when it is the main image with data, else
// the first sub-IFD that holds the main image (or, failing that, the first
// with data), else IFD 0 when it has data. Shared with the DNG writer so both
// find the same IFD.
std::int32_t dng_locate_raw_ifd(const TiffFile &tf, std::uint32_t ifd0_offset, DngInfo *info);
std::int32_t dng_read_info(const char *path, DngInfo *info);
std::int32_t dng_read_info_from(const ByteSource &src, DngInfo *info);

// Why an image is not a colour-filter mosaic this reader can take (a
// demosaiced LinearRaw image, RGB, several samples per pixel), or null.
const char *dng_mosaic_refusal(const DngInfo &info);
// The same for the first frame of the clip a path names; null when it is a
// mosaic or cannot be read.
const char *dng_clip_refusal(const char *path);

// count samples of `bits` bits (1..16) packed most significant bit first (16
// bits: in the file's byte order), each shifted left by `shift`.
void dng_unpack_samples(const std::uint8_t *src, std::uint16_t *out, std::uint64_t count, int bits,
                        bool big_endian, int shift);
// Reads count samples stored as one run at offset; -1 on a short read.
std::int32_t dng_read_samples(const ByteSource &src, bool big_endian, std::uint64_t offset,
                              std::uint16_t *out, std::uint64_t count, int bits);

// Whether the raw image that info describes can be decoded from src: a
// compression and depth this reader takes, and pieces that lie in the source
// and are large enough for their samples. 0, or -1 (reported).
std::int32_t dng_check_image(const ByteSource &src, const DngInfo &info, const char *name);

// Decodes the raw image that info describes into width x height samples,
// each shifted left by `shift`; name is used in messages. 0 or -1.
std::int32_t dng_decode_image(const ByteSource &src, const DngInfo &info, std::uint16_t *out,
                              int shift, const char *name);

// Moves a mosaic of the given CFA pattern so that it starts with R G / G B:
// up a row and/or left a column, the first row or column going round to the
// last, where (in a mosaic of even size) its colours fall again. No sample
// is lost: the writer moves them back.
void dng_rephase_to_rggb(std::uint16_t *frame, std::uint32_t width, std::uint32_t height,
                         std::uint32_t cfa_pattern);

// The clip as a FrameSource, and its probes by path: the hooks its record in
// the format catalogue names.
std::int32_t frame_source_open_dng(FrameSource *src, const char *path);
std::int32_t dng_probe_frame_count(const char *path);
std::int32_t dng_probe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height);
std::int32_t dng_probe_wb_gains(const char *path, float *r_over_g, float *b_over_g);
