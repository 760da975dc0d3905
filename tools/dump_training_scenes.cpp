// Writes Bayer clips with their clean frames for training the ML models
// (tools/train_ml_models.py reads them). Each clip is one file
// "clip_NNN.bin": five little-endian i32 (width, height, frames, 0, 0), one f32
// noise sigma as the denoise run estimates it, then the clean frames and then
// the noisy frames, u16 little-endian.
//   dump_training_scenes <output folder> --real [--frames N] [--per-photo N] [--size WxH]
//                        [--aligned N]
//   dump_training_scenes <output folder> [--clips N] [--size WxH] [--frames N]
// --real: clips of real photographs and video that Debian ships other than the
// quality harness's (tests/fixtures/training_clips.h), each at the harness's
// three noise levels and at a quarter of the lowest, at most WxH (default
// 512x384) and 12 frames; the sigma is the noise model's at the clip's
// median brightness, where the run's estimate lands. --aligned N: in place
// of each clip, N windows of five frames spread over it, the noisy
// neighbours aligned to the window's centre as the ML path aligns them (what
// the shipped video network learnt from).
// Otherwise synthetic scenes, the sigma estimated from the first noisy frame.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/denoise/ml_align.h"
#include "core/denoise/motion.h"
#include "core/denoise/noise_model.h"
#include "core/denoise/temporal_filter.h"
#include "tests/fixtures/flow_guides.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/training_clips.h"

namespace {

using Frames = std::vector<std::vector<std::uint16_t>>;

bool write_clip(const std::string &path, int width, int height, const Frames &clean,
                const Frames &noisy, float sigma) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const std::int32_t head[5] = {width, height, static_cast<std::int32_t>(clean.size()), 0, 0};
    bool ok = std::fwrite(head, sizeof head, 1, f) == 1 && std::fwrite(&sigma, 4, 1, f) == 1;
    for (const auto *set : {&clean, &noisy})
        for (const auto &frame : *set)
            ok = ok && std::fwrite(frame.data(), 2, frame.size(), f) == frame.size();
    return std::fclose(f) == 0 && ok;
}

std::string clip_path(const char *folder, int k) {
    char name[32];
    std::snprintf(name, sizeof name, "/clip_%03d.bin", k);
    return folder + std::string(name);
}

// The windows the ML path feeds the video network: the five frames around
// each of a few centres spread over the clip, its ends included, the noisy
// neighbours aligned to the centre by the run's own flow. Each window is a
// clip of five frames whose centre is the third; its clean frames are all
// the centre's (the trainer reads no other).
bool write_aligned(const char *folder, int *k, const testkit::RealClip &clip, float sigma,
                   int centres) {
    MlWindowAligner aligner(clip.w, clip.h);
    const testkit::GuidedFrames noisy(clip.noisy, clip.w, clip.h);
    const int n = static_cast<int>(clip.noisy.size());
    for (int j = 0; j < centres; ++j) {
        const int t = centres > 1 ? j * (n - 1) / (centres - 1) : (n - 1) / 2;
        u16 **window = aligner.align(noisy.frames.data(), noisy.guide_list.data(), n, t);
        Frames clean(MlWindowAligner::kFrames, clip.clean[t]), aligned;
        for (int f = 0; f < MlWindowAligner::kFrames; ++f)
            aligned.emplace_back(window[f], window[f] + clean[0].size());
        const std::string path = clip_path(folder, (*k)++);
        if (!write_clip(path, clip.w, clip.h, clean, aligned, sigma)) {
            std::fprintf(stderr, "dump_training_scenes: cannot write %s\n", path.c_str());
            return false;
        }
    }
    return true;
}

int dump_real(const char *folder, int frames, int per_photo, int width, int height,
              int aligned_centres) {
    int k = 0;
    for (const testkit::RealClipSpec &spec :
         testkit::training_clip_specs(frames, per_photo, width, height)) {
        testkit::RealClip clip;
        std::string why;
        if (!testkit::render_real_clip(spec, &clip, &why)) {
            std::fprintf(stderr, "%s: skipped (%s)\n", spec.name.c_str(), why.c_str());
            continue;
        }
        // The harness's quarter level too: a network that never saw noise that
        // low smooths fine picture away there.
        std::vector<testkit::NoiseLevel> levels = testkit::training_noise_levels(false);
        levels.push_back(testkit::real_quarter_noise_level());
        for (const testkit::NoiseLevel &level : levels) {
            testkit::add_noise(&clip, level);
            // What the run settles on: the noise model's level at the clip's
            // median brightness.
            const float sigma =
                clip.sigma_at(bayer_median_level(clip.noisy[0].data(), clip.w, clip.h));
            if (aligned_centres > 0 && sigma > 0) {
                if (!write_aligned(folder, &k, clip, sigma, aligned_centres)) return 1;
                std::printf("%s/%s %dx%d sigma=%.1f: %d aligned windows\n", spec.name.c_str(),
                            level.name.c_str(), clip.w, clip.h, sigma, aligned_centres);
                std::fflush(stdout);
                continue;
            }
            const std::string path = clip_path(folder, k++);
            if (sigma <= 0 || !write_clip(path, clip.w, clip.h, clip.clean, clip.noisy, sigma)) {
                std::fprintf(stderr, "dump_training_scenes: cannot write %s\n", path.c_str());
                return 1;
            }
            std::printf("%s %s/%s %dx%d sigma=%.1f\n", path.c_str(), spec.name.c_str(),
                        level.name.c_str(), clip.w, clip.h, sigma);
            std::fflush(stdout);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: dump_training_scenes <folder> [--real [--per-photo N] [--aligned N] | "
                     "--clips N] "
                     "[--size WxH] [--frames N]\n");
        return 2;
    }
    int clips = 24, width = 384, height = 256, frames = 12, per_photo = 1, aligned = 0;
    bool real = false;
    for (int i = 2; i < argc; ++i)
        if (std::strcmp(argv[i], "--real") == 0) {
            real = true;
            width = 512;
            height = 384;
        }
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--clips") == 0) clips = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--per-photo") == 0) per_photo = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--frames") == 0) frames = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--aligned") == 0) aligned = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--size") == 0 &&
            std::sscanf(argv[i + 1], "%dx%d", &width, &height) != 2)
            width = 0;
    }
    if (clips < 1 || per_photo < 1 || frames < 5 || width < 64 || height < 64 || width % 2 ||
        height % 2) {
        std::fprintf(stderr, "dump_training_scenes: clips >= 1, frames >= 5, even sizes >= 64\n");
        return 2;
    }
    if (aligned < 0 || (aligned > 0 && !real)) {
        std::fprintf(stderr, "dump_training_scenes: --aligned N (N >= 1) goes with --real\n");
        return 2;
    }
    if (real) return dump_real(argv[1], frames, per_photo, width, height, aligned);
    for (int k = 0; k < clips; ++k) {
        testkit::SceneParams p;
        p.width = width;
        p.height = height;
        p.frames = frames;
        // Seeds apart from the ones the tests and the quality harness use.
        p.seed = 1000 + static_cast<std::uint64_t>(k);
        p.motion = static_cast<testkit::Motion>(k % 3);
        // Noise from faint to heavy, spread over the clips.
        const float t = clips > 1 ? static_cast<float>(k) / static_cast<float>(clips - 1) : 0.5f;
        p.read_sigma = 200.0f + 1600.0f * t;
        p.shot_gain = 2.0f + 22.0f * t;
        p.pan_dx = 0.5f + static_cast<float>(k % 5) * 0.6f;
        p.pan_dy = static_cast<float>(k % 4) * 0.4f - 0.6f;
        p.object_dx = 1.0f + static_cast<float>(k % 4);
        p.object_dy = static_cast<float>(k % 3) - 1.0f;
        const testkit::SceneClip clip = testkit::make_scene(p);
        const float sigma = estimate_noise_sigma(clip.noisy[0].data(), width, height);
        const std::string path = clip_path(argv[1], k);
        if (!write_clip(path, width, height, clip.clean, clip.noisy, sigma)) {
            std::fprintf(stderr, "dump_training_scenes: cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s sigma=%.1f\n", path.c_str(), sigma);
    }
    return 0;
}
