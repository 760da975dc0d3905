#include "core/denoise/flow_banks.h"

#include <algorithm>

#include "core/denoise/run_plan.h"

namespace {

// The largest flow bank (a window's flow planes) that gets a second one: a
// full window at 4096 x 2160 (283 MB), where the second bank keeps the run
// well under 2 GB; frames larger still hold one bank.
constexpr std::size_t kOverlapBankBytes = std::size_t{288} << 20;

}  // namespace

void FlowBanks::allocate(int window, int hw, int hh) {
    const std::size_t half_samples = std::size_t(hw) * std::size_t(hh);
    overlap_ = 2 * std::size_t(window) * half_samples * sizeof(float) <= kOverlapBankBytes;
    for (int b = 0; b < (overlap_ ? 2 : 1); ++b) {
        banks_[b].fx.fit(window, half_samples);
        banks_[b].fy.fit(window, half_samples);
        banks_[b].list_x.assign(window, nullptr);
        banks_[b].list_y.assign(window, nullptr);
    }
}

void FlowBanks::queue(FlowQueue &queue, int b, const std::uint16_t *centre_image, int c, int n,
                      const std::vector<const std::uint16_t *> &refs, int only, int skip) {
    FlowBank &fb = bank(b);
    float *want_x[kMaxHeldFrames], *want_y[kMaxHeldFrames];
    for (int k = 0; k < n; ++k) {
        fb.list_x[k] = k == c ? nullptr : fb.fx[k];
        fb.list_y[k] = k == c ? nullptr : fb.fy[k];
        const bool wanted = (only < 0 || k == only) && k != skip;
        want_x[k] = wanted ? fb.list_x[k] : nullptr;
        want_y[k] = wanted ? fb.list_y[k] : nullptr;
    }
    queue.submit(group(b), centre_image, refs.data(), n, c, want_x, want_y);
}

void FlowBanks::clear(int b) {
    std::fill(bank(b).list_x.begin(), bank(b).list_x.end(), nullptr);
    std::fill(bank(b).list_y.begin(), bank(b).list_y.end(), nullptr);
}
