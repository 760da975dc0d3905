// The frames a run holds: a ring of slots (the accelerator's frames) with the
// images the flows compare, and the window of the frame being filtered, `count`
// slots from `head`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/denoise/plane_set.h"

struct FrameWindow {
    int slots = 0;
    std::vector<std::uint16_t *> frames, denoised;  // per slot, owned by the accelerator
    // Per slot, half resolution: the prefiltered image the flows compare, and
    // the filtered frame's own image once it has one (dguide_ok).
    PlaneSet<std::uint16_t> guides, dguides;
    std::vector<std::uint32_t> dguide_ok;
    int head = 0, count = 0;

    int slot(int window_head, int k) const { return (window_head + k) % slots; }
    // The slots of the window from window_head, in window order.
    void slot_list(int window_head, std::uint32_t *slot_of) const {
        for (int k = 0; k < count; ++k)
            slot_of[k] = static_cast<std::uint32_t>(slot(window_head, k));
    }
    // The image each of the n window positions from window_head is compared
    // by: its denoised guide when it lies before the centre c and has one,
    // else its prefiltered guide.
    std::vector<const std::uint16_t *> flow_images(int window_head, int n, int c) const {
        std::vector<const std::uint16_t *> refs(n);
        for (int k = 0; k < n; ++k) {
            const int s = slot(window_head, k);
            refs[k] = (k < c && dguide_ok[s]) ? dguides[s] : guides[s];
        }
        return refs;
    }
    // A frame already prepared, with its guide, copied into another slot.
    void copy_slot(int from, int to, std::size_t frame_samples) {
        std::copy_n(frames[from], frame_samples, frames[to]);
        std::copy_n(guides[from], guides.samples, guides[to]);
    }
};
