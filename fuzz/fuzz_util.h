// Shared by the fuzz targets whose parser reads a path: the input goes to a
// per-process temporary file first.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fuzz {

inline std::string write_temp(const std::uint8_t *data, std::size_t size, const char *suffix) {
    static const std::string path = [&] {
        const char *tmp = getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp") + "/cg-fuzz-" + std::to_string(getpid()) +
               suffix;
    }();
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return path;
}

// Runs a decode twice, into a frame of `samples` filled with 0 and one filled
// with 0xFFFF. A decode that reports success must have written every sample,
// so the two frames must then agree; a sample it skipped would carry whatever
// the caller's buffer held into the picture. Traps on a difference.
template <class Decode>
void check_every_sample_written(std::size_t samples, Decode decode) {
    std::vector<std::uint16_t> low(samples, 0), high(samples, 0xFFFF);
    const int rc_low = decode(low.data());
    const int rc_high = decode(high.data());
    if (rc_low != rc_high) __builtin_trap();
    if (rc_low == 0 && low != high) __builtin_trap();
}

}  // namespace fuzz
