/*
 * Reads the hot-pixel list whose ISO is nearest the requested one and repairs those pixels in a
 * frame. Loading opens the file and hands it to the parser, which first walks all readable entry
 * headers to choose one, then reads only that entry's pixels. The resulting list is heap memory
 * owned by the caller, who releases it with the free function after applying it to as many frames
 * as needed.
 */
#include "core/denoise/hotpixel_profile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/denoise/small_sort.h"
#include "core/formats/io/byte_io.h"
#include "core/formats/io/file_io.h"
#include "core/formats/io/log_sink.h"

namespace {

constexpr std::uint64_t kHeaderBytes = 12;
constexpr std::uint64_t kEntryHeaderBytes = 8;
constexpr std::uint64_t kPixelBytes = 4;

}  // namespace

HotPixelList *hotpixel_profile_parse(const ByteSource &bytes, const char * /*path*/,
                                     std::int32_t iso) {
    const std::uint64_t size = bytes.size();
    std::uint8_t head[kHeaderBytes];
    // The magic is tested before the full header length, so a short file of another kind is
    // reported as bad magic, not as truncated.
    if (size < 4 || !bytes.read_at(0, head, 4) || std::memcmp(head, "HPXL", 4) != 0) {
        CG_LOG_ERROR("hotpixel_profile: invalid magic");
        return nullptr;
    }
    if (size < kHeaderBytes || !bytes.read_at(0, head, kHeaderBytes)) {
        CG_LOG_ERROR("hotpixel_profile: truncated header");
        return nullptr;
    }
    const std::uint32_t entries = le_load_u16(head + 8);

    bool found = false;
    std::int64_t best_diff = 0;
    std::uint32_t best_iso = 0, best_count = 0;
    std::uint64_t best_pos = 0;
    std::uint64_t pos = kHeaderBytes;
    for (std::uint32_t e = 0; e < entries; ++e) {
        std::uint8_t eh[kEntryHeaderBytes];
        // A table cut short ends the scan without failing; the best entry seen so far is still
        // used.
        if (pos > size || size - pos < kEntryHeaderBytes || !bytes.read_at(pos, eh, sizeof eh))
            break;
        const std::uint32_t entry_iso = le_load_u32(eh);
        const std::uint32_t pixels = le_load_u32(eh + 4);
        pos += kEntryHeaderBytes;
        // Widened to 64 bits, since the difference of an unsigned ISO and a signed one may not fit
        // in 32.
        const std::int64_t diff = std::abs(static_cast<std::int64_t>(entry_iso) - iso);
        // Strictly less, so for ISO 1000 with entries 800 and 1200 in that order, 800 stays
        // chosen.
        if (!found || diff < best_diff) {
            found = true;
            best_diff = diff;
            best_iso = entry_iso;
            best_count = pixels;
            best_pos = pos;
        }
        pos += std::uint64_t{pixels} * kPixelBytes;  // at most 2^34: no wrap
    }
    // Judged after the choice: if the nearest entry is empty or has ISO 0, the result is null,
    // with no fallback to the next nearest.
    if (!found || best_iso == 0 || best_count == 0) {
        CG_LOG_WARNING("hotpixel_profile: no ISO match for %d", iso);
        return nullptr;
    }
    CG_LOG_SUCCESS("hotpixel_profile: ISO %d → using profile ISO %lld (%lld hot pixels)", iso,
                   static_cast<long long>(best_iso), static_cast<long long>(best_count));

    // The count drives the allocation only as far as the file holds pixels.
    const std::uint64_t available = best_pos <= size ? (size - best_pos) / kPixelBytes : 0;
    const std::uint64_t want = std::min<std::uint64_t>(
        {std::uint64_t{best_count}, available,
         static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())});
    // Zeroed memory leaves both array pointers null, so the free function can clean up after
    // either allocation below fails.
    auto *list = static_cast<HotPixelList *>(std::calloc(1, sizeof(HotPixelList)));
    if (!list) return nullptr;
    list->iso = static_cast<std::int32_t>(std::min<std::uint32_t>(
        best_iso, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
    // At least one element, because malloc(0) may return null and would look like a failure.
    const std::size_t alloc = static_cast<std::size_t>(std::max<std::uint64_t>(want, 1));
    list->rows = static_cast<u16 *>(std::malloc(alloc * sizeof(u16)));
    list->columns = static_cast<u16 *>(std::malloc(alloc * sizeof(u16)));
    if (!list->rows || !list->columns) {
        hotpixel_profile_free(list);
        return nullptr;
    }
    std::uint64_t read = 0;
    std::uint8_t buf[4096];
    while (read < want) {
        // The buffer holds 1024 pixels of 4 bytes, so 2500 pixels are read as 1024, 1024 and 452.
        const std::uint64_t chunk = std::min<std::uint64_t>(want - read, sizeof buf / kPixelBytes);
        if (!bytes.read_at(best_pos + read * kPixelBytes, buf,
                           static_cast<std::size_t>(chunk * kPixelBytes)))
            break;
        for (std::uint64_t i = 0; i < chunk; ++i) {
            list->rows[read + i] = le_load_u16(buf + i * kPixelBytes);
            list->columns[read + i] = le_load_u16(buf + i * kPixelBytes + 2);
        }
        read += chunk;
    }
    // Counts only pixels really read, so a truncated entry still gives a usable, shorter list
    // along with the error line.
    list->count = static_cast<std::int32_t>(read);
    if (read < best_count) CG_LOG_ERROR("hotpixel_profile: truncated at pixel %d", list->count);
    return list;
}

HotPixelList *hotpixel_profile_load(const char *path, std::int32_t iso) {
    InputFile f;
    if (!path || !f.open(path)) {
        CG_LOG_ERROR("hotpixel_profile: cannot open %s", path ? path : "(null)");
        return nullptr;
    }
    return hotpixel_profile_parse(f, path, iso);
}

void hotpixel_profile_free(HotPixelList *list) {
    if (!list) return;
    std::free(list->rows);
    std::free(list->columns);
    std::free(list);
}

void hotpixel_apply(const HotPixelList *list, u16 *frame, std::int32_t width, std::int32_t height) {
    if (!list || !frame || !list->rows || !list->columns || width <= 0 || height <= 0) return;
    const std::size_t w = static_cast<std::size_t>(width);
    for (std::int32_t i = 0; i < list->count; ++i) {
        const int row = list->rows[i], col = list->columns[i];
        // A profile may list positions beyond this frame's size; they are skipped before any
        // indexing.
        if (row >= height || col >= width) continue;
        u16 v[9];
        const int n = same_colour_around(frame, width, height, col, row, false, v);
        // With no neighbour to take a median from, the pixel keeps its value.
        if (n == 0) continue;
        small_sort_u16(v, n);
        frame[row * w + col] = sorted_middle(v, n);
    }
}
