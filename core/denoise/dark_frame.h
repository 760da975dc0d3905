// Dark-frame correction: the average of a dark clip (lens cap on), the
// automatic hot-pixel map estimated from the clip itself, and the subtraction
// of either from a Bayer frame.
#pragma once

#include <cstdint>

struct FrameSource;
using u16 = std::uint16_t;

// The average of every frame of the dark clip at `path`, which must be width x
// height; null on failure. The caller frees it with std::free.
u16 *dark_frame_load(const char *path, std::int32_t width, std::int32_t height);
// The same over an open source; `path` names it in the messages.
u16 *dark_frame_load_source(FrameSource *src, const char *path, std::int32_t width,
                            std::int32_t height);

// Fills the zeroed clip-sized map with the excess of each hot pixel over its
// local same-colour median of the per-pixel minimum over up to 30 frames. 0,
// or -1 when the clip cannot be opened, a buffer cannot be made or its first
// frame cannot be read.
std::int32_t dark_frame_auto_estimate(const char *path, u16 *map, std::uint32_t *count);
std::int32_t dark_frame_auto_estimate_source(FrameSource *src, u16 *map, std::uint32_t *count);

// frame = frame - dark, floored at 16.
void dark_frame_subtract(u16 *frame, const u16 *dark, std::int32_t width, std::int32_t height);
