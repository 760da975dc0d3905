#include <cstdio>

#include "core/denoise/denoise.h"
#include "core/formats/io/result_text.h"

namespace {

constexpr ResultText kTexts[] = {
    {DENOISE_OK, "Done."},
    {DENOISE_ERR_INPUT, "Could not open input file."},
    {DENOISE_ERR_OUTPUT, "Could not create output file."},
    {DENOISE_ERR_ALLOC, "Out of memory."},
    {DENOISE_ERR_WRITE, "Encoding error during processing."},
    {DENOISE_CANCELLED, "Cancelled."},
};

}  // namespace

const char *denoise_message(DenoiseResult code) {
    return result_text(kTexts, code);
}

const char *denoise_result_message(DenoiseResult code, char *buf, std::size_t buf_size) {
    // A success has no text of its own in a result line.
    if (code != DENOISE_OK)
        if (const char *text = result_text(kTexts, code, nullptr)) return text;
    std::snprintf(buf, buf_size, "Unknown error (%d).", code);
    return buf;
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
           ", counted from 0) could not be read and " +
           (one ? "was replaced by a neighbouring frame" : "were replaced by neighbouring frames");
}
