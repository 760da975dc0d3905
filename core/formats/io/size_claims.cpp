/*
 * Words the reason for refusing a claimed frame size, testing for empty, then too large, then too
 * few bytes. The first failing test decides the message.
 */
#include "core/formats/io/size_claims.h"

#include <cstdio>

namespace {

std::string bytes_text(std::uint64_t n) {
    char buf[48];
    // Units are decimal: 9999 prints as "9999 bytes", 10000 as "10 KB".
    if (n < 10000)
        std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(n));
    else if (n < 1000000)
        std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(n) / 1e3);
    else
        std::snprintf(buf, sizeof buf, n < 10000000 ? "%.1f MB" : "%.0f MB",
                      static_cast<double>(n) / 1e6);
    return buf;
}

}  // namespace

std::string frame_size_claim_refusal(std::uint64_t width, std::uint64_t height,
                                     std::uint64_t largest, std::uint64_t least) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width == 0 || height == 0) return "its frame size " + size + " is empty";
    // The sides are tested first, so the product cannot wrap 64 bits. 32768 x 8192 is exactly the
    // sample limit and passes.
    if (width > kMaxFrameSide || height > kMaxFrameSide || width * height > kMaxFrameSamples)
        return "its frame size " + size + " is larger than any camera records";
    if (largest < least)
        return "its frames claim " + size + " samples, but its largest frame holds " +
               bytes_text(largest) + " where a frame of that size needs at least " +
               bytes_text(least) + ": the size is damaged";
    return {};
}
