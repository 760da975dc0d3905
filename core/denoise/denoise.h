// The processing core's run interface: the configuration record, result
// codes and entry functions that the application layer calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/formats/format_catalogue.h"
#include "core/formats/io/log_sink.h"

// The temporal filter a run uses: the one numbering of it in the program. The
// settings window stores its own numbers; they are converted where they are
// read and written. A value other than these two runs the non-local-means
// filter.
enum class TemporalFilterMode : std::int32_t {
    Nlm = 0,
    VstBilateral = 2,
};

struct DenoiseCConfig {
    std::int32_t window_size;
    float strength;
    float noise_sigma;
    float spatial_strength;
    std::int32_t use_ml;
    const char *dark_frame_path;
    std::int32_t auto_dark_frame;
    const char *hotpixel_profile_path;
    std::int32_t detected_iso;
    std::int32_t use_cnn_postfilter;
    std::int32_t protect_subjects;
    std::int32_t invert_mask;
    float motion_avg;
    std::int32_t start_frame;
    std::int32_t end_frame;
    TemporalFilterMode temporal_filter_mode;
    OutputFormat output_format;
    std::int32_t collect_training_data;
    // When set, the run asks here for the clip's ISO (0: unknown) where it
    // first needs it, the hot-pixel profile, in place of detected_iso: the
    // caller can then probe the clip while the run opens it and reads the
    // first window. Without a profile it is asked once the set-up is done,
    // before the first frame is filtered. Called from a thread of the run.
    std::int32_t (*await_iso)(void *user);
    void *await_iso_user;
    // Where the run's lines go, from every thread of the run; unset (a null
    // callback): the process-wide sink.
    RunLogger logger;
    // When set, filled with the run's result and the reason of its first
    // failure when it fails (see RunError); the caller shows its text as
    // given.
    RunError *error;
};

// What a run tells beside its result code. Frames of the range that could not
// be read or decoded are replaced in the output by the frame before them (the
// next good one at the start), so the output keeps the clip's frame count and
// timing; their numbers in the clip, from 0, are listed here.
struct DenoiseRunReport {
    std::vector<std::int32_t> replaced_frames;
    // Frames of the range that a numbered sequence of frame files lacks (a
    // file deleted, or a folder in its place): replaced in the same way, and
    // not listed in replaced_frames.
    std::vector<SequenceGap> sequence_gaps;
    // Frames of the range that the clip lists after its last one but its file
    // does not hold (a recording cut short): missing_count of them from
    // missing_from on. The output ends before them.
    std::int32_t missing_from = 0;
    std::int32_t missing_count = 0;
    // Where the output is once the run has ended: the output path asked for
    // after a success, else the name a shorter output is kept under beside it
    // (core/formats/io/staged_file.h); empty when nothing was kept.
    std::string output_path;
};

// "3 frames (5, 6, 9, counted from 0) could not be read and were replaced by
// neighbouring frames", "the numbered sequence lacks f_0004.dng (frame 3,
// counted from 0): it was replaced by a neighbouring frame" and "frames 7 to 9
// (3) are missing: the file ends before them, though the clip lists them"
// style text for a result line, joined by "; "; empty when the run gave every
// frame of its range.
std::string denoise_replaced_frames_text(const DenoiseRunReport &report);

// What a run uses when the config leaves strength or window unset (zero,
// negative or not a number): the one place these defaults are written.
inline constexpr float DENOISE_DEFAULT_STRENGTH = 1.5f;
inline constexpr std::int32_t DENOISE_DEFAULT_WINDOW = 15;
inline float denoise_strength(const DenoiseCConfig &cfg) {
    return cfg.strength > 0 ? cfg.strength : DENOISE_DEFAULT_STRENGTH;
}
inline std::int32_t denoise_window(const DenoiseCConfig &cfg) {
    return cfg.window_size > 0 ? cfg.window_size : DENOISE_DEFAULT_WINDOW;
}

// The results of a run, and of the preview, motion probe, dark-frame estimate
// and technique sweep, which share them.
using DenoiseResult = std::int32_t;
enum : DenoiseResult {
    DENOISE_OK = 0,
    DENOISE_ERR_INPUT = -1,   // the input cannot be opened or read
    DENOISE_ERR_OUTPUT = -2,  // the output cannot be created
    DENOISE_ERR_ALLOC = -3,
    DENOISE_ERR_WRITE = -4,  // a frame could not be encoded or written
    DENOISE_CANCELLED = -5,
};

// The codes of DenoiseCConfig::output_format (OUTPUT_FORMAT_*).
using DenoiseOutputFormat = OutputFormat;

// Called before each frame with (frame within the range, frames in the range);
// a non-zero result cancels the run. Once more at the end with the frames
// written, whatever ended the run; that result is not asked.
using DenoiseProgressCallback = int (*)(int frame, int total, void *user);
// Called after each measured pair; a non-zero result stops the probe.
using MotionProbeProgressCallback = int (*)(int pair, int pairs, void *ctx, float mean_flow);

DenoiseResult denoise_file(const char *input_path, const char *output_path,
                           const DenoiseCConfig *cfg, DenoiseProgressCallback progress, void *user);
// denoise_file that also fills report (when not null).
DenoiseResult denoise_file_reported(const char *input_path, const char *output_path,
                                    const DenoiseCConfig *cfg, DenoiseProgressCallback progress,
                                    void *user, DenoiseRunReport *report);
std::int32_t denoise_preview_frame(const char *input_path, std::int32_t frame_index,
                                   const DenoiseCConfig *cfg, const char *output_mov_path);
std::int32_t probe_motion(const char *input_path, float *median_out, float *max_out,
                          MotionProbeProgressCallback progress, void *ctx);
std::int32_t technique_sweep(const char *input_path, std::int32_t centre_frame,
                             const DenoiseCConfig *cfg);

// The folder the technique sweep writes its dumps into (per user, made on
// first use), ending in "/".
std::string technique_sweep_output_dir();

// The user-facing text of a result; "unknown result" for a code not above.
const char *denoise_message(DenoiseResult code);
// denoise_message, with the number written into buf for a code it does not know.
const char *denoise_result_message(DenoiseResult code, char *buf, std::size_t buf_size);
