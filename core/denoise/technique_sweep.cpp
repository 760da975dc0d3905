// The technique sweep: twelve temporal filters on six centre frames of one
// window, dumped as raw frames with a JSON description for side-by-side
// comparison.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/denoise/denoise.h"
#include "core/denoise/motion.h"
#include "core/denoise/run_lock.h"
#include "core/denoise/run_params.h"
#include "core/denoise/sweep_filters.h"
#include "core/denoise/technique_sweep_internal.h"
#include "core/denoise/temporal_filter.h"
#include "core/denoise/window_flow.h"
#include "core/denoise/window_load.h"
#include "core/formats/frame_source.h"
#include "core/formats/io/log_sink.h"

namespace {

using Clock = std::chrono::steady_clock;

// One row of the sweep: name is used in the log and the JSON, filter selects the call. A row
// without a filter is sent to temporal_filter_nlm in the run loop.
struct Technique {
    const char *name;
    SweepFilter filter;  // null: the baseline NLM, which takes the strength
};

void baseline_bilateral(u16 *out, u16 **frames, float **fx, float **fy, std::int32_t count,
                        std::int32_t centre, std::int32_t w, std::int32_t h, float sigma) {
    temporal_filter_bilateral(out, frames, fx, fy, count, centre, w, h, sigma);
}

// A row's position is its technique number: it appears in the dump names (tech4_frame0.raw is DCT
// Shrinkage) and sets the order of the JSON list. The count 12 is repeated as a literal in the run
// loop, the JSON and the return value, so adding or removing a row means changing those too.
constexpr Technique kTechniques[12] = {
    {"Baseline NLM", nullptr},
    {"VST+Wiener", temporal_filter_vst_wiener},
    {"Inv-Variance", temporal_filter_inv_variance},
    {"VST+NLM", temporal_filter_vst_nlm},
    {"DCT Shrinkage", temporal_filter_dct_shrinkage},
    {"Sigma-Clip", temporal_filter_sigma_clip},
    {"GF e=1.0", temporal_filter_guided_eps_1_0},
    {"BL h=1.0", baseline_bilateral},
    {"GF e=0.1", temporal_filter_guided_eps_0_1},
    {"GF e=0.3", temporal_filter_guided_eps_0_3},
    {"BL h=0.8", temporal_filter_bilateral_narrow},
    {"BL h=1.2", temporal_filter_bilateral_wide},
};

// Makes a folder owned by this user and reachable by nobody else, refusing a
// link or someone else's folder in its place.
bool make_private_dir(const std::string &path) {
    // An existing entry is not a failure yet; the lstat below decides whether it is a real folder
    // of this user. lstat looks at the entry itself, where stat would report the target of a link.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    // Tightens a folder that already existed with wider permissions: 0755 & 077 leaves 055, so it
    // is set to 0700.
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

// Makes the dump folder (cleared of an earlier sweep's files) and answers
// whether it can be used. Links inside it are removed, never followed.
bool prepare_folder(const std::string &folder) {
    // Trailing slashes are dropped because lstat on "name/" resolves a link called name and would
    // report the folder behind it. A lone "/" is kept.
    std::string dir = folder;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::error_code ec;
    // rfind with position 0 is a prefix test. The fallback name under /tmp, where others can
    // create entries, gets the strict owner and mode check; other folders get their missing
    // parents created and need only be real folders.
    if (dir.rfind("/tmp/calmgrain_technique_sweep-", 0) == 0) {
        if (!make_private_dir(dir)) return false;
    } else {
        std::filesystem::create_directories(dir, ec);
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    // Only the contents go; the folder itself stays, with the owner and mode just checked.
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        std::filesystem::remove_all(entry.path(), ec);
    return true;
}

// Writes samples little-endian into a new file in the folder, never following
// a link planted in its place.
bool write_dump(const std::string &path, const u16 *samples, std::size_t count) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<std::uint8_t> bytes(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // Low byte first whatever the host's byte order: sample 0x1234 is stored as 0x34, 0x12.
        bytes[2 * i] = static_cast<std::uint8_t>(samples[i]);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(samples[i] >> 8);
    }
    std::size_t done = 0;
    bool ok = true;
    // write may take fewer bytes than asked, so the loop resumes at done until all are out. A
    // result of zero or less ends it as a failure.
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    // An error held back from earlier writes can surface at close, so it counts as a failed dump
    // too.
    if (::close(fd) != 0) ok = false;
    return ok;
}

bool write_text(const std::string &path, const std::string &text) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the condition so that the descriptor is released even when the write
    // failed.
    return ::close(fd) == 0 && ok;
}

}  // namespace

// Each result ends in "/", which technique_sweep_run relies on when it appends file names
// directly.
std::string technique_sweep_output_dir() {
    // Under the user's own cache folder when there is one; otherwise a folder
    // in /tmp named for the user, which another local user cannot prepare.
    const char *cache = std::getenv("XDG_CACHE_HOME");
    std::string base;
    // Only an absolute path counts; an unset, empty or relative value falls through to HOME, then
    // to /tmp.
    if (cache && cache[0] == '/') {
        base = cache;
    } else if (const char *home = std::getenv("HOME"); home && home[0] == '/') {
        base = std::string(home) + "/.cache";
    }
    if (!base.empty()) return base + "/calmgrain/technique_sweep/";
    return "/tmp/calmgrain_technique_sweep-" + std::to_string(geteuid()) + "/";
}

std::int32_t technique_sweep_run(FrameSource *src, std::int32_t frame_count,
                                 std::int32_t centre_frame, const DenoiseCConfig &cfg,
                                 const std::string &folder) {
    const int w = static_cast<int>(src->width), h = static_cast<int>(src->height);
    const int hw = w / 2, hh = h / 2;
    const std::size_t n = std::size_t(w) * std::size_t(h), hn = std::size_t(hw) * std::size_t(hh);
    // The per-pixel sample lists of the techniques hold a bounded number of
    // frames; a larger window is cut to it.
    const int W = std::min(std::max(cfg.window_size, 10), kSweepMaxSamples);
    // W lies between 10 and 32: a window_size of 9 gives 10, one of 50 gives 32. With W = 10,
    // centre 20 starts the window at 15. In a 30-frame clip, centre 50 would start at 45, past the
    // end, so the window moves back to 20.
    int first = std::max(centre_frame - W / 2, 0);
    // A centre beyond a short clip's end still compares its last frames.
    if (first >= frame_count) first = std::max(frame_count - W, 0);

    std::vector<std::vector<u16>> frames, guides;
    std::vector<u16> skip;
    try {
        // Allocated in its own try so that this failure gets its own log line.
        skip.resize(n);
    } catch (const std::bad_alloc &) {
        CG_LOG_ERROR("denoise_core: skip_buf alloc failed");
        return DENOISE_ERR_INPUT;
    }
    try {
        // Near the clip's end fewer frames are requested: W = 10, first = 22 of 30 asks for 8. The
        // pointers handed out stay valid while frames grows, since moving an inner vector keeps
        // its buffer.
        const int read = load_window(
            src, first, std::max(std::min(W, frame_count - first), 0), skip.data(),
            [&](int) {
                frames.emplace_back(n);
                return frames.back().data();
            },
            [&](int k) {
                // guides gains one entry per call and is then indexed by k, so the calls must come
                // in order from 0, each after its frame is filled.
                guides.emplace_back(hn);
                make_flow_guide(frames[k].data(), w, h, guides[k].data());
            });
        frames.resize(read);  // drops the slot of a frame that could not be read
    } catch (const std::bad_alloc &) {
        return DENOISE_ERR_INPUT;
    }
    const int loaded = static_cast<int>(frames.size());
    if (loaded == 0) return DENOISE_ERR_INPUT;
    // The usual centre is W / 2; a shorter load falls back to its last frame. For W = 10, 8 loaded
    // frames give 5 and 4 give 3.
    const int c = W / 2 < loaded ? W / 2 : loaded - 1;
    CG_LOG_INFO("technique_sweep: loaded %d frames (center=%d), %dx%d", loaded, c, w, h);

    float sigma = cfg.noise_sigma;
    // Zero asks for a measurement on the centre frame. All twelve techniques and all centres then
    // share this one sigma, so their results stay comparable.
    if (sigma == 0.0f) sigma = estimate_noise_sigma(frames[c].data(), w, h);
    sigma = denoise_noise_floor(sigma);
    CG_LOG_INFO("technique_sweep: noise_sigma=%.1f", sigma);

    // Comes after loading because it clears the folder: a source that cannot be read leaves the
    // earlier dumps in place.
    if (!prepare_folder(folder)) {
        CG_LOG_ERROR("technique_sweep: cannot create %s", folder.c_str());
        return DENOISE_ERR_INPUT;
    }
    std::vector<u16> out(n);
    std::vector<u16 *> fp(loaded);
    // These pointers refer to the buffers in frames, which must not be resized from here on.
    for (int k = 0; k < loaded; ++k) fp[k] = frames[k].data();
    const float strength = denoise_strength(cfg);
    int dumps = 0;

    for (int j = 0; j < 6; ++j) {
        // The centres run from c - 3 to c + 2, so c = 5 gives 2 to 7. Positions outside the loaded
        // frames are skipped, yet files are numbered by j: with c = 1 the first dump is frame2.
        const int cj = c - 3 + j;
        if (cj < 0 || cj >= loaded) continue;
        CG_LOG_INFO("technique_sweep: center frame %d/%d (window idx=%d)", j + 1, 6, cj);
        std::vector<std::vector<float>> px(loaded), py(loaded);
        // The entry at cj stays null, which is how the filters' contract marks the centre. The
        // planes are rebuilt for each cj because flow runs from the centre to the other frames.
        std::vector<float *> fx(loaded, nullptr), fy(loaded, nullptr);
        auto t0 = Clock::now();
        for (int k = 0; k < loaded; ++k) {
            if (k == cj) continue;
            px[k].assign(hn, 0.0f);
            py[k].assign(hn, 0.0f);
            fx[k] = px[k].data();
            fy[k] = py[k].data();
        }
        std::vector<const u16 *> images(loaded);
        for (int k = 0; k < loaded; ++k) images[k] = guides[k].data();
        window_optical_flow(guides[cj].data(), images.data(), loaded, cj, hw, hh, fx.data(),
                            fy.data());
        CG_LOG_INFO("  OF computed in %.2fs",
                    std::chrono::duration<double>(Clock::now() - t0).count());
        for (int t = 0; t < 12; ++t) {
            t0 = Clock::now();
            if (kTechniques[t].filter) {
                // out is reused without clearing, as each filter writes every sample.
                kTechniques[t].filter(out.data(), fp.data(), fx.data(), fy.data(), loaded, cj, w, h,
                                      sigma);
            } else {
                temporal_filter_nlm(out.data(), fp.data(), fx.data(), fy.data(), loaded, cj, w, h,
                                    strength, sigma);
            }
            CG_LOG_INFO("  tech%d [%s] %.2fs", t, kTechniques[t].name,
                        std::chrono::duration<double>(Clock::now() - t0).count());
            char name[64];
            std::snprintf(name, sizeof name, "tech%d_frame%d.raw", t, j);
            // A failed dump does not stop the sweep; it is just not counted.
            if (write_dump(folder + name, out.data(), n)) ++dumps;
        }
        char name[64];
        std::snprintf(name, sizeof name, "original_frame%d.raw", j);
        if (write_dump(folder + name, frames[cj].data(), n)) ++dumps;
    }

    std::string json = "{\n";
    char line[128];
    std::snprintf(line, sizeof line, "  \"width\": %d,\n  \"height\": %d,\n", w, h);
    json += line;
    std::snprintf(line, sizeof line, "  \"num_techniques\": %d,\n  \"num_frames\": %d,\n", 12, 6);
    json += line;
    std::snprintf(line, sizeof line, "  \"noise_sigma\": %.1f,\n  \"techniques\": [\n", sigma);
    json += line;
    for (int t = 0; t < 12; ++t) {
        // Names are inserted unescaped, so they must hold no quote or backslash. The last one, t =
        // 11, gets no comma, which JSON forbids there.
        json += std::string("    \"") + kTechniques[t].name + "\"" + (t < 11 ? "," : "") + "\n";
    }
    json += "  ]\n}\n";
    write_text(folder + "metadata.json", json);

    // One written dump is enough for success; the return value is the number of techniques, not of
    // files.
    if (dumps == 0) {
        CG_LOG_ERROR("technique_sweep: no dump could be written to %s", folder.c_str());
        return DENOISE_ERR_INPUT;
    }
    CG_LOG_INFO("technique_sweep: done! %d techniques × %d frames → %s", 12, 6, folder.c_str());
    return 12;
}

std::int32_t technique_sweep(const char *input_path, std::int32_t centre_frame,
                             const DenoiseCConfig *cfg) {
    if (!input_path || !cfg) return DENOISE_ERR_INPUT;
    // Held until return, so the sweep excludes other holders of this lock throughout. The log
    // binding, declared later, is undone before the lock is released.
    std::lock_guard lock(core_run_lock());
    // Its lines go where a run's would: the settings' logger, from every thread.
    const ScopedRunLog bound(cfg->logger, nullptr, true);
    std::uint32_t w = 0, h = 0;
    if (probe_dimensions(input_path, &w, &h) != 0) return DENOISE_ERR_INPUT;
    FrameSource src;
    if (frame_source_open(&src, input_path) != 0) return DENOISE_ERR_INPUT;
    // The sweep's filters combine same-colour samples of a mosaic, so RGB sources are refused. The
    // source is open by now and must be closed on this path too.
    if (src.is_rgb) {
        frame_source_close(&src);
        return DENOISE_ERR_INPUT;
    }
    std::int32_t count = probe_frame_count(input_path);
    // An unknown length becomes a large bound, so a full window is requested and the number of
    // frames really read trims it.
    if (count < 0) count = 9999;
    const std::int32_t rc =
        technique_sweep_run(&src, count, centre_frame, *cfg, technique_sweep_output_dir());
    frame_source_close(&src);
    return rc;
}
