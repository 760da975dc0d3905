// Registration of the post-filter kernels: the Bayer frame to the networks'
// four CFA planes, and the predicted noise taken out of the frame again.
//
// Plane scaling and order, which the shipped weights were trained on: plane
// p = 2 * row parity + column parity of the quad's sample, (0,0), (0,1),
// (1,0), (1,1); value = sample / 65535. The blend kernels undo that scale.
#pragma once

#include "platform/compute.h"

void register_postfilter_kernels(compute::Library &lib);
