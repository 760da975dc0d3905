// The denoise-quality harness: our temporal filters and Debian ffmpeg's
// denoisers on the same synthetic Bayer clips with known clean frames, one
// table of PSNR, ghosting near moving edges and speed. With --speed-json it
// first prints the rows of a benchmark run (cg_bench --benchmark_out).
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "accel/accel_bridge.h"
#include "core/denoise/bridge.h"
#include "core/formats/io/child_process.h"
#include "core/formats/io/tool_paths.h"
#include "tests/fixtures/scene_run.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;
using Frames = std::vector<std::vector<std::uint16_t>>;

namespace {

struct Row {
    std::string scene, method;
    double psnr_in = 0, psnr_out = 0, ghost = NAN, fps = 0;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Frames run_ours(const SceneClip &clip, int mode, double *secs) {
    Frames out;
    DenoiseCConfig cfg{};
    cfg.temporal_filter_mode = mode;
    // The run's own lines are diagnostics; the table is what matters here.
    std::fflush(stderr);
    const int saved = dup(2);
    FILE *null = std::fopen("/dev/null", "w");
    dup2(fileno(null), 2);
    const auto t0 = std::chrono::steady_clock::now();
    denoise_scene(clip, cfg, &out);
    *secs = seconds_since(t0);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(null);
    return out;
}

// One of ffmpeg's denoisers on each colour plane of the mosaic, treated as a
// 16-bit grey clip.
Frames run_ffmpeg(const SceneClip &clip, const std::string &filter, double *secs) {
    const int w = clip.width(), h = clip.height(), pw = w / 2, ph = h / 2;
    const std::size_t plane = std::size_t(pw) * ph;
    Frames out(clip.frames(), std::vector<std::uint16_t>(std::size_t(w) * h));
    TempDir dir;
    *secs = 0;
    for (int p = 0; p < 4; ++p) {
        const int oy = p >> 1, ox = p & 1;
        std::vector<std::uint8_t> in(plane * 2 * clip.frames());
        for (int f = 0; f < clip.frames(); ++f)
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x) {
                    const std::uint16_t v = clip.noisy[f][std::size_t(2 * y + oy) * w + 2 * x + ox];
                    const std::size_t i = (std::size_t(f) * plane + std::size_t(y) * pw + x) * 2;
                    in[i] = static_cast<std::uint8_t>(v);
                    in[i + 1] = static_cast<std::uint8_t>(v >> 8);
                }
        const std::string src = dir.file("in.raw"), dst = dir.file("out.raw");
        write_file(src, in);
        const std::string size = std::to_string(pw) + "x" + std::to_string(ph);
        const auto t0 = std::chrono::steady_clock::now();
        ChildResult r = run_child({tool_path_ffmpeg(),
                                   "-v",
                                   "error",
                                   "-y",
                                   "-f",
                                   "rawvideo",
                                   "-pix_fmt",
                                   "gray16le",
                                   "-s",
                                   size,
                                   "-r",
                                   "24",
                                   "-i",
                                   src,
                                   "-vf",
                                   filter,
                                   "-f",
                                   "rawvideo",
                                   "-pix_fmt",
                                   "gray16le",
                                   dst},
                                  600000);
        *secs += seconds_since(t0);
        const std::vector<std::uint8_t> got = read_file(dst);
        if (r.exit_status != 0 || got.size() != in.size()) return {};
        for (int f = 0; f < clip.frames(); ++f)
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x) {
                    const std::size_t i = (std::size_t(f) * plane + std::size_t(y) * pw + x) * 2;
                    out[f][std::size_t(2 * y + oy) * w + 2 * x + ox] =
                        static_cast<std::uint16_t>(got[i] | (got[i + 1] << 8));
                }
    }
    return out;
}

Row measure(const std::string &scene, const std::string &method, const SceneClip &clip,
            const Frames &out, double secs) {
    Row r{scene, method};
    if (out.size() != clip.noisy.size()) {
        r.psnr_out = NAN;
        return r;
    }
    double ge = 0, gn = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        r.psnr_in += psnr16(clip.noisy[i], clip.clean[i]) / out.size();
        r.psnr_out += psnr16(out[i], clip.clean[i]) / out.size();
        if (clip.params.motion == Motion::MovingObject) {
            const auto edge = clip.object_edge_mask(static_cast<int>(i), 3.0f);
            ge += mse16(out[i], clip.clean[i], &edge);
            gn += mse16(clip.noisy[i], clip.clean[i], &edge);
        }
    }
    if (gn > 0) r.ghost = ge / gn;
    r.fps = secs > 0 ? out.size() / secs : 0;
    return r;
}

void print_speed(const std::string &json_path) {
    std::ifstream f(json_path);
    if (!f) return;
    nlohmann::json j;
    try {
        f >> j;
    } catch (const std::exception &) {
        return;
    }
    std::printf("%-58s %12s %26s %10s\n", "benchmark", "time/iter", "throughput", "peak RSS");
    for (const auto &b : j["benchmarks"]) {
        if (b.value("run_type", "") == "aggregate" && b.value("aggregate_name", "") != "median")
            continue;
        const double ms =
            b.value("real_time", 0.0) / (b.value("time_unit", "ns") == "ms" ? 1.0 : 1e6);
        std::string thr;
        char buf[64];
        // Whatever rate the benchmark reports ("MP/s", "frames/s", ...).
        for (auto it = b.begin(); it != b.end(); ++it) {
            const std::string key = it.key();
            if (key.size() > 2 && key.compare(key.size() - 2, 2, "/s") == 0 && it->is_number()) {
                std::snprintf(buf, sizeof buf, "%.1f %s", it->get<double>(), key.c_str());
                thr = buf;
                break;
            }
        }
        if (b.value("error_occurred", false)) thr = "failed: " + b.value("error_message", "");
        std::string rss = "";
        if (b.contains("peak_MB")) {
            std::snprintf(buf, sizeof buf, "%.0f MB", b["peak_MB"].get<double>());
            rss = buf;
        }
        std::printf("%-58s %10.1fms %26s %10s\n", b.value("name", "").c_str(), ms, thr.c_str(),
                    rss.c_str());
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--speed-json") == 0) print_speed(argv[i + 1]);
    accel_install_bridge();

    struct Level {
        const char *name;
        float read_sigma, shot_gain;
    } levels[] = {{"low", 400.0f, 4.0f}, {"high", 1200.0f, 16.0f}};
    struct SceneKind {
        const char *name;
        Motion motion;
    } kinds[] = {{"still", Motion::Still}, {"pan", Motion::Pan}, {"object", Motion::MovingObject}};

    std::printf("%-14s %-26s %9s %9s %8s %9s %9s\n", "scene", "method", "PSNR in", "PSNR out",
                "gain", "ghost", "frames/s");
    for (const Level &lv : levels) {
        for (const SceneKind &k : kinds) {
            SceneParams p;
            p.width = 512;
            p.height = 384;
            p.frames = 16;
            p.motion = k.motion;
            p.read_sigma = lv.read_sigma;
            p.shot_gain = lv.shot_gain;
            const SceneClip clip = make_scene(p);
            const std::string scene = std::string(k.name) + "/" + lv.name;
            const float sigma = clip.sigma_at(20000.0f);
            std::vector<Row> rows;
            double secs = 0;
            Frames out = run_ours(clip, 0, &secs);
            rows.push_back(measure(scene, "calmgrain NLM", clip, out, secs));
            out = run_ours(clip, 2, &secs);
            rows.push_back(measure(scene, "calmgrain VST+bilateral", clip, out, secs));
            char bm3d[64];
            // bm3d takes its strength in 8-bit units whatever the depth.
            std::snprintf(bm3d, sizeof bm3d, "bm3d=sigma=%.1f", sigma / 256.0f);
            for (const std::string &filter :
                 {std::string("hqdn3d"), std::string("hqdn3d=8:8:12:12"), std::string("nlmeans"),
                  std::string("atadenoise"), std::string(bm3d)}) {
                out = run_ffmpeg(clip, filter, &secs);
                rows.push_back(measure(scene, "ffmpeg " + filter, clip, out, secs));
            }
            for (const Row &r : rows) {
                char ghost[16] = "-";
                if (!std::isnan(r.ghost)) std::snprintf(ghost, sizeof ghost, "%.2f", r.ghost);
                std::printf("%-14s %-26s %9.3f %9.3f %8.3f %9s %9.2f\n", r.scene.c_str(),
                            r.method.c_str(), r.psnr_in, r.psnr_out, r.psnr_out - r.psnr_in, ghost,
                            r.fps);
            }
            std::fflush(stdout);
        }
    }
    std::printf(
        "\nghost: mean squared error within 3 px of the moving object's edge, as a "
        "multiple of the noisy clip's\n");
    return 0;
}
