// Reading a window of frames from a source: the first window of a run, the
// preview's and the technique sweep's.
#pragma once

#include <cstdint>
#include <functional>

#include "core/formats/frame_source.h"

// Reads and drops `skip` frames through skip_buffer (one frame's samples),
// then reads up to `count` frames into slot(k), calling prepared(k) after
// each, and stops at the first that cannot be read. Returns the frames read;
// *skipped_all (when given) tells whether every dropped frame was read.
int load_window(FrameSource *src, int skip, int count, std::uint16_t *skip_buffer,
                const std::function<std::uint16_t *(int)> &slot,
                const std::function<void(int)> &prepared, bool *skipped_all = nullptr);
