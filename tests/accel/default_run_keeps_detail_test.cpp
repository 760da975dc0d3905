// The default run, from a DNG sequence to DNG, keeps what is really in the
// picture: small static bright things, clean clips, every row and column of
// every colour-filter phase; and still takes out a hot pixel.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "accel/accel_bridge.h"
#include "core/denoise/bridge.h"
#include "core/denoise/denoise.h"
#include "core/formats/frame_source.h"
#include "tests/fixtures/ari_builder.h"
#include "tests/fixtures/crm_encoder.h"
#include "tests/fixtures/dng_builder.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/synthetic_scene.h"
#include "tests/fixtures/temp_dir.h"

using namespace testkit;

namespace {

using Frame = std::vector<std::uint16_t>;

class DefaultRun : public testing::Test {
  protected:
    void SetUp() override { accel_install_bridge(); }
    void TearDown() override { bridge_install(bridge_defaults()); }
};

void write_folder(const std::string &folder, const std::vector<Frame> &frames, int w, int h,
                  std::uint32_t cfa = 0) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        DngFixture f = dng_fixture(w, h, 16, 1);
        f.cfa = cfa;
        f.samples = frames[i];
        write_dng(folder + "/A001_" + std::to_string(i + 1) + ".dng", f);
    }
}

std::vector<Frame> read_all(const std::string &path) {
    FrameSource src;
    std::vector<Frame> frames;
    if (frame_source_open(&src, path.c_str()) != 0) return frames;
    Frame f(std::size_t(src.width) * src.height);
    while (frame_source_read(&src, f.data()) == 0) frames.push_back(f);
    frame_source_close(&src);
    return frames;
}

// What the window and the command line run with unless told otherwise: the
// clip's own hot-pixel estimate on, the post-filter off.
DenoiseCConfig default_config() {
    DenoiseCConfig cfg{};
    cfg.auto_dark_frame = 1;
    return cfg;
}

// The run's output of the clip at `in`, written to `out` and read back.
std::vector<Frame> denoise_path(const std::string &in, const std::string &out, DenoiseCConfig cfg,
                                std::string *log = nullptr) {
    LogCapture captured;
    const DenoiseResult rc = denoise_file(in.c_str(), out.c_str(), &cfg, nullptr, nullptr);
    const std::string said = captured.take();
    if (log) *log = said;
    EXPECT_EQ(rc, DENOISE_OK) << said;
    return read_all(out);
}

// The denoised frames of `frames` under cfg ,
// written as DNG and read back; `log` gets the run's messages.
std::vector<Frame> denoise(const std::vector<Frame> &frames, int w, int h, DenoiseCConfig cfg,
                           std::uint32_t cfa = 0, std::string *log = nullptr) {
    TempDir dir;
    const std::string in = dir.file("in");
    write_folder(in, frames, w, h, cfa);
    return denoise_path(in, dir.file("out"), cfg, log);
}

}  // namespace

// Bright squares of 2 x 2 to 6 x 6 samples on a noisy static background keep
// their height; a single sample that is bright in every frame is a defect
// and goes.
TEST_F(DefaultRun, KeepsSmallStaticDetailsAndRemovesAHotPixel) {
    const int W = 256, H = 128, kLevel = 6024, kBright = 41024;
    const int sizes[] = {2, 3, 4, 5, 6};
    const auto square_x = [](int i) { return 20 + 40 * i; };
    const int hot_x = 231, hot_y = 97;  // a blue sample
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 300.0f);
    std::vector<Frame> frames(8, Frame(W * H));
    for (Frame &f : frames) {
        for (auto &v : f) v = static_cast<std::uint16_t>(std::lround(kLevel + noise(rng)));
        for (int i = 0; i < 5; ++i)
            for (int y = 50; y < 50 + sizes[i]; ++y)
                for (int x = square_x(i); x < square_x(i) + sizes[i]; ++x) f[y * W + x] = kBright;
        f[hot_y * W + hot_x] = static_cast<std::uint16_t>(f[hot_y * W + hot_x] + 20000);
    }
    std::string log;
    const std::vector<Frame> out = denoise(frames, W, H, default_config(), 0, &log);
    ASSERT_EQ(out.size(), frames.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
        const Frame &f = out[k];
        for (int i = 0; i < 5; ++i) {
            double sum = 0;
            for (int y = 50; y < 50 + sizes[i]; ++y)
                for (int x = square_x(i); x < square_x(i) + sizes[i]; ++x) sum += f[y * W + x];
            const double height = sum / (sizes[i] * sizes[i]) - kLevel;
            EXPECT_GE(height, 0.95 * (kBright - kLevel)) << "square " << sizes[i] << " frame " << k;
        }
        EXPECT_NEAR(f[hot_y * W + hot_x], kLevel, 1500) << "frame " << k;
    }
    EXPECT_NE(log.find("found 1 hot pixels"), std::string::npos) << log;
}

// A noise-free clip comes back as it went in, still or panning, with the
// default filter and with the variance-stabilised one.
TEST_F(DefaultRun, ACleanClipComesBackUnharmed) {
    struct Case {
        Motion motion;
        std::int32_t mode;
    };
    for (const Case c : {Case{Motion::Still, 0}, Case{Motion::Pan, 0}, Case{Motion::Still, 2},
                         Case{Motion::Pan, 2}}) {
        SCOPED_TRACE(testing::Message() << "motion " << int(c.motion) << " mode " << c.mode);
        SceneParams p;
        p.width = 256;
        p.height = 128;
        p.frames = 8;
        p.motion = c.motion;
        p.read_sigma = 0.0f;
        p.shot_gain = 0.0f;
        const SceneClip clip = make_scene(p);
        DenoiseCConfig cfg = default_config();
        cfg.temporal_filter_mode = TemporalFilterMode{c.mode};
        const std::vector<Frame> out = denoise(clip.noisy, p.width, p.height, cfg);
        ASSERT_EQ(out.size(), clip.clean.size());
        double sq = 0;
        std::size_t n = 0;
        for (std::size_t k = 0; k < out.size(); ++k)
            for (std::size_t i = 0; i < out[k].size(); ++i, ++n) {
                const double d = double(out[k][i]) - clip.clean[k][i];
                sq += d * d;
            }
        EXPECT_LT(std::sqrt(sq / double(n)), 20.0);
    }
}

// Whatever the sensor's colour-filter phase, the first and last rows and
// columns of every output frame carry the picture in the right colours: a
// flat field of three levels (red, green, blue) comes back flat to its
// edges, red at the top left, from DNG sequences of the four phases, from
// both mosaics of ARRIRAW and from CRM clips of the four Bayer layouts.
TEST_F(DefaultRun, EveryPhaseKeepsItsEdges) {
    const int W = 64, H = 48;
    // Multiples of 16, so that 12-bit sources hold them exactly.
    const int kLevel[3] = {4000, 6000, 9008};  // R, G, B
    // The colour (0 R, 1 G, 2 B) at each 2 x 2 cell position of the four
    // patterns, in the order of the codes DNG and CRM share.
    const int kColour[4][4] = {{0, 1, 1, 2}, {1, 0, 2, 1}, {1, 2, 0, 1}, {2, 1, 1, 0}};
    std::mt19937 rng(9);
    std::normal_distribution<float> noise(0.0f, 200.0f);
    const auto sample = [&](int colour) {
        return static_cast<std::uint16_t>(std::lround(kLevel[colour] + noise(rng)));
    };
    // Sensor mosaics of a pattern.
    const auto mosaics = [&](int pattern) {
        std::vector<Frame> frames(6, Frame(W * H));
        for (Frame &f : frames)
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    f[y * W + x] = sample(kColour[pattern][(y & 1) * 2 + (x & 1)]);
        return frames;
    };
    enum class Source { Dng, Ari, Crm };
    struct Case {
        const char *what;
        Source source;
        int pattern;
        const char *camera = nullptr;  // of ARRIRAW frames
    };
    for (const Case c : {Case{"DNG RGGB", Source::Dng, 0}, Case{"DNG GRBG", Source::Dng, 1},
                         Case{"DNG GBRG", Source::Dng, 2}, Case{"DNG BGGR", Source::Dng, 3},
                         Case{"ARRIRAW GRBG", Source::Ari, 1, "ALEXA Mini"},
                         Case{"ARRIRAW GBRG", Source::Ari, 2, "ALEXA Mini LF"},
                         Case{"CRM RGGB", Source::Crm, 0}, Case{"CRM GRBG", Source::Crm, 1},
                         Case{"CRM GBRG", Source::Crm, 2}, Case{"CRM BGGR", Source::Crm, 3}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string in = dir.file("in");
        std::string out = dir.file("out");
        if (c.source == Source::Dng) {
            write_folder(in, mosaics(c.pattern), W, H, static_cast<std::uint32_t>(c.pattern));
        } else if (c.source == Source::Ari) {
            ASSERT_EQ(::mkdir(in.c_str(), 0755), 0);
            AriSpec spec;
            spec.width = W;
            spec.height = H;
            spec.camera = c.camera;
            spec.software = c.camera;
            const std::vector<Frame> frames = mosaics(c.pattern);
            for (std::size_t i = 0; i < frames.size(); ++i) {
                std::vector<std::uint16_t> s12(frames[i].size());
                for (std::size_t k = 0; k < s12.size(); ++k) s12[k] = frames[i][k] >> 4;
                write_file(in + "/A_" + std::to_string(i + 1) + ".ari", ari_file(spec, s12));
            }
            out += ".mov";
        } else {
            // The planes are R, G1, G2, B wherever the layout puts them.
            CrmFrameSpec spec;
            spec.plane_width = W / 2;
            spec.plane_height = H / 2;
            spec.tile_width = spec.tile_height = 0;
            spec.cfa_layout = static_cast<std::uint32_t>(c.pattern);
            std::vector<CrmFrame> frames;
            for (int i = 0; i < 6; ++i) {
                std::vector<std::vector<std::int32_t>> planes(4);
                for (int k = 0; k < 4; ++k)
                    for (int n = 0; n < W * H / 4; ++n)
                        planes[k].push_back((sample(k == 0 ? 0 : k == 3 ? 2 : 1) >> 4) - 2048);
                frames.push_back(build_crm_frame(spec, planes));
            }
            in += ".crm";
            write_file(in, build_crm_clip(frames));
            out += ".mov";
        }
        const std::vector<Frame> got = denoise_path(in, out, default_config());
        ASSERT_EQ(got.size(), 6u);
        for (std::size_t k = 0; k < got.size(); ++k) {
            ASSERT_EQ(got[k].size(), std::size_t(W * H));
            // Each colour's mean along a line of n samples from (x0, y0).
            const auto check = [&](const char *line, int x0, int y0, int dx, int dy, int n) {
                double sum[3] = {}, count[3] = {};
                for (int i = 0; i < n; ++i) {
                    const int x = x0 + i * dx, y = y0 + i * dy;
                    const int colour = kColour[0][(y & 1) * 2 + (x & 1)];
                    sum[colour] += got[k][y * W + x];
                    ++count[colour];
                }
                for (int colour = 0; colour < 3; ++colour) {
                    if (count[colour] == 0) continue;
                    EXPECT_NEAR(sum[colour] / count[colour], kLevel[colour], 150)
                        << line << ", colour " << colour << ", frame " << k;
                }
            };
            check("first row", 0, 0, 1, 0, W);
            check("last row", 0, H - 1, 1, 0, W);
            check("first column", 0, 0, 0, 1, H);
            check("last column", W - 1, 0, 0, 1, H);
        }
    }
}
