#include "core/formats/prores_raw/prores_raw_enc.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/formats/io/byte_io.h"
#include "core/formats/io/file_io.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/io/qt_atoms.h"
#include "core/formats/prores_raw/prores_raw_block.h"
#include "core/formats/quicktime/mov_track.h"

// ---- Header template --------------------------------------------------------

namespace {

// Frame bytes 10 to 95 as a camera writes them: version 1, vendor "peac",
// 5760 x 3040 (replaced by every frame's own size), colour and level fields,
// the flags word (tile alignment 4, 16 further bytes) and those bytes.
constexpr std::array<std::uint8_t, kProresRawTemplateSize> kBuiltInTemplate = {
    0x00, 0x01, 0x70, 0x65, 0x61, 0x63, 0x16, 0x80, 0x0b, 0xe0, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0xf7, 0xff, 0x3f, 0xcc, 0x20, 0x00, 0x40, 0x06, 0x00, 0x00, 0x3f, 0x2a, 0x55, 0x97,
    0x3e, 0x3b, 0x3b, 0x8b, 0x3d, 0xd1, 0x64, 0x5c, 0x3e, 0x93, 0xd9, 0x20, 0x3f, 0x37, 0x15,
    0x22, 0xbb, 0x80, 0xd8, 0xda, 0x3c, 0x1f, 0x7a, 0xdd, 0xbd, 0x8c, 0x0f, 0x2a, 0x3f, 0x92,
    0xe8, 0x3e, 0x41, 0xb8, 0x51, 0xec, 0x0e, 0xd8, 0x00, 0x38, 0x00, 0xc0, 0x01, 0x40, 0x01,
    0xd7, 0x03, 0x79, 0x07, 0xb2, 0x12, 0x33, 0x2b, 0xca, 0x69, 0xb1};

constexpr int kTemplateBase = 10;  // frame offset of template byte 0
constexpr int kFlagsAt = kProresRawFlagsOffset - kTemplateBase;
constexpr int kExtensionAt = kProresRawFlagsOffset + 2 - kTemplateBase;

}  // namespace

std::vector<std::uint8_t> prores_raw_builtin_header() {
    return {kBuiltInTemplate.begin(), kBuiltInTemplate.end()};
}

std::int32_t prores_raw_header_from_frame(const ByteSource &src, std::uint64_t offset,
                                          std::vector<std::uint8_t> *header) {
    header->clear();
    std::uint8_t head[10];
    if (!src.read_at(offset, head, sizeof head)) return PRORES_RAW_ERR;
    if (std::memcmp(head + 4, "prrf", 4) != 0) {
        CG_LOG_ERROR("prores_raw_enc: the first frame is not prrf");
        return PRORES_RAW_ERR;
    }
    // The source's header up to its own end (its size word counts from
    // byte 8); where its flags place the 16 further bytes after a
    // quantisation matrix, they are taken from there, since our frames carry
    // no matrix.
    const std::uint64_t header_end = 8 + std::uint64_t{be_load_u16(head + 8)};
    std::vector<std::uint8_t> frame;
    if (header_end < kTemplateBase + 2 || header_end > 4096 || offset > src.size() ||
        header_end > src.size() - offset)
        return PRORES_RAW_ERR;
    frame.resize(static_cast<std::size_t>(header_end));
    if (!src.read_at(offset, frame.data(), frame.size())) return PRORES_RAW_ERR;
    auto t = kBuiltInTemplate;
    const std::size_t upto = std::min<std::size_t>(frame.size(), kProresRawFlagsOffset + 2);
    std::copy(frame.begin() + kTemplateBase, frame.begin() + static_cast<std::ptrdiff_t>(upto),
              t.begin());
    if (upto == kProresRawFlagsOffset + 2) {
        const unsigned flags = be_load_u16(&frame[kProresRawFlagsOffset]);
        const std::size_t ext =
            kProresRawFlagsOffset + 2 + (flags & kProresRawFlagQuantMatrix ? 64 : 0);
        if ((flags & kProresRawFlagExtension) && ext + 16 <= frame.size())
            std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(ext), 16,
                        t.begin() + kExtensionAt);
        const unsigned ours = (flags & ~0x0Fu) | kProresRawFlagExtension;
        be_store_u16(&t[kFlagsAt], static_cast<std::uint16_t>(ours));
    }
    header->assign(t.begin(), t.end());
    return 0;
}

std::int32_t prores_raw_header_from_mov(const char *path, std::vector<std::uint8_t> *header) {
    header->clear();
    InputFile f;
    QtAtom mdia, stbl, chunks;
    if (!path || !f.open(path) || !mov_video_track_tables(f, &mdia, &stbl)) return PRORES_RAW_ERR;
    const bool wide = qt_find_child(f, stbl, fourcc("co64"), &chunks);
    if (!wide && !qt_find_child(f, stbl, fourcc("stco"), &chunks)) return PRORES_RAW_ERR;
    std::uint8_t h[16];
    if (chunks.payload_size() < 16 || !f.read_at(chunks.payload(), h, 16) ||
        be_load_u32(h + 4) == 0)
        return PRORES_RAW_ERR;
    const std::uint64_t offset = wide ? be_load_u64(h + 8) : be_load_u32(h + 8);
    return prores_raw_header_from_frame(f, offset, header);
}

// ---- Tiling -----------------------------------------------------------------

const char *prores_raw_size_requirement(std::uint32_t width, std::int64_t height) {
    if (width < 16 || width % 16 != 0 || width > 65520 || height < 2 || height % 2 != 0 ||
        height > 65534)
        return "a width that is a multiple of 16 from 16 to 65520 and an even height from 2 to "
               "65534";
    return nullptr;
}

bool prores_raw_size_supported(std::uint32_t width, std::int64_t height, const char *prefix) {
    if (width < 16 || width % 16 != 0 || width > 65520) {
        CG_LOG_ERROR("%sframe width %u is not a multiple of 16 between 16 and 65520", prefix,
                     width);
        return false;
    }
    if (height < 2 || height % 2 != 0 || height > 65534) {
        CG_LOG_ERROR("%sframe height %lld is not even and between 2 and 65534", prefix,
                     static_cast<long long>(height));
        return false;
    }
    return true;
}

int prores_raw_encoder_align(std::uint32_t width) {
    const std::uint32_t units = width / 16;
    auto single = [](std::uint32_t rest) { return rest == 0 || std::has_single_bit(rest); };
    if (single(units % 16)) return 4;
    if (single(units % 8)) return 3;
    return 4;
}

std::uint64_t prores_raw_max_frame_size(std::uint32_t width, std::int32_t height) {
    if (width == 0 || height <= 0) return 0;
    const std::uint64_t tiles =
        prores_raw_tile_columns(static_cast<std::int32_t>(width), prores_raw_encoder_align(width))
            .size() *
        ((std::uint64_t(height) + 15) / 16);
    return kProresRawMinFrameSize + tiles * (2 + kProresRawTileSlotBytes);
}

// ---- Bit writing --------------------------------------------------------------

void bit_writer_init(ProresRawBitWriter *bw, std::uint8_t *buffer, std::int32_t capacity) {
    *bw = ProresRawBitWriter{buffer, capacity, 0, 0, 0, false};
}

namespace {

inline void emit(ProresRawBitWriter *bw, std::uint8_t byte) {
    if (bw->written < bw->capacity)
        bw->buffer[bw->written++] = byte;
    else
        bw->overflow = true;
}

// The accumulator holds fewer than 32 pending bits between calls; whole
// 32-bit words leave it at once.
[[gnu::always_inline]] inline void put_bits(ProresRawBitWriter *bw, int n, std::uint32_t value) {
    bw->accumulator = (bw->accumulator << n) | (value & ((std::uint64_t{1} << n) - 1));
    bw->pending += n;
    if (bw->pending >= 32) {
        bw->pending -= 32;
        const auto word = static_cast<std::uint32_t>(bw->accumulator >> bw->pending);
        if (bw->capacity - bw->written >= 4) {
            be_store_u32(bw->buffer + bw->written, word);
            bw->written += 4;
        } else {
            for (int s = 24; s >= 0; s -= 8) emit(bw, static_cast<std::uint8_t>(word >> s));
        }
        bw->accumulator &= (std::uint64_t{1} << bw->pending) - 1;
    }
}

// n zeros and then the low m bits of value (m in 1..32), in one write when
// they fit one.
[[gnu::always_inline]] inline void put_prefixed(ProresRawBitWriter *bw, int zeros, int m,
                                                std::uint32_t value) {
    if (zeros + m <= 32) {
        put_bits(bw, zeros + m, value & static_cast<std::uint32_t>((std::uint64_t{1} << m) - 1));
        return;
    }
    for (; zeros > 0; zeros -= std::min(zeros, 32)) put_bits(bw, std::min(zeros, 32), 0);
    put_bits(bw, m, value);
}

[[gnu::always_inline]] inline void put_code(ProresRawBitWriter *bw, std::uint32_t value,
                                            std::uint32_t cb) {
    const int k = static_cast<int>(cb & 15);
    const int b = static_cast<int>((cb >> 4) & 15);
    const int t = static_cast<int>((cb >> 8) & 255);
    const std::uint64_t threshold = std::uint64_t(t + 1) << k;
    if (value < threshold && static_cast<int>(value >> k) <= kProresRawMaxCodewordZeros) {
        // q zeros, a one, then the low k bits.
        put_prefixed(bw, static_cast<int>(value >> k), k + 1,
                     (1u << k) | (value & ((1u << k) - 1)));
        return;
    }
    std::uint64_t w = value - threshold + (std::uint64_t{1} << b);
    int e = 63 - std::countl_zero(w);
    if (value < threshold || e > 31 || e - b + t + 1 > kProresRawMaxCodewordZeros) {
        // No code reaches this value: write the largest one this codebook
        // has, which keeps the tile decodable.
        CG_LOG_ERROR("ERROR: put_value fallback! val=%u, cb=0x%03x", value, cb);
        e = std::min(31, kProresRawMaxCodewordZeros - 1 + b - t);
        if (e < b) {
            put_prefixed(bw, t, k + 1, ~0u);
            return;
        }
        w = (std::uint64_t{1} << (e + 1)) - 1;
    }
    // e - b + t + 1 zeros, then w in e + 1 bits (its top bit is the one).
    put_prefixed(bw, e - b + t + 1, e + 1, static_cast<std::uint32_t>(w));
}

}  // namespace

void bit_writer_put_bits(ProresRawBitWriter *bw, int n, std::uint32_t value) {
    if (n >= 1 && n <= 32) put_bits(bw, n, value);
}

void bit_writer_flush(ProresRawBitWriter *bw) {
    while (bw->pending >= 8) {
        bw->pending -= 8;
        emit(bw, static_cast<std::uint8_t>(bw->accumulator >> bw->pending));
    }
    if (bw->pending > 0) emit(bw, static_cast<std::uint8_t>(bw->accumulator << (8 - bw->pending)));
    bw->accumulator = 0;
    bw->pending = 0;
}

void put_value(ProresRawBitWriter *bw, std::uint32_t value, std::uint32_t cb) {
    put_code(bw, value, cb);
}

// ---- Components and tiles ---------------------------------------------------

namespace {

[[gnu::always_inline]] inline void put_level(ProresRawBitWriter *bw, std::int32_t v,
                                             std::uint32_t *level_cb) {
    const std::uint32_t mag = static_cast<std::uint32_t>(v < 0 ? -v : v) - 1;
    put_code(bw, mag, *level_cb);
    put_bits(bw, 1, v < 0 ? 1u : 0u);
    *level_cb = kProresRawLevelCodebook[std::min<std::uint32_t>(mag, 94)];
}

}  // namespace

std::int32_t prores_raw_code_component(ProresRawBitWriter *out, const std::int32_t (*coef)[64],
                                       int n) {
    // A local copy whose address stays here, so that the writer's fields
    // live in registers while bytes are stored through its buffer.
    ProresRawBitWriter local = *out;
    ProresRawBitWriter *bw = &local;
    // DC: the first value on its own, then differences with a carried sign.
    const std::int32_t c0 = coef[0][0];
    std::uint32_t code = c0 > 0 ? static_cast<std::uint32_t>(2 * c0 - 2)
                                : static_cast<std::uint32_t>(1 - 2 * std::int64_t{c0});
    put_code(bw, code, kProresRawFirstDcCodebook);
    std::int32_t running = c0 - 1;
    std::uint32_t negative = 0;
    for (int b = 1; b < n; ++b) {
        const std::int32_t d = coef[b][0] - 1 - running;
        const std::uint32_t f = d > 0 ? 0 : d < 0 ? 1 : negative;
        const std::uint32_t mag = static_cast<std::uint32_t>(d < 0 ? -d : d);
        const std::uint32_t cb =
            b == 1 ? kProresRawSecondDcCodebook
                   : kProresRawDcCodebook[std::min<std::uint32_t>((code + 1) >> 1, 12)];
        code = f == negative ? 2 * mag : 2 * mag - 1;
        put_code(bw, code, cb);
        running += d;
        negative = d < 0 ? 1 : 0;
    }

    // AC: running position p holds scan position p / n of block p % n.
    const int total = 64 * n;
    std::int32_t entry[64 * 16];
    for (int k = 1; k < 64; ++k)
        for (int b = 0; b < n; ++b) entry[k * n + b] = coef[b][kProresRawScan[k]];
    std::uint32_t run_cb = kProresRawFirstRunCodebook;
    std::uint32_t level_cb = kProresRawFirstLevelCodebook;
    std::uint32_t zero_cb = kProresRawFirstZeroCodebook;
    int pos = n;
    while (pos < total) {
        int run = 0;
        while (pos + run < total && entry[pos + run] != 0) ++run;
        put_code(bw, static_cast<std::uint32_t>(run), run_cb);
        for (int i = 0; i < run; ++i) put_level(bw, entry[pos + i], &level_cb);
        const int m = pos + run;
        if (m >= total) break;
        int next = m;
        while (next < total && entry[next] == 0) ++next;
        // A zero run that reaches the last position ends the component, so
        // that decoders which stop by position stop here.
        const auto zeros = static_cast<std::uint32_t>(next - m);
        put_code(bw, zeros - 1, zero_cb);
        if (next >= total) break;
        zero_cb = kProresRawZeroRunCodebook[std::min<std::uint32_t>(zeros - 1, 27)];
        const std::int32_t v = entry[next];
        put_level(bw, v, &level_cb);
        run_cb = kProresRawRunLengthCodebook[std::min<std::uint32_t>(
            static_cast<std::uint32_t>(v < 0 ? -v : v) - 1, 14)];
        pos = next + 1;
    }
    *out = local;
    bit_writer_flush(out);
    return bit_writer_length(out);
}

struct ProresRawEncoder::Workers {
    explicit Workers(int threads) : arena(threads) {}
    struct Scratch {
        std::vector<std::uint8_t> components =
            std::vector<std::uint8_t>(4 * kProresRawTileSlotBytes);
        std::vector<std::uint16_t> padded;  // a bottom tile with rows below the frame
    };
    tbb::task_arena arena;
    tbb::enumerable_thread_specific<Scratch> scratch;
};

ProresRawEncoder::ProresRawEncoder() = default;
ProresRawEncoder::~ProresRawEncoder() = default;

namespace {

int thread_count() {
    const char *env = std::getenv("PRORES_THREADS");
    long n = env ? std::strtol(env, nullptr, 10) : 0;
    if (n < 1) {
        n = sysconf(_SC_NPROCESSORS_ONLN);
        if (n <= 0) n = 4;
    }
    return static_cast<int>(std::min<long>(n, 4096));
}

// Encodes tile i into its slot; returns its size, or -1 when it does not fit.
std::int32_t encode_tile(ProresRawEncoder &enc, const std::uint16_t *frame, int i,
                         ProresRawEncoder::Workers::Scratch &scratch) {
    static constexpr std::uint32_t kQmat[64] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    const int tiles_x = static_cast<int>(enc.columns.size());
    const ProresRawTileColumn &col = enc.columns[static_cast<std::size_t>(i % tiles_x)];
    const std::int32_t y0 = kProresRawTileRows * (i / tiles_x);
    const int n = col.blocks;
    const std::uint32_t width = enc.width;

    // A bottom tile that reaches below the frame repeats the frame's last two
    // rows, keeping the Bayer phase, so that every row of the frame is coded.
    const std::uint16_t *origin = frame + std::size_t(y0) * width + std::size_t(col.x0);
    std::uint32_t stride = width;
    if (y0 + kProresRawTileRows > enc.height) {
        const std::size_t tile_w = std::size_t{16} * n;
        scratch.padded.resize(kProresRawTileRows * tile_w);
        for (int r = 0; r < kProresRawTileRows; ++r) {
            const std::int32_t y = y0 + r;
            const std::int32_t src = y < enc.height ? y : enc.height - 2 + ((y - enc.height) & 1);
            std::memcpy(&scratch.padded[r * tile_w], frame + std::size_t(src) * width + col.x0,
                        tile_w * 2);
        }
        origin = scratch.padded.data();
        stride = static_cast<std::uint32_t>(tile_w);
    }

    std::int32_t comp_size[4];
    alignas(64) std::int32_t coef[16][64];
    for (int site = 0; site < 4; ++site) {
        for (int b = 0; b < n; ++b) {
            std::uint16_t samples[64];
            prores_raw_gather_site(origin + 16 * b, stride, site, samples);
            int lo = 4095, hi = 0;
            for (std::uint16_t v : samples) {
                lo = std::min(lo, prores_raw_sample_code(v));
                hi = std::max(hi, prores_raw_sample_code(v));
            }
            prores_raw_fdct_samples(coef[b], samples);
            prores_raw_quantise_block(coef[b], kQmat);
            prores_raw_fit_block_range(coef[b], kQmat, lo, hi);
        }
        ProresRawBitWriter bw;
        bit_writer_init(&bw, scratch.components.data() + site * kProresRawTileSlotBytes,
                        kProresRawTileSlotBytes);
        comp_size[site] = prores_raw_code_component(&bw, coef, n);
        if (bw.overflow) return PRORES_RAW_ERR;
    }

    const std::int64_t size =
        8 + std::int64_t{comp_size[0]} + comp_size[1] + comp_size[2] + comp_size[3];
    if (size > kProresRawTileSlotBytes) return PRORES_RAW_ERR;
    std::uint8_t *slot = enc.slots.get() + std::size_t(i) * kProresRawTileSlotBytes;
    slot[0] = 8 << 3;  // header length in bytes, times 8
    slot[1] = kProresRawScale;
    be_store_u16(slot + 2, static_cast<std::uint16_t>(comp_size[2]));
    be_store_u16(slot + 4, static_cast<std::uint16_t>(comp_size[1]));
    be_store_u16(slot + 6, static_cast<std::uint16_t>(comp_size[3]));
    std::uint8_t *p = slot + 8;
    for (int site : {2, 1, 3, 0}) {
        std::memcpy(p, scratch.components.data() + site * kProresRawTileSlotBytes,
                    static_cast<std::size_t>(comp_size[site]));
        p += comp_size[site];
    }
    return static_cast<std::int32_t>(size);
}

}  // namespace

std::int32_t prores_raw_encoder_init(ProresRawEncoder *enc, std::uint32_t width,
                                     std::int32_t height, std::span<const std::uint8_t> header) {
    prores_raw_encoder_free(enc);
    if (!prores_raw_size_supported(width, height, "ERROR: ")) return PRORES_RAW_ERR;
    prores_raw_enc_init_tables();
    if (header.size() == kProresRawTemplateSize)
        enc->header.assign(header.begin(), header.end());
    else
        enc->header = prores_raw_builtin_header();
    enc->width = width;
    enc->height = height;
    enc->align = prores_raw_encoder_align(width);
    enc->version = enc->align == 4 ? 1 : 0;
    enc->columns = prores_raw_tile_columns(static_cast<std::int32_t>(width), enc->align);
    enc->tiles_y = (height + kProresRawTileRows - 1) / kProresRawTileRows;
    enc->tile_count = static_cast<std::int32_t>(enc->columns.size()) * enc->tiles_y;
    // More threads than the machine runs at once would only wait for a core.
    enc->threads = std::min({thread_count(), enc->tile_count, tbb::info::default_concurrency()});
    try {
        enc->slots = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(enc->tile_count) *
                                                                    kProresRawTileSlotBytes);
        enc->tile_sizes.assign(static_cast<std::size_t>(enc->tile_count), 0);
        enc->workers = std::make_unique<ProresRawEncoder::Workers>(enc->threads);
    } catch (const std::bad_alloc &) {
        CG_LOG_ERROR("ERROR: Failed to allocate tile scratch buffers");
        prores_raw_encoder_free(enc);
        return PRORES_RAW_ERR;
    }
    return 0;
}

std::int64_t prores_raw_encoder_encode(ProresRawEncoder *enc, const std::uint16_t *frame,
                                       std::uint8_t *out, std::uint64_t out_capacity) {
    if (!enc || !enc->workers || enc->header.size() != kProresRawTemplateSize || !frame || !out)
        return PRORES_RAW_ERR;
    const std::int32_t tiles = enc->tile_count;
    const std::uint64_t table_end = kProresRawMinFrameSize + 2 * std::uint64_t(tiles);
    if (out_capacity < table_end) {
        CG_LOG_ERROR("ERROR: Output buffer overflow at tile %d/%d", 1, tiles);
        return PRORES_RAW_ERR;
    }

    std::memcpy(out + 4, "prrf", 4);
    be_store_u16(out + 8, kProresRawHeaderSize);
    std::memcpy(out + kTemplateBase, enc->header.data(), kProresRawTemplateSize);
    out[kProresRawVersionOffset] = static_cast<std::uint8_t>(enc->version);
    be_store_u16(out + kProresRawWidthOffset, static_cast<std::uint16_t>(enc->width));
    be_store_u16(out + kProresRawHeightOffset, static_cast<std::uint16_t>(enc->height));
    const unsigned flags = be_load_u16(out + kProresRawFlagsOffset);
    be_store_u16(out + kProresRawFlagsOffset,
                 static_cast<std::uint16_t>((flags & ~0x0Fu) | (unsigned(enc->align) << 1)));

    std::atomic<int> failed_tile{-1};
    ProresRawEncoder::Workers &w = *enc->workers;
    w.arena.execute([&] {
        tbb::parallel_for(tbb::blocked_range<int>(0, tiles), [&](const tbb::blocked_range<int> &r) {
            auto &scratch = w.scratch.local();
            for (int i = r.begin(); i != r.end(); ++i) {
                const std::int32_t size = encode_tile(*enc, frame, i, scratch);
                enc->tile_sizes[static_cast<std::size_t>(i)] = size;
                if (size < 0) failed_tile.store(i);
            }
        });
    });
    if (failed_tile.load() >= 0) {
        CG_LOG_ERROR("ERROR: tile %d/%d does not fit its %d-byte slot", failed_tile.load() + 1,
                     tiles, kProresRawTileSlotBytes);
        return PRORES_RAW_ERR;
    }

    std::uint64_t pos = table_end;
    for (std::int32_t i = 0; i < tiles; ++i) {
        const auto size = static_cast<std::uint64_t>(enc->tile_sizes[static_cast<std::size_t>(i)]);
        if (pos + size > out_capacity) {
            CG_LOG_ERROR("ERROR: Output buffer overflow at tile %d/%d", i + 1, tiles);
            return PRORES_RAW_ERR;
        }
        be_store_u16(out + kProresRawMinFrameSize + 2 * i, static_cast<std::uint16_t>(size));
        std::memcpy(out + pos, enc->slots.get() + std::size_t(i) * kProresRawTileSlotBytes, size);
        pos += size;
    }
    be_store_u32(out, static_cast<std::uint32_t>(pos));
    return static_cast<std::int64_t>(pos);
}

void prores_raw_encoder_free(ProresRawEncoder *enc) {
    if (!enc) return;
    enc->workers.reset();
    enc->slots.reset();
    enc->tile_sizes = {};
    enc->columns = {};
    enc->header = {};
    enc->width = 0;
    enc->height = 0;
    enc->tile_count = 0;
    enc->tiles_y = 0;
    enc->threads = 0;
}

std::int64_t prores_raw_encode_frame(const std::uint16_t *frame, std::uint32_t width,
                                     std::int32_t height, std::uint8_t *out,
                                     std::uint64_t out_capacity,
                                     std::span<const std::uint8_t> header) {
    ProresRawEncoder enc;
    if (prores_raw_encoder_init(&enc, width, height, header) != 0) return PRORES_RAW_ERR;
    const std::int64_t size = prores_raw_encoder_encode(&enc, frame, out, out_capacity);
    prores_raw_encoder_free(&enc);
    return size;
}
