// Where the outside programs live. A setting: the application may point them
// elsewhere (and tests point them at fakes); the defaults are Debian's.
#pragma once

#include <string>

std::string tool_path_ffprobe();
std::string tool_path_ffmpeg();
void tool_paths_set(const std::string &ffprobe, const std::string &ffmpeg);
