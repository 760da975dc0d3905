/*
 * Passes over the leading frames of a source, trying each one even after a failed read, then fills
 * a window and ends it at the first failure.
 */
#include "core/denoise/window_load.h"

int load_window(FrameSource *src, int skip, int count, std::uint16_t *skip_buffer,
                const std::function<std::uint16_t *(int)> &slot,
                const std::function<void(int)> &prepared, bool *skipped_all) {
    bool all = true;
    for (int k = 0; k < skip; ++k)
        if (frame_source_read(src, skip_buffer) != 0) all = false;
    if (skipped_all) *skipped_all = all;
    int n = 0;
    while (n < count && frame_source_read(src, slot(n)) == 0) {
        if (prepared) prepared(n);
        ++n;
    }
    return n;
}
