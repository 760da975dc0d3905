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
