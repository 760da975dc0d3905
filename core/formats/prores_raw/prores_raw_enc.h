// The ProRes RAW frame encoder: 16-bit Bayer frames into "prrf" frames that
// the decoder reads back. Tiles are encoded in parallel into fixed-size slots
// on PRORES_THREADS worker threads and assembled in order, so the bytes do not
// depend on the thread count.
//
// Each encoder starts its frames from a header template: built-in bytes, or
// the header of a source movie's first frame (prores_raw_header_from_frame),
// so that an output keeps its camera's header.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/formats/io/file_io.h"
#include "core/formats/prores_raw/prores_raw_dec.h"
#include "core/formats/prores_raw/prores_raw_result.h"

inline constexpr int kProresRawTemplateSize = 86;    // frame bytes 10 to 95
inline constexpr int kProresRawHeaderSize = 88;      // written at frame offset 8
inline constexpr std::uint8_t kProresRawScale = 15;  // tile byte 1; (15 x 1) >> 1 = 7
inline constexpr std::uint32_t kProresRawQuantiser = 7;
inline constexpr int kProresRawTileSlotBytes = 16384;

// ---- Header template --------------------------------------------------------

// The template (kProresRawTemplateSize bytes) of the frame that starts at
// offset in src: 0, or -1 (said why) with header cleared when no "prrf" frame
// starts there.
std::int32_t prores_raw_header_from_frame(const ByteSource &src, std::uint64_t offset,
                                          std::vector<std::uint8_t> *header);
// The same for the first frame of the movie at path, located through its
// first chunk offset.
std::int32_t prores_raw_header_from_mov(const char *path, std::vector<std::uint8_t> *header);
// The built-in template.
std::vector<std::uint8_t> prores_raw_builtin_header();

// ---- Tiling -----------------------------------------------------------------

// Whether a frame of this size can be written: width a multiple of 16, both
// dimensions even and at most 65535. Prints why not under prefix.
bool prores_raw_size_supported(std::uint32_t width, std::int64_t height, const char *prefix);
// What a frame size must be to be written, when width x height is not: the
// text of a refusal; null when it can be written.
const char *prores_raw_size_requirement(std::uint32_t width, std::int64_t height);
// The tile alignment the encoder uses for a width (4: 256-column tiles,
// version 1; 3: 128-column tiles, version 0): the one that leaves at most one
// partial tile, preferring 256 columns.
int prores_raw_encoder_align(std::uint32_t width);
// The largest frame prores_raw_encode_frame can produce for this size.
std::uint64_t prores_raw_max_frame_size(std::uint32_t width, std::int32_t height);

// ---- Bit writing (one per component) ------------------------------------------

struct ProresRawBitWriter {
    std::uint8_t *buffer;
    std::int32_t capacity;
    std::uint64_t accumulator;
    std::int32_t pending;  // bits in the accumulator
    std::int32_t written;  // bytes written
    bool overflow;         // bytes were dropped at the capacity
};
void bit_writer_init(ProresRawBitWriter *bw, std::uint8_t *buffer, std::int32_t capacity);
void bit_writer_put_bits(ProresRawBitWriter *bw, int n, std::uint32_t value);
void bit_writer_flush(ProresRawBitWriter *bw);
inline std::int32_t bit_writer_length(const ProresRawBitWriter *bw) {
    return bw->written;
}
// Writes value with codebook descriptor cb (see the decoder's codeword rule).
void put_value(ProresRawBitWriter *bw, std::uint32_t value, std::uint32_t cb);

// Codes the quantised coefficients of n blocks (n a power of two up to 16,
// row-major within each block) as one component: DC values, then the AC
// terms by scan position, ending with a zero run to the last position.
// Returns the component's byte length.
std::int32_t prores_raw_code_component(ProresRawBitWriter *bw, const std::int32_t (*coef)[64],
                                       int n);

// ---- Frames -----------------------------------------------------------------

// Per-thread scratch and the tile slots of one frame size, kept between frames.
struct ProresRawEncoder {
    std::uint32_t width = 0;
    std::int32_t height = 0;
    int version = 0;
    int align = 0;
    int threads = 0;  // PRORES_THREADS, else the processors; at most the tiles and cores
    std::vector<ProresRawTileColumn> columns;
    std::int32_t tiles_y = 0;
    std::int32_t tile_count = 0;
    // tile_count x kProresRawTileSlotBytes, left unset: a tile writes its
    // slot before the frame is put together from it, and zeroing every slot
    // up front held up the start of a run by tens of milliseconds.
    std::unique_ptr<std::uint8_t[]> slots;
    std::vector<std::int32_t> tile_sizes;
    std::vector<std::uint8_t> header;  // the template frames start from
    struct Workers;
    std::unique_ptr<Workers> workers;

    ProresRawEncoder();
    ~ProresRawEncoder();
};

// Prepares an encoder for frames of this size that start from header (a
// template of kProresRawTemplateSize bytes; empty or any other size: the
// built-in one); 0, or -1 with a message.
std::int32_t prores_raw_encoder_init(ProresRawEncoder *enc, std::uint32_t width,
                                     std::int32_t height,
                                     std::span<const std::uint8_t> header = {});
// Encodes one frame (width x height samples, row-major) into out: the frame's
// size in bytes, or -1 with a message.
std::int64_t prores_raw_encoder_encode(ProresRawEncoder *enc, const std::uint16_t *frame,
                                       std::uint8_t *out, std::uint64_t out_capacity);
void prores_raw_encoder_free(ProresRawEncoder *enc);

// One frame without keeping an encoder: init, encode, free.
std::int64_t prores_raw_encode_frame(const std::uint16_t *frame, std::uint32_t width,
                                     std::int32_t height, std::uint8_t *out,
                                     std::uint64_t out_capacity,
                                     std::span<const std::uint8_t> header = {});
