// Canon CRM frame decoding: the header area, each tile's q-map and bands, the
// inverse 5/3 wavelet run row by row, and the planes placed into a 16-bit
// Bayer frame. Also the clip's frame source.
#pragma once

#include <cstdint>

#include "core/formats/crm/crm_layout.h"
#include "core/formats/crm/crm_reader.h"
#include "core/formats/crm/crm_result.h"

struct CrmDecoder {
    Cmp1Header header;
    CrmFrameState frame;  // the working state of one frame; owns its buffers
    std::uint32_t ready;  // 1 once crm_decoder_init has run
};

// A zeroed decoder (not ready), or null when memory runs out.
CrmDecoder *crm_decoder_alloc();
// -1 when decoder is null; otherwise takes a copy of the header. The header
// is checked by crm_decode_frame.
std::int32_t crm_decoder_init(CrmDecoder *decoder, const Cmp1Header *header);
void crm_decoder_free(CrmDecoder *decoder);
void crm_decoder_free_buffers(CrmFrameState *frame);

// 0 when frames of this header can be decoded; else -1 with *why set.
std::int32_t crm_check_header(const Cmp1Header *header, const char **why);

// Decodes one frame into out: H rows of W samples (W = 2 x the plane width
// for four planes, the plane width for one; H likewise), pitch samples
// apart, scaled to 16 bits. 0; -1 null or unready decoder, a header the
// decoder refuses, a quantiser out of range or a header area larger than the
// frame; -2 the colour-difference store cannot be allocated; -4 a malformed
// header, data past the frame's end or a failed band.
std::int32_t crm_decode_frame(CrmDecoder *decoder, const std::uint8_t *data, std::int64_t size,
                              std::uint16_t *out, std::int32_t pitch);

// The horizontal inverse 5/3 of one row of width samples from its low and
// high halves; flags say where the tile has neighbours (CRM_TILE_LEFT: high
// starts with the coefficient left of the tile; CRM_TILE_RIGHT: both carry
// coefficients right of it).
void crm_inverse_horizontal(std::int32_t *out, const std::int32_t *low, const std::int32_t *high,
                            std::uint32_t width, std::uint8_t flags);
