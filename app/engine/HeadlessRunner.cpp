#include "app/engine/HeadlessRunner.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/engine/AppResources.h"
#include "core/denoise/bridge.h"
#include "core/denoise/denoise.h"
#include "core/formats/frame_source.h"
#include "core/formats/input_formats.h"
#include "core/formats/output_formats.h"
#include "core/formats/prores_raw/mov_reader.h"

namespace HeadlessRunner {
namespace {

// The value of an option's first occurrence; absent when the option is not
// there or is the last argument.
std::optional<std::string> option_value(const std::vector<std::string> &args,
                                        const std::string &name) {
    auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end() || it + 1 == args.end()) return std::nullopt;
    return *(it + 1);
}

bool has_flag(const std::vector<std::string> &args, const std::string &name) {
    return std::find(args.begin(), args.end(), name) != args.end();
}

const char *input_name(std::int32_t fmt) {
    const InputFormatRecord *r = input_format_record(fmt);
    return r ? r->label : "ProRes RAW MOV";
}

// The whole "  OutFmt: ..." line, or empty when none applies.
std::string output_line(std::int32_t out, std::int32_t in) {
    const char *name = output_format_label(out, in);
    return name ? std::string("  OutFmt:   ") + name : std::string();
}

void line(const std::string &s) {
    std::fprintf(stderr, "%s\n", s.c_str());
}

}  // namespace

std::optional<std::int32_t> parse_int32(const std::string &text) {
    const char *b = text.data();
    const char *e = b + text.size();
    if (b != e && *b == '+' && e - b > 1 && b[1] != '-') ++b;
    std::int32_t v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || p != e || b == e) return std::nullopt;
    return v;
}

std::optional<float> parse_float(const std::string &text) {
    const char *b = text.data();
    const char *e = b + text.size();
    if (b != e && *b == '+' && e - b > 1 && b[1] != '-') ++b;
    float v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || p != e || b == e) return std::nullopt;
    return v;
}

std::string format_strength(float value) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string s = ec == std::errc() ? std::string(buf, p) : std::to_string(value);
    if (s.find('.') == std::string::npos && s.find_first_of("0123456789") != std::string::npos)
        s += ".0";
    return s;
}

std::int32_t output_format_code(const std::string &word, std::int32_t input_format) {
    return output_format_from_word(word, input_format);
}

std::string default_output_path(const std::string &input, std::int32_t input_format,
                                std::int32_t output_format) {
    std::string path = input;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    const std::string parent =
        slash == std::string::npos ? "." : (slash == 0 ? std::string() : path.substr(0, slash));
    std::string stem = slash == std::string::npos ? path : path.substr(slash + 1);
    const bool dng = input_format == INPUT_FORMAT_DNG;
    if (!dng) {
        const std::size_t dot = stem.rfind('.');
        if (dot != std::string::npos && dot > 0) stem.resize(dot);
    }
    const char *suffix = output_format_suffix(output_format, input_format);
    return parent + "/" + stem + suffix;
}

int execute(const std::vector<std::string> &args) {
    const std::optional<std::string> input = option_value(args, "--input");
    if (!input) {
        line("ERROR: --input <path> required");
        return 1;
    }
    const std::int32_t in_fmt = detect_format(input->c_str());

    const std::optional<std::string> output_opt = option_value(args, "--output");
    std::int32_t frames = -1, window = 15, mode = 0;
    float strength = 1.5f;
    if (auto v = option_value(args, "--frames")) frames = parse_int32(*v).value_or(-1);
    if (auto v = option_value(args, "--window")) window = parse_int32(*v).value_or(15);
    if (auto v = option_value(args, "--strength")) strength = parse_float(*v).value_or(1.5f);
    if (auto v = option_value(args, "--temporal-mode")) mode = parse_int32(*v).value_or(0);
    const std::int32_t out_fmt =
        output_format_code(option_value(args, "--output-format").value_or(""), in_fmt);
    const std::string output =
        output_opt ? *output_opt : default_output_path(*input, in_fmt, out_fmt);

    line("=== Calmgrain Headless Mode ===");
    line("  Input:    " + *input);
    line("  Output:   " + output);
    line("  Frames:   " + (frames < 1 ? std::string("all") : std::to_string(frames)));
    line("  Window:   " + std::to_string(window));
    line("  Strength: " + format_strength(strength));
    line("  TF Mode:  " + std::to_string(mode) + " (" + (mode == 2 ? "VST+Bilateral" : "NLM") +
         ")");
    line(std::string("  InFmt:    ") + input_name(in_fmt));
    if (std::string o = output_line(out_fmt, in_fmt); !o.empty()) line(o);
    line(std::string("  GPU:      ") + (metal_tf_available() ? "Metal" : "CPU fallback"));
    line("-------------------------------");

    char camera[256] = {};
    std::uint32_t iso = 0;
    if (probe_camera_metadata(input->c_str(), camera, sizeof camera, &iso) == 0) {
        line(std::string("  Camera:   ") + (camera[0] ? camera : "unknown"));
        line("  ISO:      " + (iso >= 1 ? std::to_string(iso) : std::string("unknown")));
    } else {
        iso = 0;
    }
    const std::optional<std::string> profile = AppResources::path("S1M2_hotpixels", "bin");

    DenoiseCConfig cfg{};
    cfg.window_size = window;
    cfg.strength = strength;
    cfg.auto_dark_frame = 1;
    cfg.detected_iso = static_cast<std::int32_t>(iso);
    cfg.use_cnn_postfilter = 1;
    cfg.start_frame = 0;
    cfg.end_frame = frames;
    cfg.temporal_filter_mode = mode;
    cfg.output_format = out_fmt;
    cfg.collect_training_data = has_flag(args, "--contribute-data") ? 1 : 0;

    const bool use_profile = profile && iso >= 1;
    if (use_profile)
        line("  HotPixel: profile + auto-detect (ISO " + std::to_string(iso) + ")");
    else
        line("  HotPixel: auto-detect from input");

    if (has_flag(args, "--sweep-techniques")) {
        line("Running technique sweep...");
        const std::int32_t centre = cfg.start_frame > 0 ? cfg.start_frame : 30;
        const std::int32_t n = technique_sweep(input->c_str(), centre, &cfg);
        if (n > 0) {
            line("Technique sweep complete: " + std::to_string(n) + " techniques tested");
            line("Output: " + technique_sweep_output_dir());
            return 0;
        }
        line("Technique sweep FAILED with code " + std::to_string(n));
        return 1;
    }

    if (use_profile) cfg.hotpixel_profile_path = profile->c_str();
    const auto t0 = std::chrono::steady_clock::now();
    const DenoiseResult rc = denoise_file(input->c_str(), output.c_str(), &cfg, nullptr, nullptr);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    line("");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", elapsed);
    if (rc == DENOISE_OK) {
        line(std::string("DONE in ") + buf + "s → " + output);
        return 0;
    }
    line("FAILED with code " + std::to_string(rc) + " after " + buf + "s");
    return rc;
}

void run(int argc, char **argv) {
    std::vector<std::string> args(argv, argv + argc);
    const int status = execute(args);
    std::fflush(stderr);
    std::exit(status);
}

}  // namespace HeadlessRunner
