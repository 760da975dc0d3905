/*
 * Keeps the ffprobe and ffmpeg paths in one function-local static for the whole process; its mutex
 * lets tool_paths_set replace both together, and the getters return copies that later changes do
 * not touch.
 */
#include "core/formats/io/tool_paths.h"

#include <mutex>

namespace {

struct ToolPaths {
    std::mutex mutex;
    std::string ffprobe = "/usr/bin/ffprobe";
    std::string ffmpeg = "/usr/bin/ffmpeg";
};

ToolPaths &paths() {
    static ToolPaths p;
    return p;
}

}  // namespace

std::string tool_path_ffprobe() {
    std::lock_guard lock(paths().mutex);
    return paths().ffprobe;
}

std::string tool_path_ffmpeg() {
    std::lock_guard lock(paths().mutex);
    return paths().ffmpeg;
}

void tool_paths_set(const std::string &ffprobe, const std::string &ffmpeg) {
    std::lock_guard lock(paths().mutex);
    paths().ffprobe = ffprobe;
    paths().ffmpeg = ffmpeg;
}
