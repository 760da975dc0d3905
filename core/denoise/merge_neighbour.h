// What the temporal filters take of each neighbour frame, apart from the
// filters themselves so that the band helpers they share depend on it alone.
#pragma once

#include <cstdint>

namespace tmerge {

using u16 = std::uint16_t;

// A neighbour frame and its flow from the centre: one vector per cell, in
// cells (half-resolution pixels), (width/2) x (height/2) values per plane.
struct Neighbour {
    const u16 *frame;
    const float *flow_x;
    const float *flow_y;
};

}  // namespace tmerge
