// CineForm movies: finds the CineForm ("CFHD") track of a QuickTime movie,
// indexes its samples and hands each sample's bytes to the codec
// (cineform_dec).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/formats/cineform/cineform_dec.h"
#include "core/formats/cineform/cineform_result.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/file_io.h"

struct CineformReader {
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
    // The track's colour atom marks its 4:2:2 samples as full range; without
    // one they span the video range (Y 64 to 940 at 10 bits).
    bool full_range = false;
    std::vector<std::uint8_t> bytes;  // the sample being decoded
    CineformScratch *scratch = nullptr;
};

// 0 with *out set; -1 null arguments, a file that cannot be opened or a failed
// read of the sample tables; -2 a path whose extension is not .mov, .avi or
// .mp4, a file without moov or without a CineForm track, or a track without a
// frame size; -3 out of memory.
std::int32_t cineform_reader_open(CineformReader **out, const char *path);
void cineform_reader_close(CineformReader *reader);
std::int32_t cineform_reader_get_info(const CineformReader *reader, CineformInfo *info);

// Decodes frame n into the layout of cineform_dec_decode. 0; -1 a bad
// argument, n out of range, a short read or a sample the codec refuses; -3 out
// of memory.
std::int32_t cineform_reader_read_frame(CineformReader *reader, std::uint32_t n,
                                        std::uint16_t *out);
// Frame n of a 4:2:2 (or single-channel) clip as planar R, G, B; codes as
// above, Bayer clips refused.
std::int32_t cineform_reader_read_frame_rgb(CineformReader *reader, std::uint32_t n,
                                            std::uint16_t *out);

std::int32_t cineform_reader_probe_frame_count(const char *path);
std::int32_t cineform_reader_probe_dimensions(const char *path, std::uint32_t *width,
                                              std::uint32_t *height);

// From the file's current position, reads atom headers (32-bit size and type;
// a size of 1 is followed by a 64-bit size) and skips atoms until one of the
// given type starts before end. -1 at or past end, on a short read or a size
// below the header. On success *start and *size hold the atom's offset and
// total size, and the file is left just after its header (8 bytes, or 16 for
// the 64-bit size form).
std::int32_t cineform_reader_find_atom(std::FILE *file, std::int64_t end, std::uint32_t type,
                                       std::uint64_t *start, std::uint64_t *size);

// The clip as a FrameSource, and its probes by path: the hooks its record in
// the format catalogue names.
std::int32_t frame_source_open_cineform(FrameSource *src, const char *path);
