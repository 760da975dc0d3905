#include "app/engine/HeadlessRunner.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>

#include "app/engine/AppResources.h"
#include "app/engine/DenoiseEngine.h"
#include "app/engine/HeadlessConsole.h"
#include "app/engine/Remux.h"
#include "core/denoise/bridge.h"
#include "core/denoise/denoise.h"
#include "core/formats/format_catalogue.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/ffprobe.h"
#include "core/formats/io/log_sink.h"
#include "core/formats/io/staged_file.h"
#include "core/formats/quicktime/mov_classify.h"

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

// The banner's name of the input: its format, or what it is when no reader
// takes it (a movie of a delivery codec), never a format it is not.
std::string input_name(std::int32_t fmt, const std::string &path) {
    if (const InputFormatRecord *r = input_format_record(fmt)) return r->label;
    if (const char *codec = quicktime_non_raw_codec_name(quicktime_video_codec(path.c_str())))
        return std::string(codec) + " movie (not RAW video)";
    return "not recognised";
}

// The whole "  OutFmt: ..." line, or empty when none applies.
std::string output_line(OutputFormat out, std::int32_t in) {
    const char *name = output_format_label(out, in);
    return name ? std::string("  OutFmt:   ") + name : std::string();
}

constexpr const char *kUsage =
    "calmgrain --headless --input <clip> [--output <path>] [--frames N] [--window N]\n"
    "          [--strength X] [--temporal-mode N] [--output-format word]\n"
    "          [--contribute-data] [--sweep-techniques] [--verbose]\n"
    "The folder that holds --output must exist: missing folders are not made.\n"
    "Progress goes to standard error: one line rewritten in place on a terminal,\n"
    "a plain line now and then otherwise. --verbose adds the run's diagnostics.\n";

// The folder an output path lies in ("." for a bare name); a trailing "/" of
// a folder output (a CinemaDNG or EXR sequence) does not count.
std::string output_parent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The first SIGINT or SIGTERM asks the core to stop after the frame in hand, so
// the movie is finished and playable; a second one ends the process at once,
// removing the unfinished output's temporary, and says so where the progress
// line was.
volatile std::sig_atomic_t g_stop_signal = 0;
std::atomic<const HeadlessConsole *> g_stop_console{nullptr};

constexpr char kSecondSigint[] =
    "\nSTOPPED by SIGINT a second time: ended at once, without finishing the output\n";
constexpr char kSecondSigterm[] =
    "\nSTOPPED by SIGTERM a second time: ended at once, without finishing the output\n";

extern "C" void on_stop_signal(int sig) {
    if (g_stop_signal) {
        staged_outputs_discard_now();
        if (const HeadlessConsole *console = g_stop_console.load())
            console->finishFromSignal(sig == SIGINT ? kSecondSigint : kSecondSigterm);
        _exit(128 + sig);
    }
    g_stop_signal = sig;
}

// The core's progress callback: the console's progress line, and the stop a
// signal asked for.
int on_progress(int frame, int total, void *console) {
    static_cast<HeadlessConsole *>(console)->progress(frame, total);
    return g_stop_signal ? 1 : 0;
}

// Signal dispositions for the length of a run, restored when it ends.
class StopSignals {
  public:
    explicit StopSignals(const HeadlessConsole &console) {
        g_stop_signal = 0;
        g_stop_console.store(&console);
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
        // Past a file-size limit the write fails and the writer finishes a
        // shorter file instead of the process being killed mid-write; a
        // reader of standard error that goes away costs the messages only.
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGXFSZ, &ign, &old_xfsz_);
        sigaction(SIGPIPE, &ign, &old_pipe_);
    }
    ~StopSignals() {
        g_stop_console.store(nullptr);
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
        sigaction(SIGXFSZ, &old_xfsz_, nullptr);
        sigaction(SIGPIPE, &old_pipe_, nullptr);
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

  private:
    struct sigaction old_int_ {
    }, old_term_{}, old_xfsz_{}, old_pipe_{};
};

// The clip's camera and ISO from ffprobe, started at once and awaited where
// the ISO is first needed: by the run, when it picks the hot-pixel profile
// after opening the clip and reading its first window (which need no ISO), or
// by the sweep. Its banner lines are printed when it is first awaited, and
// after the run at the latest.
class CameraProbe {
  public:
    CameraProbe(const std::string &input, bool have_profile, HeadlessConsole &console)
        : have_profile_(have_profile), console_(console) {
        auto probe = [input] {
            Found f;
            f.ok = probe_camera_metadata(input.c_str(), f.camera, sizeof f.camera, &f.iso) == 0;
            if (!f.ok) f.iso = 0;
            return f;
        };
        // Without a thread of its own (none can start under a tight
        // address-space limit) it runs when first awaited.
        try {
            probe_ = std::async(std::launch::async, probe);
        } catch (const std::system_error &) {
            probe_ = std::async(std::launch::deferred, probe);
        }
    }
    CameraProbe(const CameraProbe &) = delete;
    CameraProbe &operator=(const CameraProbe &) = delete;

    std::uint32_t iso() {
        std::call_once(once_, [this] { finish(); });
        return iso_;
    }
    static std::int32_t await(void *self) {
        return static_cast<std::int32_t>(static_cast<CameraProbe *>(self)->iso());
    }

  private:
    struct Found {
        bool ok = false;
        char camera[256] = {};
        std::uint32_t iso = 0;
    };
    void finish() {
        const Found f = probe_.get();
        iso_ = f.iso;
        std::string text;
        if (f.ok) {
            text += std::string("  Camera:   ") + (f.camera[0] ? f.camera : "unknown") + "\n";
            text += "  ISO:      " + (f.iso >= 1 ? std::to_string(f.iso) : std::string("unknown")) +
                    "\n";
        }
        if (have_profile_ && f.iso >= 1)
            text += "  HotPixel: profile + auto-detect (ISO " + std::to_string(f.iso) + ")\n";
        else
            text += "  HotPixel: auto-detect from input\n";
        // One write, so the lines stay together beside the run's own.
        console_.print(text);
    }

    bool have_profile_;
    HeadlessConsole &console_;
    std::future<Found> probe_;
    std::once_flag once_;
    std::uint32_t iso_ = 0;
};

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

OutputFormat output_format_code(const std::string &word, std::int32_t input_format) {
    return output_format_from_word(word, input_format);
}

std::string default_output_path(const std::string &input, std::int32_t input_format,
                                OutputFormat output_format) {
    const std::string parent = output_parent(input);
    // A long input name leaves room for the suffix, so the run is not refused
    // for a name it made itself.
    return (parent == "/" ? std::string() : parent) + "/" +
           name_within_limit(input_clip_stem(input, input_format),
                             output_default_suffix(output_format, input_format, "_headless"));
}

int execute(const std::vector<std::string> &args, const Services &services) {
    if (has_flag(args, "--help") || has_flag(args, "-h")) {
        std::fputs(kUsage, stdout);
        std::fflush(stdout);
        return 0;
    }
    // The core's diagnostics only on request; its warnings and errors always.
    HeadlessConsole console(stderr, HeadlessConsole::isTerminal(stderr),
                            has_flag(args, "--verbose"));
    ScopedLogSink routed(console);
    // The program's own lines (banner, result) through the console too, so
    // they never land inside the progress line.
    const auto line = [&console](const std::string &s) { console.print(s + "\n"); };
    const std::optional<std::string> input = option_value(args, "--input");
    if (!input) {
        line("ERROR: --input <path> required");
        return 1;
    }
    const std::int32_t in_fmt = detect_format(input->c_str());

    const std::optional<std::string> output_opt = option_value(args, "--output");
    std::int32_t frames = -1, window = DENOISE_DEFAULT_WINDOW, mode = 0;
    float strength = DENOISE_DEFAULT_STRENGTH;
    if (auto v = option_value(args, "--frames")) frames = parse_int32(*v).value_or(-1);
    if (auto v = option_value(args, "--window"))
        window = parse_int32(*v).value_or(DENOISE_DEFAULT_WINDOW);
    if (auto v = option_value(args, "--strength")) {
        const std::optional<float> f = parse_float(*v);
        if (!f || !std::isfinite(*f)) {
            line("ERROR: --strength '" + *v + "' is not a finite number");
            return 1;
        }
        strength = *f;
    }
    if (auto v = option_value(args, "--temporal-mode")) mode = parse_int32(*v).value_or(0);
    const std::optional<std::string> word = option_value(args, "--output-format");
    if (word && !output_format_word_known(*word)) {
        line("ERROR: unknown --output-format '" + *word + "'; use " + output_format_words());
        return 1;
    }
    const OutputFormat out_fmt = output_format_code(word.value_or(""), in_fmt);
    // The core replaces a window below 1 and a strength not above 0 with its
    // defaults; the banner shows what the run uses.
    if (window <= 0) window = DENOISE_DEFAULT_WINDOW;
    if (!(strength > 0)) strength = DENOISE_DEFAULT_STRENGTH;
    const std::string output =
        output_opt ? *output_opt : default_output_path(*input, in_fmt, out_fmt);
    // As with other command-line media tools, a mistyped folder is reported
    // rather than made: nothing is created anywhere the user did not name.
    if (output_opt && !has_flag(args, "--sweep-techniques")) {
        const std::string parent = output_parent(output);
        struct stat st {};
        const bool found = ::stat(parent.c_str(), &st) == 0;
        if (!found || !S_ISDIR(st.st_mode)) {
            line(found ? "ERROR: --output: '" + parent + "' is not a folder"
                 : errno == ENOENT || errno == ENOTDIR
                     ? "ERROR: --output: the folder '" + parent +
                           "' does not exist; create it first"
                     : "ERROR: --output: the folder '" + parent +
                           "' cannot be examined: " + std::strerror(errno));
            return DENOISE_ERR_OUTPUT;
        }
        std::string name = output;
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        name.erase(0, name.rfind('/') + 1);
        if (name.size() > NAME_MAX) {
            line("ERROR: --output: the name is " + std::to_string(name.size()) +
                 " bytes long; a file name can be at most " + std::to_string(NAME_MAX));
            return DENOISE_ERR_OUTPUT;
        }
    }

    const std::optional<std::string> profile = AppResources::path("S1M2_hotpixels", "bin");
    CameraProbe camera(*input, profile.has_value(), console);

    line("=== Calmgrain Headless Mode ===");
    line("  Input:    " + *input);
    line("  Output:   " + output);
    line("  Frames:   " + (frames < 1 ? std::string("all") : std::to_string(frames)));
    line("  Window:   " + std::to_string(window));
    line("  Strength: " + format_strength(strength));
    line("  TF Mode:  " + std::to_string(mode) + " (" + (mode == 2 ? "VST+Bilateral" : "NLM") +
         ")");
    line("  InFmt:    " + input_name(in_fmt, *input));
    if (std::string o = output_line(out_fmt, in_fmt); !o.empty()) line(o);
    // The device the temporal filter runs on, by its own name; without it the
    // core's plain CPU filters run.
    line("  Compute:  " + (metal_tf_available() && services.computeDeviceName
                               ? services.computeDeviceName()
                               : std::string("CPU fallback")));
    line("-------------------------------");

    DenoiseCConfig cfg{};
    cfg.window_size = window;
    cfg.strength = strength;
    cfg.auto_dark_frame = 1;
    cfg.await_iso = CameraProbe::await;
    cfg.await_iso_user = &camera;
    cfg.use_cnn_postfilter = DenoiseEngine::cnnPostfilterByDefault ? 1 : 0;
    cfg.start_frame = 0;
    cfg.end_frame = frames;
    // The option takes the run's own numbers; any but 2 runs NLM.
    cfg.temporal_filter_mode = static_cast<TemporalFilterMode>(mode);
    cfg.output_format = out_fmt;
    cfg.collect_training_data = has_flag(args, "--contribute-data") ? 1 : 0;
    DenoiseRunReport report;

    if (has_flag(args, "--sweep-techniques")) {
        cfg.detected_iso = static_cast<std::int32_t>(camera.iso());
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

    if (profile) cfg.hotpixel_profile_path = profile->c_str();
    const auto t0 = std::chrono::steady_clock::now();
    DenoiseResult rc;
    int stop_signal = 0;
    RemuxOutcome remuxed = RemuxOutcome::NothingToCarry;
    std::string remux_failure;
    // The run's lines go to the console; its failure comes back in its own words.
    RunError failure;
    cfg.logger = run_logger_to(console);
    cfg.error = &failure;
    {
        StopSignals stop(console);
        rc = denoise_file_reported(input->c_str(), output.c_str(), &cfg, on_progress, &console,
                                   &report);
        // The progress line gives way before anything else is said.
        console.finish();
        const bool stopped_before = g_stop_signal != 0;
        camera.iso();  // a run that failed early never asked
        // The clip's sound and timecode go with it, as in the window
        // application, also with the shorter movie of a run that stopped
        // early; under the same signals, so a stop ends it with the movie
        // as the core wrote it.
        const std::string written = rc == DENOISE_OK ? output : report.output_path;
        std::error_code fileError;
        if (!written.empty() && std::filesystem::is_regular_file(written, fileError) &&
            DenoiseEngine::carriesSourceTracks(out_fmt, in_fmt)) {
            RemuxOptions remux;
            remux.stop = [stopped_before] { return !stopped_before && g_stop_signal != 0; };
            remux.failure = &remux_failure;
            remuxed = remuxAudioAndTimecode(QString::fromStdString(written),
                                            QString::fromStdString(*input), cfg.start_frame, remux);
        }
        stop_signal = g_stop_signal;
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    line("");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", elapsed);
    // Where the output went: the path asked for, or (a sequence that found a
    // folder of other files there, a run that stopped) a name beside it.
    const std::string kept = report.output_path.empty() ? output : report.output_path;
    // A movie whose sound could not follow it is not what was asked for.
    const std::string without_sound =
        "; the movie is in " + kept + ", without the source's sound and timecode";
    if (rc == DENOISE_OK && remuxed == RemuxOutcome::Stopped) {
        line(std::string("STOPPED by ") + (stop_signal == SIGINT ? "SIGINT" : "SIGTERM") +
             " after " + buf + "s while copying the source's sound and timecode" + without_sound);
        return 128 + stop_signal;
    }
    if (rc == DENOISE_OK && remuxed == RemuxOutcome::WriteFailed) {
        line("FAILED with code " + std::to_string(DENOISE_ERR_WRITE) + " after " + buf +
             "s: the source's sound and timecode could not be written (" + remux_failure + ")" +
             without_sound);
        return DENOISE_ERR_WRITE;
    }
    if (rc == DENOISE_OK && !denoise_replaced_frames_text(report).empty()) {
        line(std::string("DONE in ") + buf + "s → " + kept + "; " +
             denoise_replaced_frames_text(report));
        return kStatusFramesReplaced;
    }
    if (rc == DENOISE_OK) {
        line(std::string("DONE in ") + buf + "s → " + kept);
        return 0;
    }
    const std::string frames_done = report.output_path.empty()
                                        ? std::string("; no frame was written")
                                        : "; the frames done are in " + report.output_path;
    if (stop_signal && rc == DENOISE_CANCELLED) {
        line(std::string("STOPPED by ") + (stop_signal == SIGINT ? "SIGINT" : "SIGTERM") +
             " after " + buf + "s" + frames_done);
        return 128 + stop_signal;
    }
    char reason[64];
    // The message's own full stop would stand before the semicolon.
    std::string message =
        failure.text.empty() ? denoise_result_message(rc, reason, sizeof reason) : failure.text;
    if (!message.empty() && message.back() == '.') message.pop_back();
    line("FAILED with code " + std::to_string(rc) + " after " + buf + "s: " + message +
         frames_done);
    return rc;
}

void run(int argc, char **argv, const Services &services) {
    // A closed standard error costs the messages, never the run.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    const int status = execute(args, services);
    if (services.beforeExit) services.beforeExit();
    std::fflush(stderr);
    std::exit(status);
}

}  // namespace HeadlessRunner
