// denoise_file end to end through the headless program: frames per second
// and the peak resident memory of the whole process, on synthetic noisy
// ProRes RAW clips, run as users run them (without the post-filter, which
// runs leave off; BM_PostFilter measures its cost per frame).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace {

const std::string kBin = CG_BINARY_DIR;

// Runs a program with its output discarded; wall seconds and peak RSS in MB.
bool run(const std::vector<std::string> &argv, double *secs, double *peak_mb) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid) return false;
    *secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One clip per size, made on first use.
std::string clip(int w, int h, int frames) {
    static std::map<std::string, std::string> made;
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    auto it = made.find(size);
    if (it != made.end()) return it->second;
    mkdir((kBin + "/bench_clips").c_str(), 0755);
    const std::string path =
        kBin + "/bench_clips/noisy_" + size + "_" + std::to_string(frames) + ".mov";
    struct stat st;
    double s, m;
    if (stat(path.c_str(), &st) != 0)
        run({kBin + "/make_sample_clip", path, "--frames", std::to_string(frames), "--size", size},
            &s, &m);
    made[size] = path;
    return path;
}

void BM_DenoiseFile(benchmark::State &state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const int window = static_cast<int>(state.range(2)), mode = static_cast<int>(state.range(3));
    // Enough frames at 4K that a window of 15 is held in full.
    const int frames = w > 2000 ? 16 : 24;
    const std::string in = clip(w, h, frames);
    const std::string out = kBin + "/bench_clips/out.mov";
    const std::string program = kBin + "/calmgrain";
    double secs = 0, peak = 0;
    for (auto _ : state) {
        if (!run({program, "--headless", "--input", in, "--output", out, "--window",
                  std::to_string(window), "--temporal-mode", std::to_string(mode)},
                 &secs, &peak)) {
            state.SkipWithError("the headless run failed");
            return;
        }
        state.SetIterationTime(secs);
    }
    state.counters["frames/s"] = frames / secs;
    state.counters["peak_MB"] = peak;
    state.SetLabel(mode == 2 ? "VST" : "NLM");
}

void args(benchmark::internal::Benchmark *b) {
    for (auto wh : {std::pair{1920, 1080}, std::pair{4096, 2160}})
        for (int win : {9, 15})
            for (int mode : {0, 2}) b->Args({wh.first, wh.second, win, mode});
}

}  // namespace

BENCHMARK(BM_DenoiseFile)
    ->Apply(args)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
