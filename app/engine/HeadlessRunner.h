// Runs one denoise job (or the technique sweep) from the command line, with no
// window and no GUI object: banner, camera and hot-pixel findings, the core's
// own progress lines, then a one-line result and the exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/formats/frame_sink.h"

namespace HeadlessRunner {

// The exit status of a run that finished but replaced frames it could not
// read, or whose clip lists frames past the end of its file.
inline constexpr int kStatusFramesReplaced = 3;

// What the program's entry hands the command line from the layers above the
// engine: the name of the device the temporal filter runs on, asked only when
// the core reports that device present.
struct Services {
    std::function<std::string()> computeDeviceName;
    // Called by run() after the job and before the process ends; it stops
    // whatever the entry started that still works in the background.
    std::function<void()> beforeExit;
};

// Reads the options from args (the whole argument list, program path
// included), runs the job and returns the process's exit status.
int execute(const std::vector<std::string> &args, const Services &services);

// execute() on the process arguments, then ends the process with its status.
[[noreturn]] void run(int argc, char **argv, const Services &services);

// Exposed for tests.
std::optional<std::int32_t> parse_int32(const std::string &text);
std::optional<float> parse_float(const std::string &text);
std::string format_strength(float value);
OutputFormat output_format_code(const std::string &word, std::int32_t input_format);
std::string default_output_path(const std::string &input, std::int32_t input_format,
                                OutputFormat output_format);

}  // namespace HeadlessRunner
