// DNG writer: each denoised frame becomes an uncompressed 16-bit DNG built
// from the first source DNG's tags (its byte order, IFD 0 and the sub-IFD
// holding the image), the image-describing tags rewritten.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/formats/dng/dng_result.h"
#include "core/formats/dng/tiff_ifd.h"

// One IFD entry of the source. Entries that lead elsewhere in the source
// carry what they lead to, copied, so the output never points into bytes it
// does not hold: an IFD pointer (ExifIFD, GPSInfo, Interoperability, any
// entry of type IFD) its IFD's entries, an offset tag of a non-image IFD
// (StripOffsets, TileOffsets, JPEGInterchangeFormat of a thumbnail) the data
// blocks it locates.
struct DngTag {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::uint8_t value[4] = {0, 0, 0, 0};  // as stored: the inline value or an offset
    std::vector<std::uint8_t> data;        // an out-of-line value, copied
    std::uint32_t data_len = 0;
    bool is_ifd_pointer = false;
    std::vector<DngTag> ifd;                        // the IFD it points to
    std::vector<std::vector<std::uint8_t>> blocks;  // the data blocks it locates
};

struct DngTemplate {
    std::uint32_t big_endian = 0;
    std::vector<DngTag> ifd0_tags;
    std::int32_t ifd0_count = 0;
    std::vector<DngTag> subifd_tags;
    std::int32_t subifd_count = 0;
    std::int32_t has_subifd = 0;
    std::int32_t image_in_subifd = 0;
    // The source file and its folder, so that no frame is written over it.
    std::string source_path;
    std::string source_folder;  // canonical
    dev_t source_dev = 0;
    ino_t source_ino = 0;
};

// Null when the file cannot be opened, is not TIFF, or holds no raw image.
DngTemplate *dng_template_open(const char *path);
void dng_template_free(DngTemplate *tmpl);

// Writes frame (16-bit samples in the RGGB phase of the frame sources) as
// path. bits: the source's bit depth; cfa_phase 0..3: the source's CFA
// pattern (0 RGGB, 1 GRBG, 2 GBRG, 3 BGGR), restored by moving the frame back.
// time_codes: the frame's own TimeCodes value for IFD 0 (empty: none); null
// keeps the template's. 0, or -1 (a partial file is removed).
int dng_write_frame(const DngTemplate *tmpl, const std::uint16_t *frame, int width, int height,
                    const char *path, int bits, int cfa_phase,
                    const std::vector<std::uint8_t> *time_codes = nullptr);
