#include "core/denoise/window_flow.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "platform/vision.h"

void window_optical_flow(const std::uint16_t *centre_image, const std::uint16_t *const *images,
                         std::int32_t count, std::int32_t centre, std::int32_t width,
                         std::int32_t height, float *const *fx, float *const *fy) {
    // Only as many pairs at once as the flow can hold in memory; threads
    // beyond those stay free for other work instead of waiting for a turn.
    tbb::task_arena arena(vision_flow_concurrency(width, height));
    arena.execute([&] {
        tbb::parallel_for(0, count, [&](std::int32_t k) {
            if (k == centre || !fx[k] || !fy[k] || !images[k]) return;
            vision_optical_flow(centre_image, images[k], width, height, fx[k], fy[k]);
        });
    });
}
