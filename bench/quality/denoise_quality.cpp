// The denoise-quality harness: our temporal filters and Debian ffmpeg's
// denoisers on the same synthetic Bayer clips with known clean frames, one
// table of PSNR, ghosting near moving edges and speed. Each peer runs a small
// grid of strengths, as a careful user would tune it, and is reported at its
// best setting for the scene, timed alone, beside our frames/s ratio. With
// --speed-json (once per file) it first prints the rows of benchmark runs
// (cg_bench, cg_app_bench --benchmark_out) in one table; --ours-only leaves
// the peers out.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "accel/accel_bridge.h"
#include "accel/postfilter/mps_postfilter.h"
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
    std::string scene, method, setting;
    double psnr_in = 0, psnr_out = 0, ghost = NAN, fps = 0;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One of our configurations, as a user would pick it.
struct Ours {
    std::string name;
    std::function<void(DenoiseCConfig *)> set;
    // For a post-filter row: the row of the same temporal filter alone, whose
    // PSNR the "+CNN" column measures the post-filter against.
    int base = -1;
    bool first_postfilter_off = false;  // runs the second post-filter in its place
    // Runs on the scene's first kShortFrames frames only: the ML denoiser costs
    // seconds per frame on the CPU, so it and the default filter beside it see
    // a shorter clip.
    bool short_clip = false;
};

constexpr int kShortFrames = 6;

bool off() { return false; }

std::vector<Ours> our_methods() {
    std::vector<Ours> m = {
        {"calmgrain NLM", [](DenoiseCConfig *) {}},
        {"calmgrain VST+bilateral", [](DenoiseCConfig *c) { c->temporal_filter_mode = 2; }},
    };
    // The networks, when their weights or models are among the resources.
    if (mps_postfilter_available()) {
        m.push_back(
            {"calmgrain NLM+CNN", [](DenoiseCConfig *c) { c->use_cnn_postfilter = 1; }, 0});
        m.push_back({"calmgrain VST+CNN",
                     [](DenoiseCConfig *c) {
                         c->temporal_filter_mode = 2;
                         c->use_cnn_postfilter = 1;
                     },
                     1});
    }
    if (postfilter_available())
        m.push_back({"calmgrain NLM+post-filter 2",
                     [](DenoiseCConfig *c) { c->use_cnn_postfilter = 1; }, 0, true});
    if (ml_denoise_available()) {
        m.push_back({"calmgrain NLM, 6 frames", [](DenoiseCConfig *) {}, -1, false, true});
        m.push_back({"calmgrain ML, 6 frames", [](DenoiseCConfig *c) { c->use_ml = 1; }, -1,
                     false, true});
    }
    return m;
}

Frames run_ours(const SceneClip &clip, const Ours &m, double *secs) {
    Frames out;
    DenoiseCConfig cfg{};
    m.set(&cfg);
    const PlatformBridge bridge = bridge_current();
    if (m.first_postfilter_off) {
        PlatformBridge b = bridge;
        b.mps_postfilter_available = off;
        bridge_install(b);
    }
    // The run's own lines are diagnostics; the table is what matters here.
    std::fflush(stderr);
    const int saved = dup(2);
    FILE *null = std::fopen("/dev/null", "w");
    dup2(fileno(null), 2);
    const auto t0 = std::chrono::steady_clock::now();
    denoise_scene(clip, cfg, &out);
    *secs = seconds_since(t0);
    bridge_install(bridge);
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
        ChildResult r = run_child({tool_path_ffmpeg(), "-v", "error", "-y", "-f", "rawvideo",
                                   "-pix_fmt", "gray16le", "-s", size, "-r", "24", "-i", src, "-vf",
                                   filter, "-f", "rawvideo", "-pix_fmt", "gray16le", dst},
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
    Row r{scene, method, "default"};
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

// A peer and its grid: a readable setting and the filter string, per scene
// (bm3d's strength follows the scene's noise level).
struct Setting {
    std::string label, filter;
};
struct Peer {
    std::string name;
    std::function<std::vector<Setting>(const SceneClip &)> grid;
};

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::vector<Peer> peers() {
    std::vector<Peer> p;
    p.push_back({"ffmpeg nlmeans", [](const SceneClip &) {
                     std::vector<Setting> g;
                     for (int s : {2, 4, 8, 16}) g.push_back({"s=" + num(s), "nlmeans=s=" + num(s)});
                     return g;
                 }});
    p.push_back({"ffmpeg hqdn3d", [](const SceneClip &) {
                     std::vector<Setting> g;
                     for (int s : {4, 8, 12, 16}) g.push_back({"luma=" + num(s), "hqdn3d=" + num(s)});
                     return g;
                 }});
    p.push_back({"ffmpeg bm3d", [](const SceneClip &clip) {
                     // Its sigma is in sample units of the 16-bit planes; the
                     // filter takes at most 999.9.
                     const double sigma = clip.sigma_at(20000.0f);
                     std::vector<Setting> g;
                     double last = -1;
                     for (double f : {0.125, 0.25, 0.5, 1.0}) {
                         const double s = std::min(std::round(sigma * f), 999.9);
                         if (s == last) continue;
                         last = s;
                         g.push_back({"sigma=" + num(s), "bm3d=sigma=" + num(s)});
                     }
                     return g;
                 }});
    p.push_back({"ffmpeg fftdnoiz", [](const SceneClip &) {
                     std::vector<Setting> g;
                     for (int s : {4, 8, 16, 30})
                         g.push_back({"sigma=" + num(s) + " prev=next=1",
                                      "fftdnoiz=sigma=" + num(s) + ":prev=1:next=1"});
                     return g;
                 }});
    p.push_back({"ffmpeg atadenoise", [](const SceneClip &) {
                     std::vector<Setting> g;
                     for (double a : {0.02, 0.05, 0.1, 0.2})
                         g.push_back({"a=" + num(a) + " b=" + num(2 * a),
                                      "atadenoise=0a=" + num(a) + ":0b=" + num(2 * a)});
                     return g;
                 }});
    return p;
}

// Runs fn(0..n-1) on a few threads at once: the grid's quality runs are
// independent, and only the best setting is timed (alone).
void run_parallel(std::size_t n, const std::function<void(std::size_t)> &fn) {
    std::atomic<std::size_t> next{0};
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < std::min<unsigned>(cores / 2 + 1, static_cast<unsigned>(n)); ++t)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < n;) fn(i);
        });
    for (auto &t : pool) t.join();
}

Row best_of(const std::string &scene, const Peer &peer, const SceneClip &clip) {
    const std::vector<Setting> grid = peer.grid(clip);
    std::vector<Row> rows(grid.size());
    run_parallel(grid.size(), [&](std::size_t i) {
        double secs = 0;
        const Frames out = run_ffmpeg(clip, grid[i].filter, &secs);
        rows[i] = measure(scene, peer.name, clip, out, secs);
        rows[i].setting = grid[i].label;
    });
    std::size_t best = 0;
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (!(rows[i].psnr_out <= rows[best].psnr_out)) best = i;
    Row r = rows[best];
    if (!std::isnan(r.psnr_out)) {
        double secs = 0;
        run_ffmpeg(clip, grid[best].filter, &secs);
        r.fps = secs > 0 ? clip.frames() / secs : 0;
    }
    return r;
}

void print_speed_rows(const std::string &json_path) {
    std::ifstream f(json_path);
    if (!f) return;
    nlohmann::json j;
    try {
        f >> j;
    } catch (const std::exception &) {
        return;
    }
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
}

void print_speed(const std::vector<std::string> &json_paths) {
    if (json_paths.empty()) return;
    std::printf("%-58s %12s %26s %10s\n", "benchmark", "time/iter", "throughput", "peak RSS");
    for (const std::string &path : json_paths) print_speed_rows(path);
    std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
    bool with_peers = true;
    std::vector<std::string> speed;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--speed-json") == 0 && i + 1 < argc) {
            speed.emplace_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--ours-only") == 0) {
            with_peers = false;
        } else {
            // Anything else, --help included, would otherwise start the
            // whole harness, which takes minutes.
            std::fprintf(std::strcmp(argv[i], "--help") == 0 ? stdout : stderr,
                         "usage: %s [--ours-only] [--speed-json FILE]...\n", argv[0]);
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 1;
        }
    }
    print_speed(speed);
    accel_install_bridge();
    if (const MPSPostFilter *pf = MPSPostFilter::shared())
        std::printf("post-filter network: %s\n\n",
                    pf->type() == GraphType::restormer ? "Restormer-Lite"
                    : pf->type() == GraphType::unet    ? "UNet-Lite"
                                                       : "DnCNN");

    struct Level {
        const char *name;
        float read_sigma, shot_gain;
    } levels[] = {{"low", 400.0f, 4.0f}, {"high", 1200.0f, 16.0f}};
    struct SceneKind {
        const char *name;
        Motion motion;
    } kinds[] = {{"still", Motion::Still}, {"pan", Motion::Pan}, {"object", Motion::MovingObject}};

    std::printf("%-12s %-24s %-20s %8s %8s %7s %7s %6s %8s %9s\n", "scene", "method",
                "best setting", "PSNR in", "PSNR out", "gain", "+CNN", "ghost", "frames/s",
                "ours/peer");
    const std::vector<Ours> ours = our_methods();
    const std::vector<Peer> others = with_peers ? peers() : std::vector<Peer>{};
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
            p.frames = kShortFrames;
            const SceneClip short_clip = make_scene(p);
            const std::string scene = std::string(k.name) + "/" + lv.name;
            std::vector<Row> rows;
            for (const Ours &m : ours) {
                const SceneClip &c = m.short_clip ? short_clip : clip;
                double secs = 0;
                const Frames out = run_ours(c, m, &secs);
                rows.push_back(measure(scene, m.name, c, out, secs));
            }
            // The ratio is our default filter's against each peer at its best.
            const double our_fps = rows.front().fps;
            const std::size_t first_peer = rows.size();
            for (const Peer &peer : others) rows.push_back(best_of(scene, peer, clip));
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const Row &r = rows[i];
                char ghost[16] = "-", ratio[16] = "", added[16] = "";
                if (!std::isnan(r.ghost)) std::snprintf(ghost, sizeof ghost, "%.3f", r.ghost);
                // What the post-filter adds over its temporal filter alone.
                if (i < ours.size() && ours[i].base >= 0)
                    std::snprintf(added, sizeof added, "%+.3f",
                                  r.psnr_out - rows[static_cast<std::size_t>(ours[i].base)].psnr_out);
                if (i >= first_peer && r.fps > 0)
                    std::snprintf(ratio, sizeof ratio, "%.2fx", our_fps / r.fps);
                std::printf("%-12s %-24s %-20s %8.3f %8.3f %7.3f %7s %6s %8.2f %9s\n",
                            r.scene.c_str(), r.method.c_str(), r.setting.c_str(), r.psnr_in,
                            r.psnr_out, r.psnr_out - r.psnr_in, added, ghost, r.fps, ratio);
            }
            std::fflush(stdout);
        }
    }
    std::printf(
        "\n+CNN: PSNR the post-filter adds over the same temporal filter alone.\n"
        "ghost: mean squared error within 3 px of the moving object's edge, as a "
        "multiple of the noisy clip's.\npeers: ffmpeg's filter on each colour plane of the "
        "mosaic, best PSNR of its grid, that setting timed alone; ours/peer: frames/s of "
        "calmgrain NLM over the peer's\n6 frames: the scene's first 6 frames only (the ML "
        "denoiser and the default filter beside it); every other row sees 16\n");
    return 0;
}
