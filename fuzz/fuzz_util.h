// Shared by the fuzz targets whose parser reads a path: the input goes to a
// per-process temporary file first.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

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

}  // namespace fuzz
