/*
 * Writes one planar 16-bit RGB frame as an uncompressed half-float EXR file. exr_write builds the
 * header and the line offset table in memory, which is possible because each line block has the
 * same size, and writes both ahead of the pixels. Lines are then converted in parallel, a batch at
 * a time, through a lookup table filled by exr_float_to_half, and each batch goes out in a single
 * write in line order. A write or close that fails removes the file.
 */
#include "core/formats/exr/exr_writer.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/formats/io/byte_io.h"
#include "core/formats/io/file_io.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/io/partial_file.h"

namespace {

constexpr std::uint32_t kMagic = 20000630;
constexpr std::uint32_t kVersion = 2;  // single-part scanline
// Lines converted and written per batch. This affects only memory and speed: in the file each line
// is a block of its own.
constexpr int kLinesPerChunk = 32;

// A text and its closing zero byte.
void put_cstr(ByteWriter &w, const char *s) {
    for (; *s; ++s) w.u8(static_cast<std::uint8_t>(*s));
    w.u8(0);
}

void put_name_type(ByteWriter &w, const char *name, const char *type, std::uint32_t size) {
    put_cstr(w, name);
    put_cstr(w, type);
    w.le32(size);
}

// compression and lineOrder: one byte 0, the type named as the attribute.
void exr_put_byte_attribute(ByteWriter &w, const char *name) {
    put_name_type(w, name, name, 1);
    w.u8(0);
}

void exr_put_box2i(ByteWriter &w, const char *name, std::int32_t x_max, std::int32_t y_max) {
    put_name_type(w, name, "box2i", 16);
    w.le32(0);
    w.le32(0);
    w.le32(static_cast<std::uint32_t>(x_max));
    w.le32(static_cast<std::uint32_t>(y_max));
}

void exr_put_float_one(ByteWriter &w, const char *name) {
    put_name_type(w, name, "float", 4);
    w.le32(std::bit_cast<std::uint32_t>(1.0f));
}

std::vector<std::uint8_t> header(int width, int height) {
    std::vector<std::uint8_t> out;
    out.reserve(512);  // the whole header
    ByteWriter w(out);
    w.le32(kMagic);
    w.le32(kVersion);
    // Each channel takes 2 bytes of name and 16 of fields, so three take 54, and the closing zero
    // byte makes 55. A change to the channel list must change this size too.
    put_name_type(w, "channels", "chlist", 55);
    for (const char *ch : {"B", "G", "R"}) {
        put_cstr(w, ch);
        w.le32(1);  // HALF
        w.u8(0);    // pLinear
        w.zeros(3);
        w.le32(1);  // x sampling
        w.le32(1);  // y sampling
    }
    w.u8(0);
    exr_put_byte_attribute(w, "compression");
    // The box's maximum is inclusive: a width of 1920 gives 1919.
    exr_put_box2i(w, "dataWindow", width - 1, height - 1);
    exr_put_box2i(w, "displayWindow", width - 1, height - 1);
    exr_put_byte_attribute(w, "lineOrder");
    exr_put_float_one(w, "pixelAspectRatio");
    put_name_type(w, "screenWindowCenter", "v2f", 8);
    w.le32(0);
    w.le32(0);
    exr_put_float_one(w, "screenWindowWidth");
    // An empty attribute name ends the header; the offset table starts right after it.
    w.u8(0);
    return out;
}

// Every 16-bit sample's half value (v / 65535), built once.
const std::array<std::uint16_t, 65536> &half_table() {
    // A local static is initialised once even when threads race for it. The array is 128 KiB, so
    // it is built on the heap rather than the stack.
    static const auto table = [] {
        auto t = std::make_unique<std::array<std::uint16_t, 65536>>();
        for (std::uint32_t v = 0; v < 65536; ++v)
            (*t)[v] = exr_float_to_half(static_cast<float>(v) / 65535.0f);
        return t;
    }();
    return *table;
}

}  // namespace

std::uint16_t exr_float_to_half(float f) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(f);
    const std::uint16_t sign = static_cast<std::uint16_t>((b >> 16) & 0x8000);
    const float a = f < 0 ? -f : f;
    // The negated comparison also catches NaN, which fails every ordering test. Of the 16-bit
    // samples, 1 to 3 fall below 2^-14 and become 0; 4 / 65535 is the first to survive.
    if (!(a >= 0x1p-14f)) return sign;  // below the smallest normal (and NaN)
    // Moves the exponent from a bias of 127 to one of 15: 1.0f has 127, giving 15 and the half
    // 0x3C00. Infinity gives 143 and takes the branch below.
    const int e = static_cast<int>((b >> 23) & 0xFF) - 127 + 15;
    if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7C00);
    const std::uint32_t m = b & 0x7FFFFF;
    std::uint32_t h = (static_cast<std::uint32_t>(e) << 10) | (m >> 13);
    const std::uint32_t rest = m & 0x1FFF;
    // Round to nearest, ties to even; a carry out of the mantissa raises the exponent.
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;
    return static_cast<std::uint16_t>(sign | h);
}

int exr_write(const char *path, const std::uint16_t *rgb, int width, int height) {
    if (!path || !rgb || width < 1 || height < 1) return EXR_WRITE_ERR;
    // The line's byte count is a 32-bit signed field.
    if (static_cast<std::int64_t>(width) * 6 > INT32_MAX) return EXR_WRITE_ERR;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t plane = w * h;
    // Line number and byte count take 4 bytes each, then come three 2-byte samples per pixel: 8 +
    // 11520 = 11528 bytes for a width of 1920.
    const std::uint64_t block = 8 + 6 * std::uint64_t{w};

    const std::vector<std::uint8_t> head = header(width, height);
    std::vector<std::uint8_t> table;
    std::unique_ptr<std::uint8_t[]> chunk;
    try {
        table.resize(8 * h);
    } catch (const std::bad_alloc &) {
        return EXR_WRITE_ERR;
    }
    const std::uint64_t first_line = head.size() + table.size();
    // One absolute file offset per line. With 1080 lines the table takes 8640 bytes, so line y
    // starts at the header size + 8640 + y * block.
    for (std::size_t y = 0; y < h; ++y) le_store_u64(&table[8 * y], first_line + y * block);

    OutputFile out;
    if (!out.open(path)) {
        CG_LOG_ERROR("exr_writer: cannot open '%s' for writing", path);
        return EXR_WRITE_ERR;
    }
    chunk.reset(new (std::nothrow) std::uint8_t[kLinesPerChunk * block]);
    if (!chunk) {
        out.close();
        return EXR_WRITE_ERR;
    }
    bool ok = out.write(head.data(), head.size()) && out.write(table.data(), table.size());
    const auto &half = half_table();
    for (std::size_t y0 = 0; ok && y0 < h; y0 += kLinesPerChunk) {
        // The last batch may be short: 1080 lines make 33 batches of 32 and one of 24.
        const std::size_t y1 = std::min(h, y0 + kLinesPerChunk);
        // Each line fills its own block of the chunk and only reads rgb and the half table, so the
        // workers need no locking.
        tbb::parallel_for(y0, y1, [&](std::size_t y) {
            std::uint8_t *p = chunk.get() + (y - y0) * block;
            le_store_u32(p, static_cast<std::uint32_t>(y));
            le_store_u32(p + 4, static_cast<std::uint32_t>(6 * w));
            std::uint8_t *d = p + 8;
            // Channels in alphabetical order: B (third plane), G, R (first).
            for (int ch = 2; ch >= 0; --ch) {
                const std::uint16_t *src = rgb + static_cast<std::size_t>(ch) * plane + y * w;
                for (std::size_t x = 0; x < w; ++x) le_store_u16(d + 2 * x, half[src[x]]);
                d += 2 * w;
            }
        });
        ok = out.write(chunk.get(), (y1 - y0) * block);
    }
    // close comes first in the condition so that the file is closed even after a failed write, and
    // a failure in close itself also counts.
    if (!out.close() || !ok) {
        // The caller says which frame failed and why.
        const int err = errno;
        partial_file_remove(path);
        errno = err;
        return EXR_WRITE_ERR;
    }
    return 0;
}
