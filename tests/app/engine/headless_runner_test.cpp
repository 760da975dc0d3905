#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/engine/HeadlessRunner.h"
#include "core/formats/format_catalogue.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/child_process.h"
#include "tests/fixtures/ari_builder.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/mxf_builder.h"
#include "tests/fixtures/qt_builder.h"
#include "tests/fixtures/sample_clip.h"
#include "tests/fixtures/temp_dir.h"

#include <cstdlib>

using namespace testkit;

namespace {

struct Ran {
    int status;
    std::string err;
};

// Runs the real program; its banner and result lines go to standard error.
Ran calmgrain(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(CG_BINARY_DIR) + "/calmgrain");
    ChildResult r = run_child(args, 60000, 1 << 20, /*merge_stderr=*/true);
    return {r.exit_status, r.output};
}

std::vector<std::string> lines(const std::string &s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t nl = s.find('\n', pos);
        if (nl == std::string::npos) nl = s.size();
        out.push_back(s.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

bool has_line(const std::string &out, const std::string &line) {
    for (const auto &l : lines(out))
        if (l == line) return true;
    return false;
}

// Runs the real program on a pseudo-terminal, as from an interactive shell:
// standard input, output and error are the terminal. Returns every byte it
// wrote there; the terminal passes them as written ("\n" is not made "\r\n").
// watch, when given, sees the program and what it wrote so far after each read.
Ran calmgrain_on_terminal(std::vector<std::string> args,
                          const std::function<void(pid_t, const std::string &)> &watch = {}) {
    args.insert(args.begin(), std::string(CG_BINARY_DIR) + "/calmgrain");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1, slave = -1;
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 100;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return {-1, "openpty failed"};
    termios tio{};
    ::tcgetattr(slave, &tio);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(slave, TCSANOW, &tio);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(master);
        if (::login_tty(slave) != 0) ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(slave);
    std::string out;
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the program has closed the terminal
        out.append(buf, static_cast<std::size_t>(n));
        if (watch) watch(pid, out);
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// What a terminal shows of the bytes: "\r" goes back to the start of the row,
// "\n" starts the next one and every other byte overwrites the one under the
// cursor. Rows without their trailing blanks.
std::vector<std::string> screen(const std::string &bytes) {
    std::vector<std::string> rows(1);
    std::size_t col = 0;
    for (char c : bytes) {
        if (c == '\n') {
            rows.emplace_back();
            col = 0;
        } else if (c == '\r') {
            col = 0;
        } else {
            std::string &row = rows.back();
            if (col < row.size())
                row[col] = c;
            else
                row.push_back(c);
            ++col;
        }
    }
    for (std::string &row : rows) row.erase(row.find_last_not_of(' ') + 1);
    return rows;
}

std::string make_clip(const TempDir &dir, int frames, const std::string &size = "128x64") {
    const std::string clip = dir.file("clip.mov");
    EXPECT_TRUE(make_sample_clip(clip, frames, size, 60000));
    return clip;
}

}  // namespace

TEST(HeadlessRunner, NumbersParseWholeOrNotAtAll) {
    using namespace HeadlessRunner;
    EXPECT_EQ(parse_int32("12"), 12);
    EXPECT_EQ(parse_int32("-3"), -3);
    EXPECT_EQ(parse_int32("+7"), 7);
    for (const char *bad : {"", "x", "1.5", " 4", "4 ", "2147483648", "+-1", "12abc"})
        EXPECT_FALSE(parse_int32(bad).has_value()) << bad;
    EXPECT_EQ(parse_float("2"), 2.0f);
    EXPECT_EQ(parse_float("0.75"), 0.75f);
    EXPECT_FALSE(parse_float("1,5").has_value());
    EXPECT_FALSE(parse_float(" 1").has_value());
    EXPECT_EQ(format_strength(1.5f), "1.5");
    EXPECT_EQ(format_strength(2.0f), "2.0");
    EXPECT_EQ(format_strength(0.1f), "0.1");
    EXPECT_EQ(format_strength(1.2345678f), "1.2345678");
}

TEST(HeadlessRunner, OutputFormatWordsAndDefaultPaths) {
    using namespace HeadlessRunner;
    struct Case {
        const char *word;
        InputFormat in;
        int code;
    } codes[] = {{"mov", 0, 1},  {"PRORES", 0, 1}, {"dng", 0, 2},  {"CinemaDNG", 0, 2},
                 {"braw", 0, 3}, {"exr", 0, 4},    {"cfhd", 0, 5}, {"CineForm", 0, 5},
                 {"tiff", 0, 0}, {"", 0, 0},       {"", 2, 3},     {"tiff", 2, 3},
                 {"mov", 2, 1}};
    for (const Case &c : codes)
        EXPECT_EQ(output_format_code(c.word, c.in), OutputFormat{c.code}) << c.word;

    struct PathCase {
        const char *input;
        InputFormat in;
        int code;
        const char *expected;
    } paths[] = {
        {"/D/clip.braw", INPUT_FORMAT_BRAW, 3, "/D/clip_headless.braw"},
        {"/D/clip.mov", INPUT_FORMAT_PRORES_RAW_MOV, 0, "/D/clip_headless.mov"},
        {"/D/shot", INPUT_FORMAT_DNG, 0, "/D/shot_denoised"},
        {"/D/shot", INPUT_FORMAT_DNG, 2, "/D/shot_denoised"},
        {"/D/shot", INPUT_FORMAT_DNG, 1, "/D/shot_headless.mov"},
        {"/D/clip.mov", INPUT_FORMAT_PRORES_RAW_MOV, 4, "/D/clip_denoised_exr"},
        {"/D/clip.mov", INPUT_FORMAT_PRORES_RAW_MOV, 5, "/D/clip_headless.mov"},
        {"/D/clip.v2.mov", INPUT_FORMAT_PRORES_RAW_MOV, 0, "/D/clip.v2_headless.mov"},
        {"/D/a.ari", INPUT_FORMAT_ARRIRAW, 0, "/D/a_headless.mov"},
    };
    for (const PathCase &p : paths)
        EXPECT_EQ(default_output_path(p.input, p.in, OutputFormat{p.code}), p.expected) << p.input;
    // A long input name is shortened to leave room for the suffix.
    EXPECT_EQ(default_output_path("/D/" + std::string(250, 'x') + ".mov", 0, OUTPUT_FORMAT_AUTO),
              "/D/" + std::string(255 - 13, 'x') + "_headless.mov");
}

TEST(HeadlessRunner, RealProgramBannerAndStatuses) {
    TempDir dir;
    const std::string braw = dir.file("clip.braw");
    write_file(braw, std::vector<std::uint8_t>(64, 0));

    // --input missing, or last.
    for (auto args : {std::vector<std::string>{"--headless"},
                      std::vector<std::string>{"--headless", "--input"}}) {
        Ran r = calmgrain(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "ERROR: --input <path> required\n");
    }

    // A clip that cannot be opened: the core's -1 becomes status 255; the banner
    // shows every default.
    Ran r = calmgrain({"--headless", "--input", braw, "--frames", "ten", "--strength", "2"});
    EXPECT_EQ(r.status, 255);
    const std::vector<std::string> expected = {
        "=== Calmgrain Headless Mode ===",
        "  Input:    " + braw,
        "  Output:   " + dir.file("clip_headless.braw"),
        "  Frames:   all",
        "  Window:   15",
        "  Strength: 2.0",
        "  TF Mode:  0 (NLM)",
        "  InFmt:    BRAW",
        "  OutFmt:   BRAW",
    };
    std::vector<std::string> got = lines(r.err);
    ASSERT_GE(got.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]);
    EXPECT_TRUE(has_line(r.err, "-------------------------------"));
    EXPECT_TRUE(has_line(r.err, "  HotPixel: auto-detect from input"));
    EXPECT_NE(r.err.find("FAILED with code -1 after "), std::string::npos);
    // The result line says why, as the run itself said it, and that nothing
    // was written.
    const std::size_t why = r.err.find("s: cannot open input '" + braw + "': ");
    EXPECT_NE(why, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; no frame was written\n", why), std::string::npos) << r.err;

    // Options anywhere, first occurrence counts; words in any case.
    r = calmgrain({"--window", "7", "--headless", "--input", braw, "--window", "9",
                   "--output-format", "CFHD", "--temporal-mode", "2", "--frames", "12", "--output",
                   dir.file("o.mov")});
    EXPECT_TRUE(has_line(r.err, "  Window:   7"));
    EXPECT_TRUE(has_line(r.err, "  Frames:   12"));
    EXPECT_TRUE(has_line(r.err, "  TF Mode:  2 (VST+Bilateral)"));
    EXPECT_TRUE(has_line(r.err, "  OutFmt:   CineForm (CFHD)"));
    EXPECT_TRUE(has_line(r.err, "  Output:   " + dir.file("o.mov")));

    // The sweep never runs the job; its failure is status 1.
    r = calmgrain({"--headless", "--input", braw, "--sweep-techniques", "--frames", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_line(r.err, "Running technique sweep..."));
    EXPECT_EQ(r.err.find("FAILED with code -1 after"), std::string::npos);
}

// An input no reader takes is named for what it is, not taken for a format.
TEST(HeadlessRunner, BannerNamesAnInputItDoesNotRecognise) {
    TempDir dir;
    MovieSpec h264;
    h264.codec = "avc1";
    h264.samples = {std::vector<std::uint8_t>(64, 1)};
    const std::string movie = dir.file("phone.mov");
    write_file(movie, build_movie(h264));
    const std::string text = dir.file("notes.txt");
    write_file(text, std::vector<std::uint8_t>(32, 'x'));
    const struct {
        std::string input;
        const char *label;
    } cases[] = {
        {movie, "  InFmt:    H.264 movie (not RAW video)"},
        {text, "  InFmt:    not recognised"},
    };
    for (const auto &c : cases) {
        const Ran r = calmgrain({"--headless", "--input", c.input});
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_TRUE(has_line(r.err, c.label)) << r.err;
    }
}

TEST(HeadlessRunner, RealProgramDenoisesAndSweepsASmallClip) {
    TempDir dir;
    const std::string clip = dir.file("clip.mov");
    ASSERT_TRUE(make_sample_clip(clip, 8, "128x64", 60000));

    Ran r = calmgrain({"--headless", "--input", clip, "--window", "5", "--frames", "6"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "  InFmt:    ProRes RAW MOV"));
    EXPECT_NE(r.err.find("\n  Compute:  CPU compute device ("), std::string::npos) << r.err;
    EXPECT_TRUE(has_line(r.err, "  Camera:   unknown"));
    EXPECT_TRUE(has_line(r.err, "  ISO:      unknown"));
    EXPECT_NE(r.err.find("DONE in "), std::string::npos);
    EXPECT_NE(r.err.find("s → " + dir.file("clip_headless.mov")), std::string::npos);
    // Into a pipe: progress as plain lines, the last one just before the
    // result; none of the core's diagnostics, on standard error or output.
    std::vector<std::string> got = lines(r.err);
    ASSERT_GE(got.size(), 3u) << r.err;
    EXPECT_EQ(got[got.size() - 3].rfind("Frame 6/6 (100%), ", 0), 0u) << r.err;
    EXPECT_NE(got[got.size() - 3].find(" fps"), std::string::npos) << r.err;
    EXPECT_EQ(got[got.size() - 2], "");
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    for (const char *diagnostic : {"DIAG:", "denoise_core:", "PIPELINE TIMING", "mov_writer:"})
        EXPECT_EQ(r.err.find(diagnostic), std::string::npos) << diagnostic << "\n" << r.err;

    // --verbose adds them: the settings line, the timing summary and the
    // writer's line on standard output.
    r = calmgrain({"--headless", "--input", clip, "--window", "5", "--frames", "6", "--verbose"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "===== PIPELINE TIMING SUMMARY (6 frames) =====")) << r.err;
    EXPECT_NE(r.err.find("\nmov_writer: wrote 6 frames, mdat="), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nFrame 6/6 (100%), "), std::string::npos) << r.err;
    // The post-filter's weights lose after the temporal filter: not asked for.
    EXPECT_NE(r.err.find(", cnn=0, "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("postfilter ACTIVE"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("CNN post-filter:"), std::string::npos) << r.err;
    FrameSource src;
    ASSERT_EQ(frame_source_open(&src, dir.file("clip_headless.mov").c_str()), 0);
    EXPECT_EQ(src.frame_count, 6u);
    frame_source_close(&src);

    // The sweep's dumps go to the user's own cache folder.
    setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
    r = calmgrain({"--headless", "--input", clip, "--sweep-techniques"});
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "Technique sweep complete: 12 techniques tested"));
    EXPECT_TRUE(has_line(r.err, "Output: " + dir.path() + "/calmgrain/technique_sweep/"));

    // A process allowed one processor (a container's share, taskset) says
    // so, and its thread pool has nothing to complain of on the console;
    // nor has the ProRes 4444 encoder of an RGB source's run.
    const std::string rgb = dir.file("rgb.mov");
    ASSERT_EQ(
        run_child({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                   "testsrc2=s=128x64:d=0.25:r=24", "-c:v", "cfhd", "-pix_fmt", "yuv422p10le", rgb},
                  60000)
            .exit_status,
        0);
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const Ran pinned = calmgrain({"--headless", "--input", clip, "--frames", "4"});
    const Ran pinned_rgb = calmgrain({"--headless", "--input", rgb});
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    for (const Ran &p : {pinned, pinned_rgb}) {
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_TRUE(has_line(p.err, "  Compute:  CPU compute device (1 thread)")) << p.err;
        for (const char *foreign : {"TBB Warning", "[prores_ks @"})
            EXPECT_EQ(p.err.find(foreign), std::string::npos) << p.err;
    }
}

TEST(HeadlessRunner, HelpBadOptionsAndTheValuesTheRunUses) {
    TempDir dir;
    const std::string braw = dir.file("clip.braw");
    write_file(braw, std::vector<std::uint8_t>(64, 0));

    ChildResult help =
        run_child({std::string(CG_BINARY_DIR) + "/calmgrain", "--headless", "--help"}, 60000);
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.output.rfind("calmgrain --headless --input <clip> [--output <path>]", 0), 0u)
        << help.output;
    // The README shows the same command line, its block indented by four.
    std::ifstream readme(std::string(CG_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << readme.rdbuf();
    const std::string doc = text.str();
    std::size_t at = doc.find("\n    calmgrain --headless --input ");
    ASSERT_NE(at, std::string::npos);
    std::string block;
    for (++at; doc.compare(at, 4, "    ") == 0;) {
        const std::size_t end = doc.find('\n', at);
        block += doc.substr(at + 4, end + 1 - (at + 4));
        at = end + 1;
    }
    EXPECT_EQ(help.output.substr(0, block.size()), block);

    // Refused before anything is opened or written.
    struct Bad {
        const char *option, *value, *message;
    } bad[] = {
        {"--output-format", "tiff", "ERROR: unknown --output-format 'tiff'"},
        {"--strength", "nan", "ERROR: --strength 'nan' is not a finite number"},
        {"--strength", "inf", "ERROR: --strength 'inf' is not a finite number"},
        {"--strength", "strong", "ERROR: --strength 'strong' is not a finite number"},
    };
    for (const Bad &b : bad) {
        Ran r = calmgrain({"--headless", "--input", braw, b.option, b.value});
        EXPECT_EQ(r.status, 1) << b.value;
        EXPECT_EQ(r.err.rfind(b.message, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("=== Calmgrain"), std::string::npos) << r.err;
    }

    // An --output whose folder is missing, or whose name is longer than a
    // file name can be, is refused before anything is opened; no folder is made.
    EXPECT_NE(help.output.find("The folder that holds --output must exist"), std::string::npos);
    write_file(dir.file("plain"), {1});
    const struct {
        std::string output, message;
    } folders[] = {
        {dir.file("missing/deeper/o.mov"), "ERROR: --output: the folder '" +
                                               dir.file("missing/deeper") +
                                               "' does not exist; create it first\n"},
        {dir.file("missing/frames_dng/"), "ERROR: --output: the folder '" + dir.file("missing") +
                                              "' does not exist; create it first\n"},
        {dir.file("plain/o.mov"), "ERROR: --output: '" + dir.file("plain") + "' is not a folder\n"},
        {dir.file(std::string(252, 'n') + ".mov"),
         "ERROR: --output: the name is 256 bytes long; a file name can be at most 255\n"},
    };
    for (const auto &f : folders) {
        Ran r = calmgrain({"--headless", "--input", braw, "--output", f.output});
        EXPECT_EQ(r.status, 254) << f.output;
        EXPECT_EQ(r.err, f.message);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));

    // Values the core replaces are shown as it uses them.
    Ran r = calmgrain({"--headless", "--input", braw, "--window", "0", "--strength", "-2"});
    EXPECT_TRUE(has_line(r.err, "  Window:   15")) << r.err;
    EXPECT_TRUE(has_line(r.err, "  Strength: 1.5")) << r.err;
}

namespace {

// Starts the real program and reads its output until `marker` appears.
bool start_until(ChildProcess &p, const std::vector<std::string> &args, const std::string &marker,
                 std::string *out) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), std::string(CG_BINARY_DIR) + "/calmgrain");
    if (!p.start(argv, false, /*merge_stderr=*/true)) return false;
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (out->find(marker) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until) return false;
        const std::size_t n = p.read(buf, sizeof buf, 1000);
        if (n == 0 && !p.timed_out()) return false;  // the output ended
        out->append(buf, n);
    }
    return true;
}

void read_rest(ChildProcess &p, std::string *out) {
    char buf[4096];
    for (int idle = 0; idle < 120;) {
        const std::size_t n = p.read(buf, sizeof buf, 1000);
        if (n == 0 && !p.timed_out()) return;
        idle = n == 0 ? idle + 1 : 0;
        out->append(buf, n);
    }
}

}  // namespace

// The first SIGINT/SIGTERM stops the run after the frame in hand and finishes a
// playable movie under its own "_incomplete" name, leaving an earlier output
// as it was; a second one ends the program at once and leaves nothing.
TEST(HeadlessRunner, StopSignalsFinishTheMovie) {
    TempDir dir;
    const std::string clip = dir.file("clip.mov");
    const int frames = 150;
    ASSERT_TRUE(make_sample_clip(clip, frames, "256x128", 120000));

    struct Case {
        int sig;
        int times;
        int status;
    } cases[] = {{SIGTERM, 1, 143}, {SIGINT, 1, 130}, {SIGINT, 2, 130}};
    for (const Case &c : cases) {
        const std::string name = "out" + std::to_string(c.sig) + "_" + std::to_string(c.times);
        const std::string out = dir.file(name + ".mov"), kept = dir.file(name + "_incomplete.mov");
        write_file(out, {1, 2, 3});
        ChildProcess p;
        std::string text;
        ASSERT_TRUE(start_until(
            p, {"--headless", "--input", clip, "--window", "5", "--output", out, "--verbose"},
            "frames into initial window", &text))
            << text;
        for (int i = 0; i < c.times; ++i) ::kill(p.pid(), c.sig);
        read_rest(p, &text);
        EXPECT_EQ(p.wait(120000), c.status) << text;
        EXPECT_EQ(text.find("DONE in "), std::string::npos) << text;
        EXPECT_EQ(read_file(out), (std::vector<std::uint8_t>{1, 2, 3}));
        if (c.times == 1) {
            // Finished: the movie index is written and the frames done read
            // back. A stop before the first frame leaves no movie at all.
            struct stat st;
            const bool wrote = ::stat(kept.c_str(), &st) == 0;
            EXPECT_NE(text.find(std::string("STOPPED by ") +
                                (c.sig == SIGINT ? "SIGINT" : "SIGTERM") + " after "),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find(wrote ? "; the frames done are in " + kept + "\n"
                                      : std::string("; no frame was written\n")),
                      std::string::npos)
                << text;
            if (wrote) {
                FrameSource src;
                ASSERT_EQ(frame_source_open(&src, kept.c_str()), 0) << text;
                EXPECT_LT(src.frame_count, static_cast<std::uint32_t>(frames));
                frame_source_close(&src);
            }
        }
    }
    // The second signal's run left no temporary: the folder holds the clip,
    // the earlier outputs and the shorter movies of the first-signal runs.
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// Frames that cannot be read are replaced by neighbouring frames: the output
// keeps every frame, the result line names the replaced ones and the status
// is not a plain success.
TEST(HeadlessRunner, ReplacedFramesAreCountedAndNamed) {
    TempDir dir;
    const std::string shot = dir.file("shot");
    ASSERT_EQ(::mkdir(shot.c_str(), 0755), 0);
    for (int i = 0; i < 6; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f_%04d.dng", i + 1);
        // Frame 2 has another size; frame 4 is cut short.
        std::vector<std::uint8_t> bytes =
            make_dng(i == 2 ? dng_fixture(32, 16, 12, 9)
                            : dng_fixture(64, 32, 12, static_cast<std::uint32_t>(i)));
        if (i == 4) bytes.resize(bytes.size() - 200);
        write_file(shot + name, bytes);
    }
    Ran r = calmgrain({"--headless", "--input", shot, "--window", "3"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("s → " + dir.file("shot_denoised") +
                         "; 2 frames (2, 4, counted from 0) could not be read and were replaced "
                         "by neighbouring frames\n"),
              std::string::npos)
        << r.err;
    FrameSource src;
    ASSERT_EQ(frame_source_open(&src, dir.file("shot_denoised").c_str()), 0);
    EXPECT_EQ(src.frame_count, 6u);
    frame_source_close(&src);
}

// A clip whose file ends before the frames it lists is not a plain success:
// the output holds the frames there are, and status 3 and the result line
// say which are missing.
TEST(HeadlessRunner, FramesMissingAtTheEndAreCountedAndNamed) {
    TempDir dir;
    MxfSpec spec;
    for (std::uint32_t i = 0; i < 6; ++i)
        spec.frames.push_back(ari_file(AriSpec{}, ari_test_samples(64, 32, 12, i)));
    spec.container_duration = 10;
    const std::string clip = dir.file("clip.mxf");
    write_file(clip, build_mxf(spec));
    Ran r = calmgrain({"--headless", "--input", clip, "--window", "3"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("s → " + dir.file("clip_headless.mov") +
                         "; frames 6 to 9 (4) are missing: the file ends before them, though the "
                         "clip lists them\n"),
              std::string::npos)
        << r.err;
}

// A run that fails says its code and why in its result line, in the words of
// the step that failed (the source that would not open, the sink that could
// not create its output), and that nothing was written.
TEST(HeadlessRunner, AFailedRunSaysItsCodeAndTheFailuresOwnReason) {
    TempDir dir;
    const std::string clip = dir.file("clip.mov");
    ASSERT_TRUE(make_sample_clip(clip, 4, "128x64", 60000));
    // A recording cut short before its index was written.
    std::vector<std::uint8_t> bytes = read_file(clip);
    ASSERT_GT(bytes.size(), 2000u);
    bytes.resize(2000);
    const std::string cut = dir.file("cut.mov");
    write_file(cut, bytes);
    // A folder no one may create files in, whoever runs the test; the
    // reason is what the system says to anyone who tries.
    const std::string locked = "/sys";
    const int fd = ::open((locked + "/probe.mov").c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) ::close(fd);
    ASSERT_LT(fd, 0) << "a file could be made in " << locked;
    const std::string refused = std::strerror(errno);
    const std::string gone = dir.file("gone.mov");
    const struct {
        const char *name;
        std::vector<std::string> args;
        int code;
        std::string reason;
    } cases[] = {
        {"missing file",
         {"--input", gone},
         -1,
         "cannot open input '" + gone + "': No such file or directory"},
        {"truncated clip",
         {"--input", cut},
         -1,
         "cannot open input '" + cut + "': the file is cut short: it ends inside its 'mdat' atom"},
        {"unwritable output folder",
         {"--input", clip, "--output", locked + "/out.mov"},
         -2,
         "cannot open output '" + locked + "/out.mov': " + refused},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--headless"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Ran r = calmgrain(args);
        EXPECT_EQ(r.status, c.code & 0xff) << c.name << "\n" << r.err;
        const std::vector<std::string> got = lines(r.err);
        ASSERT_FALSE(got.empty()) << c.name;
        const std::string &result = got.back();
        const std::string head = "FAILED with code " + std::to_string(c.code) + " after ";
        EXPECT_EQ(result.rfind(head, 0), 0u) << c.name << "\n" << r.err;
        const std::size_t why = result.find("s: ", head.size());
        ASSERT_NE(why, std::string::npos) << c.name << "\n" << result;
        EXPECT_EQ(result.compare(why + 3, c.reason.size(), c.reason), 0) << c.name << "\n"
                                                                         << result;
        EXPECT_TRUE(result.ends_with("; no frame was written")) << c.name << "\n" << result;
        // The core said it once, as its error, before the result line.
        EXPECT_NE(r.err.find("denoise_file: " + c.reason), std::string::npos) << c.name << "\n"
                                                                              << r.err;
    }
}

// Inputs that never end are refused at once, before anything reads them: a
// named pipe no one writes to, and a link to an endless device.
TEST(HeadlessRunner, NamedPipesAndDevicesAreRefusedAtOnce) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("pipe.mov").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", dir.file("zero.mov").c_str()), 0);
    const struct {
        const char *name;
        const char *kind;
    } cases[] = {{"pipe.mov", "a named pipe (FIFO)"}, {"zero.mov", "a device"}};
    for (const auto &c : cases) {
        // A run that waited on its input would be killed, with status -1.
        Ran r = calmgrain({"--headless", "--input", dir.file(c.name)});
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("cannot open input '" + dir.file(c.name) + "': it is " + c.kind +
                             ", not a file this program reads"),
                  std::string::npos)
            << r.err;
    }
}

// A reader of the messages that goes away (a pipe into "head") costs the
// messages, not the run: it finishes and its output is whole.
TEST(HeadlessRunner, AClosedMessagePipeDoesNotEndTheRun) {
    TempDir dir;
    const std::string clip = dir.file("clip.mov"), out = dir.file("out.mov");
    ASSERT_TRUE(make_sample_clip(clip, 6, "128x64", 60000));
    const ChildResult r =
        run_child({"/bin/bash", "-c",
                   "\"$0\" --headless --input \"$1\" --window 3 --output \"$2\" 2>&1 | head -c 1 "
                   ">/dev/null; echo \"status ${PIPESTATUS[0]}\"",
                   std::string(CG_BINARY_DIR) + "/calmgrain", clip, out},
                  120000);
    EXPECT_EQ(r.output, "status 0\n");
    FrameSource src;
    ASSERT_EQ(frame_source_open(&src, out.c_str()), 0);
    EXPECT_EQ(src.frame_count, 6u);
    frame_source_close(&src);
}

// Two runs writing one output at once each write their own temporary and
// rename it into place: both succeed and the movie left is whole.
TEST(HeadlessRunner, TwoRunsOnOneOutputLeaveAWholeMovie) {
    TempDir dir;
    const std::string clip = dir.file("clip.mov"), out = dir.file("out.mov");
    ASSERT_TRUE(make_sample_clip(clip, 12, "128x64", 60000));
    ChildProcess runs[2];
    for (ChildProcess &p : runs)
        ASSERT_TRUE(p.start({std::string(CG_BINARY_DIR) + "/calmgrain", "--headless", "--input",
                             clip, "--window", "5", "--output", out},
                            false, true));
    for (ChildProcess &p : runs) {
        std::string text;
        read_rest(p, &text);
        EXPECT_EQ(p.wait(120000), 0) << text;
    }
    FrameSource src;
    ASSERT_EQ(frame_source_open(&src, out.c_str()), 0);
    EXPECT_EQ(src.frame_count, 12u);
    std::vector<std::uint16_t> f(std::size_t(src.width) * src.height);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(frame_source_read(&src, f.data()), 0) << i;
    frame_source_close(&src);
    int entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2);  // clip.mov and out.mov, no temporary
}

// On a terminal the progress is one line, rewritten in place and blanked out
// before the result line, so the screen ends as a run without progress
// would; with --verbose each diagnostic takes a row of its own and the
// progress line is drawn again under it.
TEST(HeadlessRunner, OnATerminalProgressIsOneLineRewrittenInPlace) {
    TempDir dir;
    const std::string clip = make_clip(dir, 30);

    Ran r = calmgrain_on_terminal({"--headless", "--input", clip, "--window", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t first = r.err.find("\rFrame 0/30 (0%)");
    ASSERT_NE(first, std::string::npos) << r.err;
    // From the first drawing to the result: one row, ended blank.
    const std::size_t end = r.err.find('\n', first);
    EXPECT_EQ(r.err.compare(end, 9, "\nDONE in "), 0) << r.err;
    const std::size_t blank = r.err.rfind('\r', end - 2);
    EXPECT_EQ(r.err[end - 1], '\r');
    EXPECT_EQ(r.err.find_first_not_of(' ', blank + 1), end - 1) << r.err;
    const std::vector<std::string> rows = screen(r.err);
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[rows.size() - 4], "  HotPixel: auto-detect from input");
    EXPECT_EQ(rows[rows.size() - 3], "");
    EXPECT_EQ(rows[rows.size() - 2].rfind("DONE in ", 0), 0u) << r.err;
    for (const std::string &row : rows) EXPECT_EQ(row.find("Frame "), std::string::npos) << row;

    r = calmgrain_on_terminal({"--headless", "--input", clip, "--window", "5", "--verbose"});
    ASSERT_EQ(r.status, 0) << r.err;
    int diagnostics = 0;
    for (const std::string &row : screen(r.err)) {
        const std::size_t core = row.find("denoise_core: frame ");
        const std::size_t writer = row.find("mov_writer: wrote 30 frames");
        if (core == std::string::npos && writer == std::string::npos) continue;
        ++diagnostics;
        EXPECT_TRUE(core == 0 || writer == 0) << row;
        EXPECT_EQ(row.find("fps"), std::string::npos) << row;
    }
    EXPECT_GT(diagnostics, 10) << r.err;
    EXPECT_EQ(screen(r.err).back(), "");
}

namespace {

// Whether a SIGINT sent to the process waits to be taken (its shared pending
// set, or its main thread's, from /proc).
bool sigint_pending(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            if (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) return true;
    return false;
}

}  // namespace

// A second stop signal ends the program at once; on a terminal the progress
// line gives way to the message that says so, as it does for the first.
TEST(HeadlessRunner, ASecondStopSignalBlanksTheProgressLine) {
    TempDir dir;
    const std::string clip = make_clip(dir, 150, "512x256");
    bool sent = false;
    const Ran r = calmgrain_on_terminal(
        {"--headless", "--input", clip, "--window", "5", "--output", dir.file("out.mov")},
        [&sent](pid_t pid, const std::string &out) {
            // Once the line shows frames done.
            const std::size_t first = out.find("\rFrame 0/150");
            if (sent || first == std::string::npos ||
                out.find("\rFrame ", first + 1) == std::string::npos)
                return;
            sent = true;
            // The second once the first has been taken: two pending signals
            // would be one.
            ::kill(pid, SIGINT);
            for (int i = 0; i < 10000 && sigint_pending(pid); ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            ::kill(pid, SIGINT);
        });
    ASSERT_TRUE(sent) << r.err;
    EXPECT_EQ(r.status, 130) << r.err;
    const std::vector<std::string> rows = screen(r.err);
    for (const std::string &row : rows) EXPECT_EQ(row.find("Frame "), std::string::npos) << row;
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[rows.size() - 3], "");
    EXPECT_EQ(rows[rows.size() - 2],
              "STOPPED by SIGINT a second time: ended at once, without finishing the output")
        << r.err;
    EXPECT_EQ(rows.back(), "");
}

// A folder clip's run: an output that is one of its frames is refused with
// the reason in the result line and the frame kept; a numbered sequence with
// a frame missing is status 3, the missing file named; a folder output named
// with a trailing "/" that holds files is kept beside it, not inside.
TEST(HeadlessRunner, FolderClipsKeepTheirFramesAndTheirNumbering) {
    TempDir dir;
    const std::string roll = dir.file("roll"), camB = dir.file("camB");
    ASSERT_EQ(::mkdir(roll.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(camB.c_str(), 0755), 0);
    for (std::uint32_t i = 1; i <= 6; ++i)
        if (i != 4)
            write_dng(roll + "/A001_000" + std::to_string(i) + ".dng", dng_fixture(64, 32, 12, i));
    write_file(camB + "/B001_0001.dng", {1, 2, 3});
    const std::vector<std::uint8_t> frame_2 = read_file(roll + "/A001_0002.dng");

    Ran r = calmgrain({"--headless", "--input", roll, "--output", roll + "/A001_0002.dng",
                       "--output-format", "mov"});
    EXPECT_EQ(r.status, 254) << r.err;
    EXPECT_NE(r.err.find("s: cannot write the output '" + roll +
                         "/A001_0002.dng': it is a frame of the input clip's folder; choose "
                         "another output; no frame was written\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(roll + "/A001_0002.dng"), frame_2);

    r = calmgrain({"--headless", "--input", roll, "--window", "3", "--output", camB + "/"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("s → " + dir.file("camB_2") +
                         "; the numbered sequence lacks A001_0004.dng (frame 3, counted from 0): "
                         "it was replaced by a neighbouring frame\n"),
              std::string::npos)
        << r.err;
    std::vector<std::string> kept;
    for (const auto &e : std::filesystem::directory_iterator(camB))
        kept.push_back(e.path().filename().string());
    EXPECT_EQ(kept, std::vector<std::string>{"B001_0001.dng"});
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("camB_2/A001_0004.dng")));
}

// Under an address-space limit a run ends with a result line that names the
// limit, or finishes: it never hangs at start nor dies of an abort.
TEST(HeadlessRunner, AnAddressSpaceLimitIsSaidNotHungOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature)
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit leaves";
#endif
#endif
    TempDir dir;
    const std::string clip = dir.file("clip.mov");
    ASSERT_TRUE(make_sample_clip(clip, 6, "128x64", 60000));
    for (const char *kb : {"1000000", "1200000", "1400000", "1600000", "2000000"}) {
        SCOPED_TRACE(kb);
        const ChildResult r =
            run_child({"/bin/bash", "-c", std::string("ulimit -v ") + kb + "; exec \"$0\" \"$@\"",
                       std::string(CG_BINARY_DIR) + "/calmgrain", "--headless", "--input", clip,
                       "--window", "3", "--output", dir.file(std::string("out") + kb + ".mov")},
                      120000, 1 << 20, true);
        ASSERT_FALSE(r.timed_out) << r.output;
        if (r.exit_status == 0) {
            EXPECT_NE(r.output.find("DONE in "), std::string::npos) << r.output;
            continue;
        }
        EXPECT_EQ(r.exit_status, 253) << r.output;
        EXPECT_NE(r.output.find("FAILED with code -3 after "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("address-space limit (ulimit -v)"), std::string::npos) << r.output;
    }
}
