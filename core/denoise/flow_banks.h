// The flows of a frame's window against its centre, in banks: two where they
// fit, so the next frame's flows are worked out while this frame is filtered;
// one for large frames, whose flows then follow the filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/denoise/flow_queue.h"
#include "core/denoise/plane_set.h"

struct FlowBank {
    PlaneSet<float> fx, fy;               // a plane per window position
    std::vector<float *> list_x, list_y;  // what the filters read; null at the centre
};

class FlowBanks {
  public:
    // Banks for `window` positions of hw x hh planes; throws std::bad_alloc.
    void allocate(int window, int hw, int hh);
    bool overlap() const { return overlap_; }
    FlowBank &bank(int b) { return banks_[overlap_ ? b : 0]; }
    // The queue's group of bank b.
    int group(int b) const { return overlap_ ? b : 0; }
    // Queues the flows of the n window positions (compared by `refs`) against
    // the centre image into bank b: every position, or only position `only`,
    // or every one but `skip`. They are done when queue.wait(group(b))
    // returns.
    void queue(FlowQueue &queue, int b, const std::uint16_t *centre_image, int c, int n,
               const std::vector<const std::uint16_t *> &refs, int only, int skip);
    // Bank b read by no filter (its planes are about to be rewritten).
    void clear(int b);

  private:
    FlowBank banks_[2];
    bool overlap_ = false;
};
