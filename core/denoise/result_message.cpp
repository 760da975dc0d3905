#include <cstdio>

#include "core/denoise/denoise.h"

const char *denoise_result_message(DenoiseResult code, char *buf, std::size_t buf_size) {
    switch (code) {
        case DENOISE_ERR_INPUT: return "Could not open input file.";
        case DENOISE_ERR_OUTPUT: return "Could not create output file.";
        case DENOISE_ERR_ALLOC: return "Out of memory.";
        case DENOISE_ERR_WRITE: return "Encoding error during processing.";
        case DENOISE_CANCELLED: return "Cancelled.";
        default:
            std::snprintf(buf, buf_size, "Unknown error (%d).", code);
            return buf;
    }
}

std::string denoise_replaced_frames_text(const DenoiseRunReport &report) {
    const std::vector<std::int32_t> &f = report.replaced_frames;
    if (f.empty()) return {};
    // A long list would bury the line; the first frames tell where to look.
    constexpr std::size_t kListed = 20;
    std::string list;
    for (std::size_t i = 0; i < f.size() && i < kListed; ++i)
        list += (i ? ", " : "") + std::to_string(f[i]);
    if (f.size() > kListed) list += ", ...";
    const bool one = f.size() == 1;
    return std::to_string(f.size()) + (one ? " frame" : " frames") + " (" + list +
           ", counted from 0) could not be read and " + (one ? "was" : "were") +
           " replaced by the frame before " + (one ? "it" : "them");
}
