// The layout of a Canon CRM frame: a header area, then tiles; each tile holds
// one or four planes, each plane a pyramid of up to three levels of the
// reversible 5/3 wavelet whose bands are coded line by line and quantised.
// These records describe one frame while it is decoded.
#pragma once

#include <cstdint>
#include <vector>

#include "core/formats/crm/crm_entropy.h"
#include "core/formats/crm/crm_reader.h"

inline constexpr std::uint32_t kCrmMaxLevels = 3;
inline constexpr std::uint32_t kCrmMaxBands = 3 * kCrmMaxLevels + 1;
inline constexpr std::uint32_t kCrmMaxTiles = 255;  // per row or column
// Below this a tile cannot carry the wavelet's overlap with its neighbours.
inline constexpr std::uint32_t kCrmMinTileSize = 22;
inline constexpr std::uint32_t kCrmMaxQ = 227;  // the step's shift stays below 32

// Where a tile's neighbours lie.
inline constexpr std::uint8_t CRM_TILE_RIGHT = 1;
inline constexpr std::uint8_t CRM_TILE_LEFT = 2;
inline constexpr std::uint8_t CRM_TILE_BELOW = 4;
inline constexpr std::uint8_t CRM_TILE_ABOVE = 8;

// Results inside the decoder, as crm_decode_frame returns them.
inline constexpr std::int32_t CRM_INVALID = -1;  // a header value the decoder refuses
inline constexpr std::int32_t CRM_NO_MEMORY = -2;
inline constexpr std::int32_t CRM_CORRUPT = -4;

// The quantisation steps of one level of a tile's q-map.
struct CrmQmapTable {
    std::vector<std::uint32_t> steps;  // rows x width
    std::uint32_t width = 0;
    std::uint32_t rows = 0;
};

struct CrmBand {
    CrmLineDecoder line_decoder;
    std::uint64_t data;  // offset of its bitstream in the frame
    std::int32_t *line;  // one line of width values (padded)
    std::uint32_t width;
    std::uint32_t height;
    std::int32_t q;     // quantiser, 4 until the header sets it
    std::uint32_t q_k;  // Golomb parameter of the quantiser updates
    std::uint32_t qmap_offset;
    std::uint32_t qmap_scale;
    std::uint32_t q_adaptive;
    std::uint32_t size;         // bytes in the frame, trailing bytes included
    std::uint32_t trailing;     // bytes after the bitstream
    std::uint64_t data_size;    // bytes of the bitstream
    std::uint64_t data_offset;  // within the plane
    std::uint32_t lines_done;   // lines delivered so far
    // Placement in the q-map: margins on each side and the resolution shift.
    std::int16_t top, bottom, left, right, shift;
};

// One wavelet level of one plane of a tile (index 0 the coarsest): its bands'
// current lines, three work lines and a ring of five output rows.
struct CrmLevel {
    std::int32_t *low;
    std::int32_t *band1, *band2, *band3;
    std::int32_t *lines[8];
    std::int32_t produced;    // output rows made
    std::int32_t available;   // finished rows not yet taken
    std::int32_t ring_index;  // ring slot of the newest row
    std::uint32_t height;
    std::uint32_t width;
};

struct CrmPlane {
    CrmBand bands[kCrmMaxBands];
    CrmLevel levels[kCrmMaxLevels];
    std::uint32_t index;
    std::uint64_t offset;  // within the tile's plane area
    std::uint32_t size;
    std::uint32_t sample_mode;
    std::uint32_t rounding;  // 0, 1, 2 or 4
    std::uint8_t flags;      // the tile's
};

struct CrmTile {
    std::vector<CrmPlane> planes;
    std::uint8_t flags;
    std::uint32_t index;
    std::uint64_t offset;  // from the end of the header area
    std::uint32_t size;
    std::uint32_t width, height;  // in plane samples
    std::uint32_t col, row;       // position in the plane
    std::uint32_t has_qmap;
    std::uint32_t qmap_size;
    std::uint16_t qmap_skip;
    CrmQmapTable qmap[kCrmMaxLevels];  // coarsest first, when the tile has a q-map
    bool qmap_ready;
};

struct CrmFrameState {
    std::uint32_t planes, plane_width, plane_height;
    std::uint32_t store_bits, color_bits, band_count, levels, bits, encoding, cfa_layout;
    std::uint32_t version;
    std::uint32_t tile_cols, tile_rows;
    std::vector<CrmTile> tiles;  // row-major
    std::uint64_t frame_header_size;
    std::uint64_t data_size;
    std::uint16_t *plane_out[4];
    std::int64_t out_pitch;                 // output row stride in samples
    std::vector<std::int16_t> color_store;  // 4 planes of pw x ph, encoding 3 only
    const std::uint8_t *data;
};

// The step of quantiser q (0 to kCrmMaxQ), modulo 2^32.
std::uint32_t crm_qstep(std::uint32_t q);

// Checks the header values the decoder uses as shifts, indexes and sizes,
// and fills the frame state from them: counts, tiles (size, place, flags)
// and every plane's band geometry. 0; CRM_INVALID (a value the decoder
// refuses) or CRM_CORRUPT (a header area too small for the tiles) with *why.
std::int32_t crm_layout_frame(const Cmp1Header &header, CrmFrameState *state, const char **why);
// The checks of crm_layout_frame alone, without making any record.
std::int32_t crm_check_layout(const Cmp1Header &header, const char **why);

// The bands of one plane of a tile of tw x th samples with the given
// neighbour flags: widths, heights and q-map placement; the level sizes.
void crm_band_geometry(std::uint32_t tw, std::uint32_t th, std::uint8_t flags, std::uint32_t levels,
                       CrmBand *bands, CrmLevel *level_records);

// Decodes a tile's q-map into one step table per level. 0; CRM_INVALID when
// a quantiser falls outside its range; CRM_CORRUPT for a level count outside 1
// to 3 or a map whose codes run past its bytes.
std::int32_t crm_decode_qmap(const std::uint8_t *data, std::uint64_t size, std::uint32_t tw,
                             std::uint32_t th, std::uint32_t levels, CrmQmapTable *tables);

// Multiplies a just-decoded band line (line index n) by its quantisation
// steps: from the tile's table for the band's level, or from its q.
void crm_dequantise_line(const CrmBand &band, const CrmQmapTable *table, std::uint32_t n,
                         std::int32_t *values);

// One line of a band into its line buffer, dequantised: a band without data
// gives zeros; an adaptive band reads a quantiser update first. 0;
// CRM_CORRUPT for a failed line; CRM_INVALID for a quantiser out of range.
std::int32_t crm_decode_subband(CrmBand *band, const CrmQmapTable *table);
