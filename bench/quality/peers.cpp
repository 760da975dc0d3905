#include "bench/quality/peers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/formats/io/child_process.h"
#include "core/formats/io/tool_paths.h"
#include "tests/fixtures/temp_dir.h"

namespace quality {
namespace {

// Raised whenever the grids or the way peers run change: cached results of
// older grids are then run again.
constexpr const char *kGridVersion = "grid-3";

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", v);
    return buf;
}

// One tunable strength of a peer; variant is fixed (nlmeans' patch and search
// sizes). Values stay within the filter's own range [lo, hi].
struct Family {
    std::string peer, variant, option;
    double lo, hi, start;
    std::function<std::string(double)> filter;
    std::string label(double v) const {
        return option + "=" + num(v) + (variant.empty() ? "" : " " + variant);
    }
};

// The lowest and highest noisy sample of the clip.
struct Range {
    double lo = 0, hi = 65535;
};
Range sample_range(const ClipView &clip) {
    std::uint16_t lo = 65535, hi = 0;
    for (const auto &f : *clip.noisy)
        for (std::uint16_t v : f) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    return lo <= hi ? Range{double(lo), double(hi)} : Range{};
}

std::string num_exact(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

std::vector<Family> families(const ClipView &clip) {
    // The noise at mid-grey in 8-bit units, where ffmpeg's strengths are
    // mostly expressed; each grid grows from there until it brackets its best.
    const double s8 = std::max(0.5, clip.sigma_mid / 256.0);
    std::vector<Family> f;
    // nlmeans runs on 8-bit samples in this ffmpeg: fed the 16-bit planes as
    // they are, it would see a dark clip's noise and faint detail in its
    // lowest few steps. It is fed through a curve over the clip's own range
    // (the lowest sample to the highest) and back: a square root, which gives
    // shot noise the same size at every level, or a straight line; each is
    // tuned. Smaller patches than 3 lose: on a photograph's plane at two
    // noise levels p=1 came 1.0-1.3 dB below p=3, whose best search sizes
    // (5, 7, 11) lay within 0.15 dB of each other.
    const Range range = sample_range(clip);
    const double span = std::max(1.0, range.hi - range.lo);
    // The noise at a quarter of the range in the curve's 8-bit steps, the
    // same for both curves (their slopes meet there).
    const double s_curve = std::max(0.5, 255.0 * clip.sigma_mid / span);
    struct Feed {
        int p, r;
        bool root;
    };
    for (const Feed &fd : {Feed{3, 7, true}, Feed{5, 9, true}, Feed{7, 15, true}, Feed{3, 7, false},
                           Feed{5, 9, false}}) {
        const std::string pr = "p=" + std::to_string(fd.p) + ":r=" + std::to_string(fd.r);
        const std::string curve = fd.root ? "sqrt" : "linear";
        const std::string lo = num_exact(range.lo), sp = num_exact(span);
        // lut's 16-bit grey tops out at 65280 (255 steps of 256).
        const std::string to8 = fd.root ? "lut=y='65280*sqrt(max(val-" + lo + "\\,0)/" + sp + ")'"
                                        : "lut=y='65280*max(val-" + lo + "\\,0)/" + sp + "'";
        const std::string back = fd.root ? "lut=y='" + lo + "+" + sp + "*pow(val/65280\\,2)'"
                                         : "lut=y='" + lo + "+" + sp + "*val/65280'";
        f.push_back({"ffmpeg nlmeans", pr + " " + curve, "s", 1.0, 30.0,
                     std::clamp(s_curve, 1.0, 30.0), [pr, to8, back](double v) {
                         return to8 + ",format=gray,nlmeans=s=" + num(v) + ":" + pr +
                                ",format=gray16le," + back;
                     }});
    }
    f.push_back({"ffmpeg hqdn3d", "", "luma", 0.05, 1000.0, s8,
                 [](double v) { return "hqdn3d=" + num(v); }});
    f.push_back({"ffmpeg bm3d", "", "sigma", 0.05, 99999.9, s8,
                 [](double v) { return "bm3d=sigma=" + num(v); }});
    f.push_back({"ffmpeg fftdnoiz", "prev=next=1", "sigma", 0.05, 100.0, std::min(s8, 100.0),
                 [](double v) { return "fftdnoiz=sigma=" + num(v) + ":prev=1:next=1"; }});
    f.push_back({"ffmpeg atadenoise", "b=2a", "a", 0.001, 0.3, 0.02,
                 [](double v) { return "atadenoise=0a=" + num(v) + ":0b=" + num(2 * v); }});
    return f;
}

// The clip's four colour planes written once as 16-bit grey files; each
// filter run reads them and writes its own output files.
class PlaneFiles {
  public:
    explicit PlaneFiles(const ClipView &clip) : clip_(clip) {
        const int pw = clip.w / 2, ph = clip.h / 2;
        const std::size_t plane = std::size_t(pw) * ph;
        for (int p = 0; p < 4; ++p) {
            const int oy = p >> 1, ox = p & 1;
            std::vector<std::uint8_t> in(plane * 2 * clip.frames());
            for (int f = 0; f < clip.frames(); ++f)
                for (int y = 0; y < ph; ++y)
                    for (int x = 0; x < pw; ++x) {
                        const std::uint16_t v =
                            (*clip.noisy)[f][std::size_t(2 * y + oy) * clip.w + 2 * x + ox];
                        const std::size_t i =
                            (std::size_t(f) * plane + std::size_t(y) * pw + x) * 2;
                        in[i] = static_cast<std::uint8_t>(v);
                        in[i + 1] = static_cast<std::uint8_t>(v >> 8);
                    }
            testkit::write_file(input(p), in);
        }
    }

    // The filter on every plane, one after another; empty when a run fails.
    Frames run(const std::string &filter, double *secs) {
        const int w = clip_.w, pw = w / 2, ph = clip_.h / 2;
        const std::size_t plane = std::size_t(pw) * ph;
        Frames out(clip_.frames(), std::vector<std::uint16_t>(std::size_t(w) * clip_.h));
        const std::string tag = std::to_string(next_++);
        *secs = 0;
        for (int p = 0; p < 4; ++p) {
            const int oy = p >> 1, ox = p & 1;
            const std::string dst = dir_.file("out" + tag + "_" + std::to_string(p) + ".raw");
            const std::string size = std::to_string(pw) + "x" + std::to_string(ph);
            const auto t0 = std::chrono::steady_clock::now();
            const ChildResult r = run_child({tool_path_ffmpeg(),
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
                                             input(p),
                                             "-vf",
                                             filter,
                                             "-f",
                                             "rawvideo",
                                             "-pix_fmt",
                                             "gray16le",
                                             dst},
                                            1800000);
            *secs += seconds_since(t0);
            const std::vector<std::uint8_t> got = testkit::read_file(dst);
            std::error_code ec;
            std::filesystem::remove(dst, ec);
            if (r.exit_status != 0 || got.size() != plane * 2 * clip_.frames()) return {};
            for (int f = 0; f < clip_.frames(); ++f)
                for (int y = 0; y < ph; ++y)
                    for (int x = 0; x < pw; ++x) {
                        const std::size_t i =
                            (std::size_t(f) * plane + std::size_t(y) * pw + x) * 2;
                        out[f][std::size_t(2 * y + oy) * w + 2 * x + ox] =
                            static_cast<std::uint16_t>(got[i] | (got[i + 1] << 8));
                    }
        }
        return out;
    }

  private:
    std::string input(int p) const { return dir_.file("in" + std::to_string(p) + ".raw"); }
    const ClipView &clip_;
    testkit::TempDir dir_;
    std::atomic<int> next_{0};
};

// fn(0..n-1) on a few threads: the grid's runs are independent, and ffmpeg
// threads each of them too.
void run_parallel(std::size_t n, const std::function<void(std::size_t)> &fn) {
    std::atomic<std::size_t> next{0};
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < std::min<unsigned>(std::max(1u, cores / 2), unsigned(n)); ++t)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < n;) fn(i);
        });
    for (auto &t : pool) t.join();
}

double score(const Figures &f) {
    return std::isnan(f.psnr_out) ? -1e9 : f.psnr_out;
}

// The grid search of one peer's families: a coarse grid (steps of 4x) grown at
// whichever end holds the best until the best is inside or at the filter's
// limit, then steps of 2x and 1.41x around the best.
struct Search {
    const std::vector<Family> &fam;
    PlaneFiles &planes;
    const ClipView &clip;
    std::vector<std::map<double, Figures>> tried;

    void run(const std::vector<std::pair<std::size_t, double>> &jobs) {
        std::vector<Figures> got(jobs.size());
        run_parallel(jobs.size(), [&](std::size_t i) {
            double secs = 0;
            got[i] = measure(clip, planes.run(fam[jobs[i].first].filter(jobs[i].second), &secs));
        });
        for (std::size_t i = 0; i < jobs.size(); ++i) tried[jobs[i].first][jobs[i].second] = got[i];
    }
    double best_value(std::size_t k) const {
        double best = tried[k].begin()->first;
        for (const auto &[v, f] : tried[k])
            if (score(f) > score(tried[k].at(best))) best = v;
        return best;
    }
    // Values around each family's best at the given ratio, not yet tried.
    void around(double ratio, bool only_at_edges) {
        std::vector<std::pair<std::size_t, double>> jobs;
        for (std::size_t k = 0; k < fam.size(); ++k) {
            const double b = best_value(k);
            const bool lowest = b == tried[k].begin()->first;
            const bool highest = b == tried[k].rbegin()->first;
            for (double v : {b / ratio, b * ratio}) {
                if (only_at_edges && !((v < b && lowest) || (v > b && highest))) continue;
                v = std::clamp(v, fam[k].lo, fam[k].hi);
                bool seen = false;
                for (const auto &t : tried[k]) seen |= std::fabs(t.first / v - 1) < 0.05;
                if (!seen) jobs.push_back({k, v});
            }
        }
        if (!jobs.empty()) run(jobs);
        last_round = jobs.size();
    }
    std::size_t last_round = 0;

    void go() {
        tried.assign(fam.size(), {});
        std::vector<std::pair<std::size_t, double>> jobs;
        for (std::size_t k = 0; k < fam.size(); ++k)
            for (double v : {fam[k].start / 4, fam[k].start, fam[k].start * 4})
                jobs.push_back({k, std::clamp(v, fam[k].lo, fam[k].hi)});
        std::sort(jobs.begin(), jobs.end());
        jobs.erase(std::unique(jobs.begin(), jobs.end()), jobs.end());
        run(jobs);
        for (int round = 0; round < 12; ++round) {
            around(4.0, true);
            if (last_round == 0) break;
        }
        around(2.0, false);
        around(std::sqrt(2.0), false);
    }
};

nlohmann::json load_cache(const std::string &path) {
    std::ifstream f(path);
    nlohmann::json j = nlohmann::json::object();
    if (!f) return j;
    try {
        f >> j;
    } catch (const std::exception &) {
        return nlohmann::json::object();
    }
    return j.is_object() ? j : nlohmann::json::object();
}

void save_cache(const std::string &path, const nlohmann::json &j) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << j.dump(1);
        if (!f) return;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
}

// The clip's identity for the cache: its name, size and noisy samples.
std::string clip_key(const ClipView &clip) {
    std::uint64_t h = 1469598103934665603ull;
    for (const auto &f : *clip.noisy)
        for (std::uint16_t v : f) h = (h ^ v) * 1099511628211ull;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return clip.name + "|" + std::to_string(clip.w) + "x" + std::to_string(clip.h) + "x" +
           std::to_string(clip.frames()) + "|" + buf + "|" + kGridVersion;
}

nlohmann::json to_json(const PeerResult &r, const std::string &filter) {
    nlohmann::json j;
    j["setting"] = r.setting;
    j["filter"] = filter;
    j["psnr_in"] = r.fig.psnr_in;
    j["psnr_out"] = std::isnan(r.fig.psnr_out) ? nlohmann::json() : nlohmann::json(r.fig.psnr_out);
    j["edge_ratio"] =
        std::isnan(r.fig.edge_ratio) ? nlohmann::json() : nlohmann::json(r.fig.edge_ratio);
    j["fps"] = r.fps;
    j["ours_fps"] = r.ours_fps;
    j["on_limit"] = r.on_limit;
    j["tried"] = r.tried;
    return j;
}

PeerResult from_json(const std::string &peer, const nlohmann::json &j, std::string *filter) {
    PeerResult r;
    r.peer = peer;
    r.setting = j.value("setting", "");
    *filter = j.value("filter", "");
    r.fig.psnr_in = j.value("psnr_in", 0.0);
    r.fig.psnr_out = j["psnr_out"].is_number() ? j["psnr_out"].get<double>() : NAN;
    r.fig.edge_ratio = j["edge_ratio"].is_number() ? j["edge_ratio"].get<double>() : NAN;
    r.fps = j.value("fps", 0.0);
    r.ours_fps = j.value("ours_fps", 0.0);
    r.on_limit = j.value("on_limit", false);
    r.tried = j.value("tried", 0);
    return r;
}

// Our run, then the peer's filter on every plane, back to back.
void time_pair(PeerResult *r, const std::string &filter, PlaneFiles &planes, const ClipView &clip,
               const PeerOptions &options) {
    if (std::isnan(r->fig.psnr_out)) return;
    r->ours_fps = options.time_ours ? options.time_ours() : 0;
    double secs = 0;
    planes.run(filter, &secs);
    r->fps = secs > 0 ? clip.frames() / secs : 0;
}

}  // namespace

std::vector<PeerResult> run_peers(const ClipView &clip, const PeerOptions &options) {
    const std::vector<Family> all = families(clip);
    std::vector<std::string> names;
    for (const Family &f : all)
        if (std::find(names.begin(), names.end(), f.peer) == names.end()) names.push_back(f.peer);
    nlohmann::json cache =
        options.cache_path.empty() ? nlohmann::json::object() : load_cache(options.cache_path);
    const std::string key = clip_key(clip);
    std::unique_ptr<PlaneFiles> planes;
    auto plane_files = [&]() -> PlaneFiles & {
        if (!planes) planes = std::make_unique<PlaneFiles>(clip);
        return *planes;
    };
    std::vector<PeerResult> results;
    for (const std::string &name : names) {
        const std::string entry = name + "|" + key;
        std::string filter;
        if (cache.contains(entry)) {
            PeerResult r = from_json(name, cache[entry], &filter);
            if (options.retime) time_pair(&r, filter, plane_files(), clip, options);
            results.push_back(r);
            continue;
        }
        std::vector<Family> fam;
        for (const Family &f : all)
            if (f.peer == name) fam.push_back(f);
        Search search{fam, plane_files(), clip, {}};
        search.go();
        PeerResult r;
        r.peer = name;
        std::size_t best_k = 0;
        double best_v = search.best_value(0);
        for (std::size_t k = 0; k < fam.size(); ++k) {
            r.tried += static_cast<int>(search.tried[k].size());
            const double v = search.best_value(k);
            if (score(search.tried[k].at(v)) > score(search.tried[best_k].at(best_v))) {
                best_k = k;
                best_v = v;
            }
        }
        r.setting = fam[best_k].label(best_v);
        r.fig = search.tried[best_k].at(best_v);
        r.on_limit = best_v <= fam[best_k].lo || best_v >= fam[best_k].hi;
        filter = fam[best_k].filter(best_v);
        time_pair(&r, filter, plane_files(), clip, options);
        results.push_back(r);
        if (!options.cache_path.empty()) {
            // Read again: another harness run may have added entries meanwhile.
            nlohmann::json now = load_cache(options.cache_path);
            now[entry] = to_json(r, filter);
            save_cache(options.cache_path, now);
        }
    }
    if (options.retime && !options.cache_path.empty()) {
        nlohmann::json now = load_cache(options.cache_path);
        for (const PeerResult &r : results) {
            const std::string entry = r.peer + "|" + key;
            if (now.contains(entry)) {
                now[entry]["fps"] = r.fps;
                now[entry]["ours_fps"] = r.ours_fps;
            }
        }
        save_cache(options.cache_path, now);
    }
    return results;
}

}  // namespace quality
