// Frame sizes that a clip claims, checked before anything is sized by them:
// a reader's frame buffers, the run's frame ring and the output's encoder are
// all as large as the frame says, so a few damaged header bytes could ask for
// gigabytes. A claim stands when it is a size some camera records and the
// clip's frames hold at least the bytes the format needs for a frame that size.
#pragma once

#include <cstdint>
#include <string>

// Beyond the largest frames cameras record (17K sensors are 17520 x 8040).
inline constexpr std::uint32_t kMaxFrameSide = 32768;
inline constexpr std::uint64_t kMaxFrameSamples = std::uint64_t{1} << 28;

// Why width x height cannot be the clip's frame size, or empty when it can:
// largest is the clip's largest frame in bytes, least the fewest bytes the
// format codes a frame of that size in (0 when it has no such bound, or the
// clip no frames).
std::string frame_size_claim_refusal(std::uint64_t width, std::uint64_t height,
                                     std::uint64_t largest, std::uint64_t least);
