// Dark-frame correction: the average of a dark clip (lens cap on), the
// automatic hot-pixel map estimated from the clip itself, and the subtraction
// of either from a Bayer frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct FrameSource;
using u16 = std::uint16_t;

// The average of every frame of the dark clip at `path`, which must be width x
// height; null on failure. The caller frees it with std::free.
u16 *dark_frame_load(const char *path, std::int32_t width, std::int32_t height);
// The same over an open source; `path` names it in the messages.
u16 *dark_frame_load_source(FrameSource *src, const char *path, std::int32_t width,
                            std::int32_t height);

// Fills the clip-sized map with the excess of each hot pixel over its local
// same-colour median of the per-pixel minimum over up to 30 frames: a single
// sample whose direct neighbours do not rise with it, whose excess is far
// beyond the clip's noise and which is over three times that median. 0,
// or -1 when the clip cannot be opened, a buffer cannot be made or its first
// frame cannot be read.
std::int32_t dark_frame_auto_estimate(const char *path, u16 *map, std::uint32_t *count);
std::int32_t dark_frame_auto_estimate_source(FrameSource *src, u16 *map, std::uint32_t *count);

// The same estimate for a caller that reads frames [from, to) of the clip
// anyway: the sampled frames among them are left to it and handed in with
// take, so none is decoded twice. The minimum does not depend on the order
// the frames arrive in.
class DarkFrameEstimate {
  public:
    // Reads the sampled frames of the clip at `path` outside [from, to). 0, or
    // -1 when the clip cannot be opened or a buffer cannot be made.
    std::int32_t read(const char *path, std::int64_t from, std::int64_t to);
    // The same from src, open at its first frame and left open; with `path`
    // (src's clip), more readers of their own take shares of the frames.
    std::int32_t read_source(FrameSource *src, const char *path, std::int64_t from,
                             std::int64_t to);
    // Whether frame `index` is a sampled frame left to the caller.
    bool wants(std::int64_t index) const;
    // Lowers the minimum by frame `index`, read by the caller.
    void take(std::int64_t index, const u16 *frame);
    // The map, as dark_frame_auto_estimate fills it; -1 when the first sampled
    // frame could not be read.
    std::int32_t finish(u16 *map, std::uint32_t *count) const;
    // Samples in the map finish fills.
    std::size_t samples() const { return minimum_.size(); }

  private:
    std::int32_t width_ = 0, height_ = 0;
    std::vector<std::int64_t> sampled_;
    std::int64_t from_ = 0, to_ = 0;
    std::vector<u16> minimum_;
    std::int64_t used_ = 0;
    bool first_read_ = false;
    float noise_ = -1.0f;  // the first frame's noise level, once one is taken
    // Measures the noise of the first frame taken.
    void measure_noise(const u16 *frame);
};

// A hot pixel the clip's own estimate found: its place in the frame and how
// far it stood above its same-colour neighbours.
struct EstimatedHot {
    std::size_t at;
    u16 excess;
};
// The hot pixels of an estimated map, in frame order.
std::vector<EstimatedHot> estimated_hot_list(const u16 *map, std::size_t samples);
// Takes each hot pixel's excess off the frame, but never more than the pixel
// stands above the median of its same-colour neighbours in this frame: where
// the picture itself is bright there, it keeps its light.
void estimated_hot_repair(u16 *frame, std::int32_t width, std::int32_t height,
                          const std::vector<EstimatedHot> &hot);

// frame = frame - dark, floored at 16.
void dark_frame_subtract(u16 *frame, const u16 *dark, std::int32_t width, std::int32_t height);
