/*
 * Asks ffprobe, run as a child process, for a movie's packet count, picture size or camera tags,
 * and parses the text it prints. The three probes follow one path: probeable turns away a null
 * path and special files, ffprobe_args builds the argument list, run_child runs it under
 * kProbeTimeoutMs, and the first line or the JSON document is read. Nothing is kept between calls,
 * so each probe starts its own child.
 */
#include "core/formats/io/ffprobe.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/io/child_process.h"
#include "core/formats/io/file_io.h"
#include "core/formats/io/tool_paths.h"

namespace {

// Two minutes: counting packets makes ffprobe read through the whole file, which takes long for a
// big movie.
constexpr int kProbeTimeoutMs = 120000;

// ffprobe on a named pipe or device would wait on it or read it without end.
bool probeable(const char *path) {
    return path && !special_file_kind(path);
}

// The path goes last, through absolute_path, since ffprobe would read a bare name such as "-a.mov"
// as an option. It must not be null, so callers test probeable first.
std::vector<std::string> ffprobe_args(std::initializer_list<std::string> opts, const char *path) {
    std::vector<std::string> argv = {tool_path_ffprobe()};
    argv.insert(argv.end(), opts);
    argv.push_back(absolute_path(path));
    return argv;
}

// Without a line end find gives npos, and substr then returns the whole string.
std::string first_line(const std::string &s) {
    return s.substr(0, s.find('\n'));
}

enum class Field { Make, Model, Iso, IsoReal };

// Tag keys as the container spells them, tested by their ending in this order;
// each tag takes the first that fits. "always" replaces an earlier value.
struct Marker {
    std::string_view key;
    Field field;
    bool always;
};
// Longer keys stand before the short ones they end in: "com.apple.quicktime.camera.iso" also ends
// in "iso", and placed after it would lose its "always". The comparison is case-sensitive.
constexpr Marker kMarkers[] = {
    {"com.apple.quicktime.make", Field::Make, true},
    {"com.apple.quicktime.model", Field::Model, true},
    {"make", Field::Make, false},
    {"model", Field::Model, false},
    {"proapps_manufacturer", Field::Make, false},
    {"proapps_modelname", Field::Model, false},
    {"com.apple.quicktime.camera.iso", Field::Iso, true},
    {"org.smpte.rdd18.camera.isosensitivity", Field::Iso, false},
    {"ExposureIndex", Field::IsoReal, false},
    {"iso", Field::Iso, false},
};

// Clamped to the 32-bit range: "800 ISO" gives 800, "-5" gives 0, "5000000000" gives UINT32_MAX.
// Text without a leading number gives 0, which the caller takes as unknown.
std::uint32_t leading_integer(const std::string &s) {
    // Decimal integer parsing as strtol does: spaces, a sign, digits.
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    return static_cast<std::uint32_t>(v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : v);
}

}  // namespace

std::int32_t ffprobe_frame_count(const char *path) {
    if (!probeable(path)) return FFPROBE_ERR;
    const ChildResult res =
        run_child(ffprobe_args({"-v", "error", "-select_streams", "v:0", "-count_packets",
                                "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0"},
                               path),
                  kProbeTimeoutMs);
    if (!res.started || res.output.empty()) return FFPROBE_ERR;
    const std::string line = first_line(res.output).substr(0, 255);
    long long v = 0;
    for (char ch : line) {
        // Whatever follows the digits is ignored, so "240," counts as 240.
        if (ch < '0' || ch > '9') break;
        v = v * 10 + (ch - '0');
        // Tested after each digit, so v is at most INT32_MAX before the next multiplication and
        // cannot overflow long long.
        if (v > INT32_MAX) return FFPROBE_ERR;
    }
    return static_cast<std::int32_t>(v);
}

std::int32_t ffprobe_dimensions(const char *path, std::uint32_t *width, std::uint32_t *height) {
    if (!probeable(path)) return FFPROBE_ERR;
    const ChildResult res =
        run_child(ffprobe_args({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=width,height", "-of", "csv=s=x:p=0"},
                               path),
                  kProbeTimeoutMs);
    if (!res.started) return FFPROBE_ERR;
    unsigned long w = 0, h = 0;
    char rest = 0;
    const std::string line = first_line(res.output);
    // The expected line is "1920x1080", which fills two fields; a trailing separator fills rest as
    // a third and is accepted too. The outputs are written only after both numbers pass.
    if (std::sscanf(line.c_str(), "%lux%lu%c", &w, &h, &rest) < 2 || w > UINT32_MAX ||
        h > UINT32_MAX)
        return FFPROBE_ERR;
    *width = static_cast<std::uint32_t>(w);
    *height = static_cast<std::uint32_t>(h);
    return 0;
}

std::int32_t probe_camera_metadata(const char *path, char *camera, std::int32_t camera_size,
                                   std::uint32_t *iso) {
    // Cleared before the first return, so a failed probe leaves an empty name and ISO 0 rather
    // than old contents.
    if (camera && camera_size > 0) camera[0] = '\0';
    if (iso) *iso = 0;
    if (!probeable(path)) return FFPROBE_ERR;
    const ChildResult res = run_child(
        ffprobe_args({"-v", "quiet", "-print_format", "json", "-show_entries", "format_tags"},
                     path),
        kProbeTimeoutMs);
    if (!res.started) return FFPROBE_ERR;

    std::string make, model;
    std::uint32_t found_iso = 0;
    try {
        // ordered_json keeps the tags in the order ffprobe printed them, which decides which of
        // two equally ranked tags comes first and is kept. Empty or broken output throws here and
        // ends as success with nothing known.
        const auto doc = nlohmann::ordered_json::parse(res.output);
        const auto fmt = doc.find("format");
        if (fmt != doc.end() && fmt->is_object()) {
            const auto tags = fmt->find("tags");
            if (tags != fmt->end() && tags->is_object()) {
                for (const auto &[key, jv] : tags->items()) {
                    if (!jv.is_string()) continue;
                    const std::string value = jv.get<std::string>().substr(0, 255);
                    for (const Marker &m : kMarkers) {
                        if (!std::string_view(key).ends_with(m.key)) continue;
                        switch (m.field) {
                            case Field::Make:
                                if (m.always || make.empty()) make = value;
                                break;
                            case Field::Model:
                                if (m.always || model.empty()) model = value;
                                break;
                            case Field::Iso:
                                if (m.always || found_iso == 0) found_iso = leading_integer(value);
                                break;
                            case Field::IsoReal:
                                // A fractional index is rounded, "799.6" to 800, and only fills in
                                // for an ISO not found yet. The 4e9 bound keeps the conversion
                                // within 32 bits; a NaN fails the comparison and gives 0.
                                if (found_iso == 0) {
                                    const double v = std::strtod(value.c_str(), nullptr);
                                    found_iso =
                                        v > 0 && v < 4e9 ? static_cast<std::uint32_t>(v + 0.5) : 0;
                                }
                                break;
                        }
                        // Leaves the marker loop, as the breaks above only leave the switch: a tag
                        // is used for its first fitting marker alone.
                        break;
                    }
                }
            }
        }
    } catch (const nlohmann::json::exception &) {
        // No readable tags: nothing is known about the camera.
    }

    // With one of the two empty, the plain concatenation is just the known one, without a stray
    // space.
    std::string text = !make.empty() && !model.empty() ? make + " " + model : make + model;
    if (camera && camera_size > 0) {
        // One byte is kept for the terminator: a camera_size of 8 takes at most 7 characters.
        const std::size_t n = std::min<std::size_t>(text.size(), std::size_t(camera_size) - 1);
        std::memcpy(camera, text.data(), n);
        camera[n] = '\0';
    }
    if (iso) *iso = found_iso;
    return 0;
}
