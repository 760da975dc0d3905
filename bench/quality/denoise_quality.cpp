// The denoise-quality harness: our temporal filters beside Debian ffmpeg's
// denoisers on Bayer clips with known clean frames, in two tables. Real
// material first (shipped photographs moved along handheld paths, shipped
// video; tests/fixtures/real_scene.h), synthetic scenes second. Per clip and
// noise level: PSNR and gain, the error near moving edges against the noisy
// input's, the run's flow error against the true flow where it is known, and
// each peer at the best setting of a grid that brackets its optimum, timed on
// the same clip right after our run, with the margin of ours over the best
// peer. Peer results depend only on the clip and are cached beside the
// executable, so a rerun after a change to our filter takes our runs only.
// With --speed-json (once per file) it first prints the rows of benchmark runs
// (cg_bench, cg_app_bench --benchmark_out) in one table.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "accel/accel_bridge.h"
#include "accel/postfilter/mps_postfilter.h"
#include "bench/quality/clip_view.h"
#include "bench/quality/peers.h"
#include "core/denoise/bridge.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/real_scene.h"
#include "tests/fixtures/scene_run.h"
#include "tests/fixtures/synthetic_scene.h"

using namespace testkit;
using quality::ClipView;
using quality::Figures;
using quality::Frames;
using quality::PeerResult;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Options {
    bool real = true, synthetic = true, peers = true, retime = false, cache = true;
    bool learned = false;                    // the networks' rows on the real clips too
    bool six_frames_only = false;            // of the networks' rows, the 6-frame ones alone
    std::vector<std::string> clips, levels;  // empty: all
    std::vector<std::string> speed_json;
};

std::vector<std::string> split(const std::string &list) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= list.size()) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) out.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

bool wanted(const std::vector<std::string> &list, const std::string &name) {
    return list.empty() || std::find(list.begin(), list.end(), name) != list.end();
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

bool off() {
    return false;
}

const Ours kDefault{"calmgrain default", [](DenoiseCConfig *) {}};

std::vector<Ours> our_methods() {
    std::vector<Ours> m = {
        kDefault,
        {"calmgrain VST+bilateral",
         [](DenoiseCConfig *c) { c->temporal_filter_mode = TemporalFilterMode::VstBilateral; }},
    };
    // The networks, when their weights or models are among the resources.
    if (mps_postfilter_available()) {
        m.push_back({"calmgrain NLM+CNN", [](DenoiseCConfig *c) { c->use_cnn_postfilter = 1; }, 0});
        m.push_back({"calmgrain VST+CNN",
                     [](DenoiseCConfig *c) {
                         c->temporal_filter_mode = TemporalFilterMode::VstBilateral;
                         c->use_cnn_postfilter = 1;
                     },
                     1});
    }
    if (postfilter_available())
        m.push_back({"calmgrain NLM+post-filter 2",
                     [](DenoiseCConfig *c) { c->use_cnn_postfilter = 1; }, 0, true});
    if (ml_denoise_available()) {
        m.push_back({"calmgrain NLM, 6 frames", [](DenoiseCConfig *) {}, -1, false, true});
        m.push_back(
            {"calmgrain ML, 6 frames", [](DenoiseCConfig *c) { c->use_ml = 1; }, -1, false, true});
    }
    return m;
}

// The rows a run asks for: the default first (every row's details are its),
// then the networks' rows, or only their 6-frame ones, which take the ML
// denoiser's measure in a fraction of the whole table's time.
std::vector<Ours> methods(const Options &opt, bool learned) {
    if (!learned) return {kDefault};
    std::vector<Ours> m = our_methods();
    if (opt.six_frames_only)
        std::erase_if(m, [](const Ours &o) { return o.name != kDefault.name && !o.short_clip; });
    return m;
}

Frames run_ours(const Frames &noisy, int w, int h, const Ours &m, double *secs,
                std::string *log = nullptr) {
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
    {
        LogCapture cap;
        denoise_frames(noisy, w, h, cfg, &out);
        *secs = seconds_since(t0);
        if (log) *log = cap.text();
    }
    bridge_install(bridge);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(null);
    return out;
}

// Our default run's frames per second on the clip.
double time_default(const ClipView &clip) {
    double secs = 0;
    run_ours(*clip.noisy, clip.w, clip.h, kDefault, &secs);
    return secs > 0 ? clip.frames() / secs : 0;
}

std::string fmt(const char *f, double v) {
    if (std::isnan(v)) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

void print_header() {
    std::printf("%-22s %-27s %-22s %7s %8s %7s %7s %6s %11s %8s %9s\n", "clip/level", "method",
                "best setting", "PSNR in", "PSNR out", "gain", "+CNN", "edge", "EPE win/adj",
                "frames/s", "ours/peer");
}

struct Line {
    std::string method, setting, added, epe;
    Figures fig;
    double fps = 0, ratio = NAN;
    std::string log;  // what the run said (our rows)
};

// The run's noise estimate as a model of the level (16-bit) and channel:
// the model's terms where the run reports them, else its one sigma, which is
// what it evaluates to everywhere; NaN when the run reported neither.
std::function<double(double, int)> estimate_model(const std::string &log) {
    // Each colour's own line where the run reports them: the harness's green
    // is both greens of the cell, so it takes their mean variance.
    const char *per = "denoise_core: noise model per channel R offset=";
    const std::size_t per_at = log.find(per);
    double o[4] = {}, g[4] = {};
    if (per_at != std::string::npos &&
        std::sscanf(log.c_str() + per_at + std::strlen(per),
                    "%lf gain=%lf G1 offset=%lf gain=%lf G2 offset=%lf gain=%lf B offset=%lf "
                    "gain=%lf",
                    &o[0], &g[0], &o[1], &g[1], &o[2], &g[2], &o[3], &g[3]) == 8) {
        const auto v = [o, g](int ch, double level) {
            return std::max(o[ch] + g[ch] * level, 1.0);
        };
        return [v](double level, int c) {
            const double var = c == 0   ? v(0, level)
                               : c == 1 ? 0.5 * (v(1, level) + v(2, level))
                                        : v(3, level);
            return std::sqrt(var);
        };
    }
    const char *key = "denoise_core: noise model offset=";
    const std::size_t at = log.find(key);
    double offset = 0, gain = 0;
    if (at != std::string::npos &&
        std::sscanf(log.c_str() + at + std::strlen(key), "%lf gain=%lf", &offset, &gain) == 2)
        return [offset, gain](double level, int) {
            return std::sqrt(std::max(offset + gain * level, 1.0));
        };
    const double sigma = run_noise_sigma(log);
    return [sigma](double, int) { return sigma > 0 ? sigma : NAN; };
}

// The mean of the per-frame flow the run reported (pixels), NaN when none.
double run_mean_flow(const std::string &log) {
    double sum = 0;
    int n = 0;
    for (std::size_t at = 0; (at = log.find("flow=", at)) != std::string::npos; at += 5) {
        float v = 0;
        if (std::sscanf(log.c_str() + at + 5, "%fpx", &v) == 1) {
            sum += v;
            ++n;
        }
    }
    return n ? sum / n : NAN;
}

// What the harness gathers of our default run on every real row, for the
// tables after the main one and the summary.
struct RowDetail {
    std::string name, level;
    bool moving = true, peers = false;
    double gain = NAN, margin = NAN, edge = NAN;
    quality::NoiseBands truth;
    double estimate[quality::kChannels][quality::kBands] = {};
    quality::BandGains bands;
    quality::Flicker flick;
    quality::StarFigures stars;
    double run_flow = NAN;
};

void print_line(const std::string &clip, const Line &l) {
    std::printf("%-22s %-27s %-22s %7.2f %8s %7s %7s %6s %11s %8s %9s\n", clip.c_str(),
                l.method.c_str(), l.setting.c_str(), l.fig.psnr_in,
                fmt("%.2f", l.fig.psnr_out).c_str(),
                fmt("%+.2f", l.fig.psnr_out - l.fig.psnr_in).c_str(), l.added.c_str(),
                fmt("%.3f", l.fig.edge_ratio).c_str(), l.epe.c_str(),
                l.fps > 0 ? fmt("%.2f", l.fps).c_str() : "-", fmt("%.2fx", l.ratio).c_str());
}

std::string flow_column(const ClipView &clip) {
    double win = 0, adj = 0;
    if (!quality::flow_error(clip, &win, &adj)) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f/%.2f", win, adj);
    return buf;
}

std::string cache_path() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("quality_peers.json")
              : (exe.parent_path() / "quality_peers.json").string();
}

// The peers' rows and the line naming the winner and our margin over it.
double print_peers(const ClipView &clip, const Line &ours, const Options &opt) {
    if (!opt.peers) return NAN;
    quality::PeerOptions po;
    po.cache_path = opt.cache ? cache_path() : "";
    po.retime = opt.retime;
    po.time_ours = [&clip] { return time_default(clip); };
    const std::vector<PeerResult> peers = quality::run_peers(clip, po);
    const PeerResult *best = nullptr;
    for (const PeerResult &p : peers) {
        Line l;
        l.method = p.peer;
        l.setting = p.setting + (p.on_limit ? " (limit)" : "");
        l.fig = p.fig;
        l.fps = p.fps;
        if (p.fps > 0 && p.ours_fps > 0) l.ratio = p.ours_fps / p.fps;
        print_line("", l);
        if (!std::isnan(p.fig.psnr_out) && (!best || p.fig.psnr_out > best->fig.psnr_out))
            best = &p;
    }
    if (best)
        std::printf("%-22s best peer: %s %s; ours - best peer: %+.2f dB\n", "", best->peer.c_str(),
                    best->setting.c_str(), ours.fig.psnr_out - best->fig.psnr_out);
    std::fflush(stdout);
    return best ? ours.fig.psnr_out - best->fig.psnr_out : NAN;
}

// Our rows on one clip (short: its first kShortFrames frames), each printed as
// it comes; the first takes the clip's name, `setting` and the flow column.
// `outs`, when given, holds the first row's frames and each short row's (the
// others' are left empty).
std::vector<Line> our_rows(const ClipView &full, const ClipView &part,
                           const std::vector<Ours> &ours, const std::string &setting,
                           std::vector<Frames> *outs = nullptr) {
    std::vector<Line> lines;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const Ours &m = ours[i];
        const ClipView &v = m.short_clip ? part : full;
        double secs = 0;
        Line l;
        l.method = m.name;
        if (i == 0) l.setting = setting;
        Frames got = run_ours(*v.noisy, v.w, v.h, m, &secs, &l.log);
        l.fig = quality::measure(v, got);
        if (outs) outs->push_back(i == 0 || m.short_clip ? std::move(got) : Frames{});
        l.fps = secs > 0 ? v.frames() / secs : 0;
        if (m.base >= 0)
            l.added = fmt("%+.3f", l.fig.psnr_out - lines[std::size_t(m.base)].fig.psnr_out);
        if (i == 0) l.epe = flow_column(full);
        lines.push_back(l);
        print_line(i == 0 ? full.name : "", l);
    }
    return lines;
}

RowDetail row_detail(const ClipView &v, const Line &ours, const Frames &out) {
    RowDetail d;
    d.name = v.scene;
    d.level = v.level;
    d.moving = v.moving;
    d.gain = ours.fig.psnr_out - ours.fig.psnr_in;
    d.edge = ours.fig.edge_ratio;
    d.truth = quality::noise_truth(v);
    const auto model = estimate_model(ours.log);
    for (int c = 0; c < quality::kChannels; ++c)
        for (int b = 0; b < quality::kBands; ++b) d.estimate[c][b] = model(d.truth.level[c][b], c);
    d.bands = quality::band_gains(v, out);
    d.flick = quality::flicker(v, out);
    if (v.stars) d.stars = quality::star_figures(v, out);
    d.run_flow = run_mean_flow(ours.log);
    return d;
}

// The smallest and largest estimate / truth over a row's bands and channels.
void noise_ratio_range(const RowDetail &d, double *lo, double *hi) {
    *lo = INFINITY;
    *hi = -INFINITY;
    for (int c = 0; c < quality::kChannels; ++c)
        for (int b = 0; b < quality::kBands; ++b) {
            const double r = d.estimate[c][b] / d.truth.rms[c][b];
            if (std::isnan(r)) continue;
            *lo = std::min(*lo, r);
            *hi = std::max(*hi, r);
        }
}

double worst_band(const RowDetail &d) {
    double worst = INFINITY;
    for (double g : d.bands.db)
        if (!std::isnan(g)) worst = std::min(worst, g);
    return worst;
}

void print_details(const std::vector<RowDetail> &rows) {
    static const char *kChannelName[quality::kChannels] = {"R", "G", "B"};
    std::printf(
        "\nNoise: the run's estimate over the true noise (RMS of noisy less clean) per "
        "brightness decile of each channel, darkest first; the true noise in 16-bit units in "
        "brackets\n");
    for (const RowDetail &d : rows) {
        const std::string name = d.name + "/" + d.level;
        for (int c = 0; c < quality::kChannels; ++c) {
            std::printf("%-26s %s", c == 0 ? name.c_str() : "", kChannelName[c]);
            for (int b = 0; b < quality::kBands; ++b)
                std::printf(" %5.2f(%4.0f)", d.estimate[c][b] / d.truth.rms[c][b],
                            d.truth.rms[c][b]);
            std::printf("\n");
        }
    }
    std::printf(
        "\nPer row: gain per brightness decile of the clean level (dB, darkest first); "
        "frame-to-frame change (RMS, 16-bit) of output / noisy / clean and the share of the "
        "noisy clip's extra change removed, sample by sample and along the true motion "
        "(photographs: the previous frame's error where the motion carried each sample); the "
        "mean flow the run reported per frame\n");
    for (const RowDetail &d : rows) {
        std::printf("%-26s", (d.name + "/" + d.level).c_str());
        for (double g : d.bands.db) std::printf(" %+6.2f", g);
        std::printf("  flicker %.0f/%.0f/%.0f removed %s (along the motion %s)  flow %s px",
                    d.flick.out, d.flick.noisy, d.flick.clean,
                    fmt("%.0f%%", 100 * d.flick.removed).c_str(),
                    fmt("%.0f%%", 100 * d.flick.along).c_str(), fmt("%.2f", d.run_flow).c_str());
        if (d.stars.stars > 0)
            std::printf("  stars %d peak kept %.1f%% sky gain %+.2f dB", d.stars.stars,
                        100 * d.stars.peak_kept, d.stars.sky_gain);
        std::printf("\n");
    }
}

// Where the rows stand against the targets: the noise estimate within 10 %
// of the truth everywhere, every band better than the noisy input, the margin
// over the best peer, the flicker removed on moving clips (sample by sample,
// and along the true motion where the clip knows it) and the moving edges
// down to the quarter level. Every row that misses is named.
void print_summary(const std::vector<RowDetail> &rows) {
    std::printf("\nSummary of the real rows\n");
    std::string noise_miss, band_miss, flicker_miss, along_miss, edge_miss, margin_miss;
    double margin_sum = 0;
    int margins = 0;
    const auto add = [](std::string *list, const RowDetail &d, const std::string &what) {
        *list += (list->empty() ? "" : ", ") + d.name + "/" + d.level + " " + what;
    };
    for (const RowDetail &d : rows) {
        if (d.level == "quarter") {
            if (d.moving && !(d.edge <= 1.0)) add(&edge_miss, d, fmt("%.3f", d.edge));
            continue;
        }
        double lo, hi;
        noise_ratio_range(d, &lo, &hi);
        if (!(lo >= 0.9 && hi <= 1.1))
            add(&noise_miss, d, fmt("%.2f", lo) + ".." + fmt("%.2f", hi));
        const double worst = worst_band(d);
        if (!(worst > 0)) add(&band_miss, d, fmt("%+.2f dB", worst));
        if (d.moving && !(d.flick.removed >= 0.7))
            add(&flicker_miss, d, fmt("%.0f%%", 100 * d.flick.removed));
        if (d.moving && !std::isnan(d.flick.along) && !(d.flick.along >= 0.7))
            add(&along_miss, d, fmt("%.0f%%", 100 * d.flick.along));
        if (d.moving && !(d.edge <= 1.0)) add(&edge_miss, d, fmt("%.3f", d.edge));
        if (!std::isnan(d.margin)) {
            margin_sum += d.margin;
            ++margins;
            const double need = d.level == "low" ? 0.0 : 1.0;
            if (d.margin < need) add(&margin_miss, d, fmt("%+.2f dB", d.margin));
        }
    }
    const auto line = [](const char *what, const std::string &misses) {
        std::printf("  %s: %s\n", what,
                    misses.empty() ? "every row" : ("not on " + misses).c_str());
    };
    line("noise estimate within 10 % of the truth in every decile and channel", noise_miss);
    line("output better than the noisy input in every brightness decile", band_miss);
    line("at least 70 % of the extra frame-to-frame change removed (moving clips)", flicker_miss);
    line("the same along the true motion (moving photographs)", along_miss);
    line("moving edges no worse than the noisy clip, down to the quarter level", edge_miss);
    if (margins > 0) {
        line("margin over the best peer (+1 dB at mid and high, 0 at low)", margin_miss);
        std::printf("  mean margin over the best peer: %+.2f dB over %d rows\n",
                    margin_sum / margins, margins);
    }
}

void real_table(const Options &opt) {
    std::printf("Real material (%s)\n",
                "shipped photographs on handheld paths, forward motion, roll, parallax and "
                "ripples; shipped video");
    print_header();
    const std::vector<Ours> ours = methods(opt, opt.learned);
    std::vector<NoiseLevel> levels = real_noise_levels();
    levels.push_back(real_quarter_noise_level());
    std::vector<RowDetail> details;
    for (const RealClipSpec &spec : real_clip_specs()) {
        if (!wanted(opt.clips, spec.name)) continue;
        RealClip clip;
        std::string why;
        if (!render_real_clip(spec, &clip, &why)) {
            std::printf("%-22s skipped: %s\n", spec.name.c_str(), why.c_str());
            continue;
        }
        const bool moving =
            !(spec.kind == RealKind::Photo && spec.speed == 0.0f && spec.zoom_rate == 0.0f &&
              spec.roll_deg == 0.0f && spec.front_source.empty() && spec.ripple == 0.0f);
        for (const NoiseLevel &level : levels) {
            if (!wanted(opt.levels, level.name)) continue;
            // The quarter level checks moving edges only.
            const bool quarter = level.name == real_quarter_noise_level().name;
            if (quarter && !moving) continue;
            add_noise(&clip, level);
            ClipView v;
            v.scene = spec.name;
            v.level = level.name;
            v.name = spec.name + "/" + level.name;
            v.w = clip.width();
            v.h = clip.height();
            v.clean = &clip.clean;
            v.noisy = &clip.noisy;
            v.moving = moving;
            v.stars = spec.name.rfind("stars", 0) == 0;
            v.edges = [&clip](int f) { return &clip.moving_edge_mask(f); };
            v.flow = [&clip](int c, int o, std::vector<float> *fx, std::vector<float> *fy,
                             std::vector<std::uint8_t> *valid) {
                if (!clip.has_flow()) return false;
                clip.true_flow(c, o, fx, fy, valid);
                return true;
            };
            v.sigma_at = [&clip](float level) { return clip.sigma_at(level); };
            v.sigma_mid =
                clip.sigma_at(clip.black_level + 0.25f * (clip.white_level - clip.black_level));
            const std::size_t n = std::min<std::size_t>(kShortFrames, clip.clean.size());
            const Frames short_clean(clip.clean.begin(), clip.clean.begin() + n);
            const Frames short_noisy(clip.noisy.begin(), clip.noisy.begin() + n);
            ClipView part = v;
            part.clean = &short_clean;
            part.noisy = &short_noisy;
            // At the quarter level the short rows run beside the default: the
            // networks' moving edges at little noise.
            std::vector<Ours> run;
            for (std::size_t i = 0; i < ours.size(); ++i)
                if (!quarter || i == 0 || ours[i].short_clip) run.push_back(ours[i]);
            std::vector<Frames> outs;
            const std::vector<Line> lines =
                our_rows(v, part, run, std::to_string(v.w) + "x" + std::to_string(v.h), &outs);
            RowDetail d = row_detail(v, lines.front(), outs.front());
            if (!quarter) d.margin = print_peers(v, lines.front(), opt);
            details.push_back(std::move(d));
            for (std::size_t i = 1; i < run.size(); ++i) {
                if (!run[i].short_clip) continue;
                RowDetail s = row_detail(part, lines[i], outs[i]);
                s.name = spec.name + " (" + run[i].name + ")";
                details.push_back(std::move(s));
            }
        }
    }
    std::printf(
        "\nsetting of our row: the clip's frame size (16 frames). edge: mean squared error near "
        "moving edges (where consecutive clean frames differ), as a multiple of the noisy "
        "clip's.\nEPE win/adj: mean end-point error of the run's flow against the true flow, in "
        "half-resolution pixels, from the middle frame to every other frame of a 15-frame "
        "window / to its two neighbours (photographs only; where the front layer hides a "
        "point, it is left out).\nquarter: a quarter of the low level's noise sigma, on moving "
        "clips only, without peers: moving edges at little noise.\n");
    if (opt.learned)
        std::printf(
            "+CNN: PSNR the post-filter adds over the same temporal filter alone. 6 frames: the "
            "clip's first 6 frames only (the ML denoiser and the default filter beside it).\n");
    print_details(details);
    print_summary(details);
    std::printf("\n");
}

void synthetic_table(const Options &opt) {
    if (const MPSPostFilter *pf = MPSPostFilter::shared())
        std::printf("post-filter network: %s\n", pf->type() == GraphType::restormer
                                                     ? "Restormer-Lite"
                                                 : pf->type() == GraphType::unet ? "UNet-Lite"
                                                                                 : "DnCNN");
    struct Level {
        const char *name;
        float read_sigma, shot_gain;
    } levels[] = {{"low", 400.0f, 4.0f}, {"high", 1200.0f, 16.0f}};
    struct SceneKind {
        const char *name;
        Motion motion;
    } kinds[] = {{"still", Motion::Still}, {"pan", Motion::Pan}, {"object", Motion::MovingObject}};

    std::printf("Synthetic scenes (512x384, 16 frames)\n");
    print_header();
    const std::vector<Ours> ours = methods(opt, true);
    for (const Level &lv : levels) {
        if (!wanted(opt.levels, lv.name)) continue;
        for (const SceneKind &k : kinds) {
            if (!wanted(opt.clips, k.name)) continue;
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
            std::vector<std::vector<std::uint8_t>> edges;
            for (int f = 0; f < p.frames || f < clip.frames(); ++f)
                edges.push_back(clip.object_edge_mask(f, 3.0f));
            auto view = [&](const SceneClip &c) {
                ClipView v;
                v.scene = k.name;
                v.level = lv.name;
                v.name = std::string(k.name) + "/" + lv.name;
                v.w = c.width();
                v.h = c.height();
                v.clean = &c.clean;
                v.noisy = &c.noisy;
                if (k.motion == Motion::MovingObject)
                    v.edges = [&edges](int f) { return &edges[f]; };
                v.flow = [&c](int a, int b, std::vector<float> *fx, std::vector<float> *fy,
                              std::vector<std::uint8_t> *valid) {
                    c.true_flow(a, b, fx, fy);
                    // A point that leaves the picture has no flow to find.
                    const int hw = c.width() / 2, hh = c.height() / 2;
                    valid->assign(fx->size(), 0);
                    for (int y = 0; y < hh; ++y)
                        for (int x = 0; x < hw; ++x) {
                            const std::size_t i = std::size_t(y) * hw + x;
                            const float qx = x + (*fx)[i], qy = y + (*fy)[i];
                            (*valid)[i] = qx >= 0 && qy >= 0 && qx <= hw - 1 && qy <= hh - 1;
                        }
                    return true;
                };
                v.sigma_mid = c.sigma_at(p.black_level + 0.25f * (p.white_level - p.black_level));
                return v;
            };
            const ClipView full = view(clip), part = view(short_clip);
            print_peers(full, our_rows(full, part, ours, "").front(), opt);
        }
    }
    std::printf(
        "\n+CNN: PSNR the post-filter adds over the same temporal filter alone. edge: mean "
        "squared error within 3 px of the moving object's edge, as a multiple of the noisy "
        "clip's.\n6 frames: the scene's first 6 frames only (the ML denoiser and the default "
        "filter beside it); every other row sees 16.\n");
}

void print_peer_note(const Options &opt) {
    if (!opt.peers) return;
    std::printf(
        "peers: ffmpeg's filter on each colour plane of the mosaic (16-bit grey; nlmeans works "
        "on 8-bit samples in this ffmpeg and is fed through a square-root or straight curve over "
        "the clip's range and back), best PSNR of a grid in the filter's own units grown "
        "until it brackets the best, then refined;\n(limit): the best is the filter's own "
        "limit. ours/peer: frames/s of our default run over the peer's at its best setting, "
        "timed back to back on the same clip.\n\n");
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
    Options opt;
    const char *usage =
        "usage: %s [--real-only | --synthetic-only] [--ours-only] [--learned] [--six-frames-only]\n"
        "          [--clips NAME,...] [--levels low,mid,high] [--retime] [--no-cache]\n"
        "          [--speed-json FILE]...\n"
        "--six-frames-only: of our rows, the default and the 6-frame ones alone.\n";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--speed-json" && more) {
            opt.speed_json.emplace_back(argv[++i]);
        } else if (a == "--ours-only") {
            opt.peers = false;
        } else if (a == "--learned") {
            opt.learned = true;
        } else if (a == "--six-frames-only") {
            opt.six_frames_only = true;
        } else if (a == "--real-only") {
            opt.synthetic = false;
        } else if (a == "--synthetic-only") {
            opt.real = false;
        } else if (a == "--clips" && more) {
            opt.clips = split(argv[++i]);
        } else if (a == "--levels" && more) {
            opt.levels = split(argv[++i]);
        } else if (a == "--retime") {
            opt.retime = true;
        } else if (a == "--no-cache") {
            opt.cache = false;
        } else {
            // Anything else, --help included, would otherwise start the
            // whole harness, which takes minutes.
            const bool help = a == "--help";
            std::fprintf(help ? stdout : stderr, usage, argv[0]);
            return help ? 0 : 1;
        }
    }
    print_speed(opt.speed_json);
    accel_install_bridge();
    print_peer_note(opt);
    if (opt.real) real_table(opt);
    if (opt.synthetic) synthetic_table(opt);
    return 0;
}
