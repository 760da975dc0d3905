#include "accel/prores444_bridge.h"

#include <memory>
#include <mutex>

#include <cstdio>

#include "core/formats/io/frame_rate.h"
#include "core/formats/io/log_sink.h"
#include "platform/prores444_writer.h"

namespace {

// One writer for the process. The slot is guarded so that two runs can never
// write into one movie or release a writer the other is using.
struct Slot {
    std::mutex mutex;
    std::unique_ptr<ProRes444Writer> writer;
};

Slot &slot() {
    static Slot s;
    return s;
}

}  // namespace

std::int32_t accel_prores444_open(const char *path, std::int32_t width, std::int32_t height,
                                  float fps) {
    if (!path) return -1;
    int num = 0, den = 0;
    if (!frame_rate_rational(static_cast<double>(fps), &num, &den)) {
        CG_LOG_ERROR("ProRes444Writer: cannot create the movie: invalid frame rate %g",
                     static_cast<double>(fps));
        return -1;
    }
    auto w = ProRes444Writer::create(path, width, height, num, den);
    if (!w) return -1;
    std::lock_guard lock(slot().mutex);
    slot().writer = std::move(w);
    return 0;
}

std::int32_t accel_prores444_write_frame(const std::uint16_t *rgb) {
    std::lock_guard lock(slot().mutex);
    if (!slot().writer) return -1;
    return slot().writer->appendFrame(rgb) ? 0 : -1;
}

std::int32_t accel_prores444_close() {
    std::lock_guard lock(slot().mutex);
    if (!slot().writer) return 0;
    const bool ok = slot().writer->finish();
    slot().writer.reset();
    return ok ? 0 : -1;
}
