// Writes training pairs for the post-filter networks: clips run through the
// Bayer run's default temporal filter (what the post-filter receives), each
// finished frame beside its clean frame.
//   dump_postfilter_pairs <output.bin> --real [--frames N] [--per-photo N]
//                         [--size WxH] [--no-clean]
//   dump_postfilter_pairs <output.bin> [--scenes N] [--size WxH] [--frames N] [--quiet]
//   dump_postfilter_pairs <output.bin> --harness
// --real: clips of real photographs and video that Debian ships other than the
// quality harness's (tests/fixtures/training_clips.h), each at the harness's
// three noise levels and without noise ("clean", left out by --no-clean), at
// most WxH (default 512x384) and 16 frames.
// Otherwise synthetic Bayer scenes at several noise levels and motions (every
// second one a mosaic of sharp fine texture, see testkit::Content).
// --quiet draws other scenes at the quieter half of the noise levels only:
// there the temporal filter leaves the least noise and a network most easily
// takes faint texture for it.
// --harness writes the synthetic quality harness's own six scenes (its two
// noise levels under still, pan and moving-object motion, after the default
// filter) for evaluating weights, never for training; --harness-real the
// real-material harness's clips at its three levels, likewise.
// Files: "CGT2", then u32 pair count, width, height (little-endian), then per
// pair: the run's noise sigma (f32, what the run picks the post-filter's
// blends from), the frame's number in its scene (u32, 0 starts a scene), the
// filtered frame and the clean frame, width x height u16 each. --real writes
// "CGT3": u32 pair count, then per pair u32 width and height before the
// fields of a CGT2 pair (its clips differ in size).
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "accel/accel_bridge.h"
#include "core/denoise/run_params.h"
#include "core/denoise/temporal_filter.h"
#include "tests/fixtures/scene_run.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/training_clips.h"

namespace {

void put_u32(std::FILE *f, std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

// Uniform in [0, 1): draw n of a scene's key.
float unit(std::uint64_t key, std::uint64_t n) {
    std::uint64_t x = key * 0x9E3779B97F4A7C15ull + n * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    return static_cast<float>(x >> 40) / static_cast<float>(1ull << 24);
}

void put_pair(std::FILE *f, float sigma, std::uint32_t index, const std::vector<std::uint16_t> &out,
              const std::vector<std::uint16_t> &clean) {
    std::uint32_t bits;
    std::memcpy(&bits, &sigma, 4);
    put_u32(f, bits);
    put_u32(f, index);
    std::fwrite(out.data(), 2, out.size(), f);
    std::fwrite(clean.data(), 2, clean.size(), f);
}

// The clips at each level through the default run; returns the pair count.
std::uint32_t dump_real(std::FILE *f, const std::vector<testkit::RealClipSpec> &specs,
                        const std::vector<testkit::NoiseLevel> &levels) {
    std::uint32_t pairs = 0;
    for (std::size_t k = 0; k < specs.size(); ++k) {
        testkit::RealClip clip;
        std::string why;
        if (!testkit::render_real_clip(specs[k], &clip, &why)) {
            std::fprintf(stderr, "%s: skipped (%s)\n", specs[k].name.c_str(), why.c_str());
            continue;
        }
        for (const testkit::NoiseLevel &level : levels) {
            testkit::add_noise(&clip, level);
            std::vector<std::vector<std::uint16_t>> out;
            std::string log;
            const DenoiseResult rc =
                testkit::denoise_frames(clip.noisy, clip.w, clip.h, DenoiseCConfig{}, &out, &log);
            if (rc != 0 || out.size() != clip.clean.size()) {
                std::fprintf(stderr, "%s/%s: run failed (%d)\n", specs[k].name.c_str(),
                             level.name.c_str(), rc);
                continue;
            }
            const float sigma = testkit::run_noise_sigma(log);
            for (std::size_t i = 0; i < out.size(); ++i) {
                put_u32(f, static_cast<std::uint32_t>(clip.w));
                put_u32(f, static_cast<std::uint32_t>(clip.h));
                put_pair(f, sigma, static_cast<std::uint32_t>(i), out[i], clip.clean[i]);
                ++pairs;
            }
            std::fprintf(stderr, "clip %zu/%zu %s/%s: %dx%d sigma %.0f\n", k + 1, specs.size(),
                         specs[k].name.c_str(), level.name.c_str(), clip.w, clip.h, sigma);
        }
    }
    return pairs;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: dump_postfilter_pairs <output.bin> [--real [--per-photo N] "
                     "[--no-clean] | --scenes N | --harness | --harness-real] [--size WxH] "
                     "[--frames N] [--quiet]\n");
        return 2;
    }
    int scenes = 24, width = 384, height = 256, frames = 6, per_photo = 2;
    bool harness = false, harness_real = false, quiet = false, real = false, clean = true;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--harness") == 0) harness = true;
        if (std::strcmp(argv[i], "--harness-real") == 0) harness_real = true;
        if (std::strcmp(argv[i], "--quiet") == 0) quiet = true;
        if (std::strcmp(argv[i], "--no-clean") == 0) clean = false;
        if (std::strcmp(argv[i], "--real") == 0) {
            real = true;
            width = 512;
            height = 384;
            frames = 16;
        }
    }
    if (harness) {
        scenes = 6;
        width = 512;
        height = 384;
        frames = 16;
    }
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--scenes") == 0) scenes = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--frames") == 0) frames = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--per-photo") == 0) per_photo = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--size") == 0 &&
            std::sscanf(argv[i + 1], "%dx%d", &width, &height) != 2)
            return 2;
    }
    width &= ~1;
    height &= ~1;
    if (scenes < 1 || frames < 1 || per_photo < 1 || width < 16 || height < 16) return 2;
    accel_install_bridge();
    std::FILE *f = std::fopen(argv[1], "wb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    if (real || harness_real) {
        std::fwrite("CGT3", 1, 4, f);
        put_u32(f, 0);  // pair count, written at the end
        const std::uint32_t pairs =
            harness_real
                ? dump_real(f, testkit::real_clip_specs(), testkit::real_noise_levels())
                : dump_real(f, testkit::training_clip_specs(frames, per_photo, width, height),
                            testkit::training_noise_levels(clean));
        std::fseek(f, 4, SEEK_SET);
        put_u32(f, pairs);
        const bool ok = std::fclose(f) == 0;
        std::printf("%u pairs of real clips written to %s\n", pairs, argv[1]);
        return ok ? 0 : 1;
    }
    std::fwrite("CGT2", 1, 4, f);
    put_u32(f, 0);  // pair count, written at the end
    put_u32(f, static_cast<std::uint32_t>(width));
    put_u32(f, static_cast<std::uint32_t>(height));
    // Noise levels spanning the harness's two and beyond; seeds apart from the
    // harness's (1) so its scenes are never trained on.
    // The quiet end matters most: there the temporal filter leaves little
    // noise, and a network that has not seen it takes detail for noise.
    const float reads[] = {150, 250, 400, 550, 700, 1000, 1200, 1600};
    const float shots[] = {1, 2, 4, 6, 8, 12, 16, 24};
    const testkit::Motion motions[] = {testkit::Motion::Still, testkit::Motion::Pan,
                                       testkit::Motion::MovingObject};
    // Quiet scenes have seeds of their own, apart from both sets above.
    const std::uint64_t seed_base = quiet ? 500000 : 0;
    const float span = quiet ? 0.5f : 1.0f;
    std::uint32_t pairs = 0;
    for (int s = 0; s < scenes; ++s) {
        testkit::SceneParams p;
        p.width = width;
        p.height = height;
        p.frames = frames;
        p.motion = motions[s % 3];
        if (harness) {
            // The harness's scenes: defaults but for size, length, motion and noise.
            p.read_sigma = s < 3 ? 400.0f : 1200.0f;
            p.shot_gain = s < 3 ? 4.0f : 16.0f;
        } else if (s % 2 == 1) {
            // Mosaic scenes: the sharp fine texture the standard scene lacks,
            // at noise levels drawn between the quietest and noisiest above.
            const std::uint64_t k = 0xD1CE5ull + seed_base + static_cast<std::uint64_t>(s) * 104729;
            p.content = testkit::Content::Mosaic;
            p.seed = k;
            p.read_sigma = 150.0f * std::pow(11.0f, span * unit(k, 1));
            p.shot_gain = 1.0f * std::pow(24.0f, span * unit(k, 2));
            p.pan_dx = -4.0f + 8.0f * unit(k, 3);
            p.pan_dy = -2.0f + 4.0f * unit(k, 4);
            p.object_dx = (unit(k, 5) < 0.5f ? -1.0f : 1.0f) * (0.5f + 5.5f * unit(k, 6));
            p.object_dy = -2.5f + 5.0f * unit(k, 7);
            p.object_radius = 0.1f + 0.15f * unit(k, 8);
            p.background_pans = unit(k, 9) < 0.6f;
        } else {
            p.read_sigma = reads[s % (quiet ? 4 : 8)];
            p.shot_gain = shots[(s / 3 + s) % (quiet ? 4 : 8)];
            p.pan_dx = 0.5f + static_cast<float>(s % 4);
            p.pan_dy = 0.25f * static_cast<float>(s % 3);
            p.seed = 1000 + seed_base + static_cast<std::uint64_t>(s) * 7919;
        }
        const testkit::SceneClip clip = testkit::make_scene(p);
        std::vector<std::vector<std::uint16_t>> out;
        DenoiseCConfig cfg{};
        cfg.temporal_filter_mode =
            (s % 4 == 3 && !harness) ? TemporalFilterMode::VstBilateral : TemporalFilterMode::Nlm;
        // The run's diagnostics are not wanted here.
        std::fflush(stderr);
        const int saved = dup(2);
        std::FILE *null = std::fopen("/dev/null", "w");
        if (null) dup2(fileno(null), 2);
        const DenoiseResult rc = testkit::denoise_scene(clip, cfg, &out);
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        if (null) std::fclose(null);
        if (rc != 0 || out.size() != clip.clean.size()) {
            std::fprintf(stderr, "scene %d: run failed (%d)\n", s, rc);
            continue;
        }
        // The run estimates its sigma from the first noisy frame.
        const float sigma =
            denoise_noise_floor(estimate_noise_sigma(clip.noisy[0].data(), width, height));
        for (std::size_t i = 0; i < out.size(); ++i) {
            put_pair(f, sigma, static_cast<std::uint32_t>(i), out[i], clip.clean[i]);
            ++pairs;
        }
        std::fprintf(stderr, "scene %d/%d: read %.0f shot %.0f sigma %.0f, %zu pairs\n", s + 1,
                     scenes, p.read_sigma, p.shot_gain, sigma, out.size());
    }
    std::fseek(f, 4, SEEK_SET);
    put_u32(f, pairs);
    const bool ok = std::fclose(f) == 0;
    std::printf("%u pairs of %dx%d written to %s\n", pairs, width, height, argv[1]);
    return ok ? 0 : 1;
}
