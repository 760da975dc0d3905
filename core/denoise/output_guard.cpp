#include "core/denoise/output_guard.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "core/formats/format_catalogue.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/dir_list.h"
#include "core/formats/io/file_io.h"

namespace {

// path without the slashes that end it ("/" stays).
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The folder a path's last name lies in, resolved; empty when it cannot be.
std::string resolved_parent(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : path.substr(0, slash);
    char buf[PATH_MAX];
    return ::realpath(parent.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

std::string output_overlaps_input(const std::string &input_path, int format,
                                  const std::string &output_path) {
    const std::string out = without_trailing_slashes(output_path);
    if (same_file(input_path, out)) return "it is the input";
    const InputFormatRecord *rec = input_format_record(format);
    if (!rec || !rec->folder) return {};
    // A clip of frame files: every file of its folder with a frame suffix
    // is, or on the next reading becomes, one of its frames.
    std::string folder;
    if (folder_of_path(input_path, &folder) != 0) return {};
    const std::string out_folder = resolved_parent(out);
    if (out_folder.empty() || !same_file(out_folder, folder)) return {};
    const std::string name = out.substr(out.rfind('/') + 1);
    for (const char *suffix : rec->suffixes)
        if (suffix && has_suffix_ci(name.c_str(), suffix))
            return ::access(out.c_str(), F_OK) == 0
                       ? "it is a frame of the input clip's folder"
                       : "it would be read as a frame of the input clip's folder";
    return {};
}
