// The index of a Canon CRM clip: where every frame of its video track lies,
// the frame size and rate, and the codec header ("CMP1") every frame is
// decoded with.
#pragma once

#include <cstdint>

#include "core/formats/crm/crm_result.h"
#include "core/formats/frame_source.h"
#include "core/formats/quicktime/mov_index.h"

// The codec header. width, height, tile_width and tile_height are those of
// one plane: halved from the stored values when the frame has four planes.
struct Cmp1Header {
    std::uint32_t version;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t tile_width;
    std::uint32_t tile_height;
    std::uint32_t bits;
    std::uint32_t planes;
    std::uint32_t cfa_layout;
    std::uint32_t encoding;
    std::uint32_t levels;
    std::uint32_t header_flag_7;
    std::uint32_t header_flag_6;
    std::uint32_t frame_header_size;
    std::uint32_t color_bits;
    std::uint32_t reserved;
};

// mov comes first, so the frame reads of a MovIndex serve a CRM clip
// unchanged: mov_index_read_frame(path, &index.mov, ...). Its width and
// height are the Bayer frame's (the header's, doubled for four planes).
struct CrmIndex {
    MovIndex mov;
    Cmp1Header cmp1;  // all zero when the clip has none
};

// 0; -1 a required atom is missing or malformed; -2 allocation; -3 the file
// cannot be opened or a table is cut short. Nothing stays allocated on failure.
std::int32_t crm_index_open(const char *path, CrmIndex *index);
void crm_index_free(CrmIndex *index);

// Fills header from a "CMP1" payload of length bytes (the box less its 8-byte
// header); leaves it alone when length is below 32.
void crm_parse_cmp1(const std::uint8_t *payload, std::uint32_t length, Cmp1Header *header);

// The clip as a FrameSource, and its probes by path: the hooks its record in
// the format catalogue names. Four-plane frames of every Bayer layout come
// out RGGB-phased (turned round by a row and/or a column).
std::int32_t frame_source_open_crm(FrameSource *src, const char *path);
std::int32_t crm_source_probe_frame_count(const char *path);
std::int32_t crm_source_probe_dimensions(const char *path, std::uint32_t *width,
                                         std::uint32_t *height);
