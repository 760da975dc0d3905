#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "accel/accel_bridge.h"
#include "accel/person_mask/person_mask_log.h"
#include "accel/person_mask/person_segmentor.h"
#include "accel/postfilter/mps_postfilter.h"
#include "platform/graph/graph.h"
#include "platform/ml.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/onnx_builder.h"
#include "tests/fixtures/temp_dir.h"

namespace {

// Hands back a fixed answer and keeps the picture it was given.
class FakeBackend : public PersonSegmentationBackend {
  public:
    FakeBackend(SegmentationStatus status, GreyPicture mask, GreyPicture *seen)
        : status_(status), mask_(std::move(mask)), seen_(seen) {}
    SegmentationStatus segment(const GreyPicture &picture, GreyPicture *mask) override {
        if (seen_) *seen_ = picture;
        *mask = mask_;
        return status_;
    }
    std::string name() const override { return "a fake"; }

  private:
    SegmentationStatus status_;
    GreyPicture mask_;
    GreyPicture *seen_;
};

PersonSegmentor with(SegmentationStatus s, GreyPicture mask = {}, GreyPicture *seen = nullptr) {
    return PersonSegmentor(std::make_unique<FakeBackend>(s, std::move(mask), seen));
}

GreyPicture constant_mask(int w, int h, std::uint8_t v) {
    return {w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h, v)};
}

// Box filter with edge samples repeated, computed tap by tap.
std::vector<float> reference_blur(const std::vector<float> &in, int w, int h, int r) {
    auto clampi = [](int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; };
    std::vector<float> rows(in.size()), out(in.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0;
            for (int d = -r; d <= r; ++d) s += in[y * w + clampi(x + d, 0, w - 1)];
            rows[y * w + x] = static_cast<float>(s / (2 * r + 1));
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0;
            for (int d = -r; d <= r; ++d) s += rows[clampi(y + d, 0, h - 1) * w + x];
            out[y * w + x] = static_cast<float>(s / (2 * r + 1));
        }
    return out;
}

TEST(PersonSegmentor, PictureIsTheQuadMeanInEightBitsAndOddEdgesAreLeftOut) {
    const int w = 7, h = 5;  // odd both ways: a 3 x 2 mask
    std::vector<std::uint16_t> frame(w * h, 0);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
            frame[y * w + x] = 65535;     // quad (0, 0)
            frame[y * w + 2 + x] = 1023;  // quad (0, 1)
        }
    frame[w - 1] = 65535;            // the last column is not part of any quad
    frame[(h - 1) * w + 2] = 65535;  // nor the last row
    frame[2 * w + 4] = 4096;         // quad (1, 2): 4096 >> 10 = 4
    GreyPicture seen;
    PersonSegmentor seg = with(SegmentationStatus::NoPerson, {}, &seen);
    const float *mask = seg.segment(frame.data(), w, h);
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(seg.maskWidth(), 3);
    EXPECT_EQ(seg.maskHeight(), 2);
    EXPECT_EQ(seg.maskCount(), 6);
    EXPECT_EQ(seen.width, 3);
    EXPECT_EQ(seen.height, 2);
    EXPECT_EQ(seen.pixels, (std::vector<std::uint8_t>{255, 3, 0, 0, 0, 4}));
    // No person found: zeros, not null.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(mask[i], 0.0f);
}

TEST(PersonSegmentor, OutcomesOfTheBackend) {
    std::vector<std::uint16_t> frame(16 * 12, 30000);
    // No segmentation (the default of a build without a model): no mask.
    PersonSegmentor none(std::make_unique<NoSegmentationBackend>());
    EXPECT_EQ(none.segment(frame.data(), 16, 12), nullptr);
    // A mask without samples counts as no person.
    PersonSegmentor empty = with(SegmentationStatus::Mask, GreyPicture{});
    const float *m = empty.segment(frame.data(), 16, 12);
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 48; ++i) EXPECT_EQ(m[i], 0.0f);
    // A person everywhere, at another size than the picture: 1 after the blur.
    PersonSegmentor full = with(SegmentationStatus::Mask, constant_mask(5, 3, 255));
    m = full.segment(frame.data(), 16, 12);
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 48; ++i) EXPECT_FLOAT_EQ(m[i], 1.0f);
    // Frames with no quad give no mask.
    EXPECT_EQ(full.segment(frame.data(), 1, 12), nullptr);
    EXPECT_EQ(full.segment(nullptr, 16, 12), nullptr);
}

TEST(PersonSegmentor, ResamplesFromTheTopLeftCornerThenBlurs) {
    // A 3-column ramp 0, 30, 60 onto 6 columns: fx = c / 2.
    GreyPicture ramp{3, 1, {0, 30, 60}};
    PersonSegmentor seg = with(SegmentationStatus::Mask, ramp);
    std::vector<std::uint16_t> frame(12 * 4, 0);
    const float *m = seg.segment(frame.data(), 12, 4);
    ASSERT_NE(m, nullptr);
    const float row[6] = {0, 15, 30, 45, 60, 60};  // the last column clamps at x1
    std::vector<float> want(12);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 6; ++c) want[r * 6 + c] = row[c] / 255.0f;
    want = reference_blur(want, 6, 2, 2);
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(m[i], want[i], 1e-6f) << i;
}

TEST(PersonSegmentor, NewFrameSizeReplacesTheMask) {
    PersonSegmentor seg = with(SegmentationStatus::NoPerson);
    std::vector<std::uint16_t> frame(64, 0);
    ASSERT_NE(seg.segment(frame.data(), 8, 4), nullptr);
    EXPECT_EQ(seg.maskCount(), 8);
    ASSERT_NE(seg.segment(frame.data(), 4, 8), nullptr);  // same count, other shape
    EXPECT_EQ(seg.maskWidth(), 2);
    EXPECT_EQ(seg.maskHeight(), 4);
    ASSERT_NE(seg.segment(frame.data(), 8, 8), nullptr);
    EXPECT_EQ(seg.maskCount(), 16);
    EXPECT_EQ(seg.maskWidth(), 4);
    EXPECT_EQ(seg.maskHeight(), 4);
}

TEST(PersonSegmentor, BoxBlur) {
    // A single 1 spreads to a 5 x 5 square of 1/25.
    std::vector<float> dot(9 * 9, 0.0f);
    dot[4 * 9 + 4] = 1.0f;
    PersonSegmentor::boxBlurMask(dot.data(), 9, 9, 2);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) {
            const bool inside = y >= 2 && y <= 6 && x >= 2 && x <= 6;
            EXPECT_NEAR(dot[y * 9 + x], inside ? 1.0f / 25 : 0.0f, 1e-6f);
        }
    // Every size against the tap-by-tap filter, lines shorter than the
    // filter included.
    for (auto [w, h] : {std::pair{1, 1}, std::pair{2, 1}, std::pair{1, 2}, std::pair{2, 7},
                        std::pair{5, 3}, std::pair{13, 6}}) {
        std::vector<float> v(w * h);
        for (int i = 0; i < w * h; ++i) v[i] = static_cast<float>((i * 7919) % 23) / 23.0f;
        const std::vector<float> want = reference_blur(v, w, h, 2);
        PersonSegmentor::boxBlurMask(v.data(), w, h, 2);
        for (int i = 0; i < w * h; ++i) EXPECT_NEAR(v[i], want[i], 1e-5f) << w << "x" << h;
    }
    std::vector<float> ones(6 * 4, 1.0f);
    PersonSegmentor::boxBlurMask(ones.data(), 6, 4, 2);
    for (float v : ones) EXPECT_FLOAT_EQ(v, 1.0f);
}

// The supplied model makes the masks. Without one, with a file OpenCV cannot
// read, or with a model that fails on the picture, OpenCV's people detector
// makes them and standard error says why: a run goes on with masks either way.
TEST(PersonSegmentor, SuppliedModelFirstThenThePeopleDetector) {
    testkit::TempDir dir;
    const std::string models = dir.file("models");
    ASSERT_EQ(std::system(("mkdir -p '" + models + "'").c_str()), 0);
    std::vector<std::uint16_t> frame(8 * 8);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint16_t>(i * 1000);
    GreyPicture seen;
    PersonSegmentor probe = with(SegmentationStatus::NoPerson, {}, &seen);
    probe.segment(frame.data(), 8, 8);
    std::vector<float> identity(16);
    for (int i = 0; i < 16; ++i) identity[i] = seen.pixels[i] / 255.0f;
    identity = reference_blur(identity, 4, 4, 2);

    const char *old = std::getenv("CALMGRAIN_RESOURCES");
    const std::string saved = old ? old : "";
    setenv("CALMGRAIN_RESOURCES", dir.path().c_str(), 1);
    const std::string detector = "OpenCV's HOG people detector";
    struct Case {
        const char *what;
        std::vector<std::uint8_t> file;  // none when empty
        std::string name;                // what the segmentor says makes the masks
        const char *said;                // on standard error, "" for nothing
        bool model_mask;                 // the identity model's mask, else no person
    } const cases[] = {
        {"no model", {}, detector, "", false},
        {"a model", testkit::onnx_plane_model_named("image", "mask", 1.0f, 0.0f, false),
         "the model " + models + "/PersonSegmentation.onnx, else " + detector, "", true},
        {"an unreadable file", {1, 2, 3}, detector, "was refused", false},
        {"a model with other inputs",
         testkit::onnx_plane_model_named("input", "mask", 1.0f, 0.0f, false),
         "the model " + models + "/PersonSegmentation.onnx, else " + detector,
         "makes the masks from now on", false},
    };
    for (const Case &c : cases) {
        std::remove((models + "/PersonSegmentation.onnx").c_str());
        if (!c.file.empty()) testkit::write_file(models + "/PersonSegmentation.onnx", c.file);
        testkit::LogCapture captured;
        PersonSegmentor seg(person_segmentation_default_backend());
        const std::string name = seg.backendName();
        const float *m = seg.segment(frame.data(), 8, 8);
        const std::string log = captured.take();
        EXPECT_EQ(name, c.name) << c.what;
        if (*c.said)
            EXPECT_NE(log.find(c.said), std::string::npos) << c.what << ": " << log;
        else
            EXPECT_EQ(log, "") << c.what;
        ASSERT_NE(m, nullptr) << c.what;
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(m[i], c.model_mask ? identity[i] : 0.0f, 1e-5f) << c.what << " " << i;
    }
    if (old)
        setenv("CALMGRAIN_RESOURCES", saved.c_str(), 1);
    else
        unsetenv("CALMGRAIN_RESOURCES");
}

// A picture that matches the last one (the post-filter's second pass over the
// same frame, a still scene) reuses its mask; one that changed is segmented.
TEST(PersonSegmentor, SegmentsEachPictureOnce) {
    struct Counting : PersonSegmentationBackend {
        int calls = 0;
        SegmentationStatus segment(const GreyPicture &, GreyPicture *) override {
            ++calls;
            return SegmentationStatus::NoPerson;
        }
        std::string name() const override { return "counting"; }
    };
    auto backend = std::make_unique<Counting>();
    Counting *counting = backend.get();
    PersonSegmentor seg(std::move(backend));
    std::vector<std::uint16_t> frame(64 * 48, 20000);
    seg.segment(frame.data(), 64, 48);
    for (std::size_t i = 0; i < frame.size(); i += 7) frame[i] += 900;  // noise-like, below a level
    seg.segment(frame.data(), 64, 48);
    EXPECT_EQ(counting->calls, 1);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) frame[y * 64 + x] = 60000;  // something moved in one corner
    seg.segment(frame.data(), 64, 48);
    EXPECT_EQ(counting->calls, 2);
    seg.segment(frame.data(), 48, 64);  // same samples, another shape
    EXPECT_EQ(counting->calls, 3);
}

TEST(PersonMaskLog, SaysWhetherFramesHaveAMaskEachTimeThatChanges) {
    testkit::LogCapture captured;
    PersonMaskLog log("the detector");
    const std::vector<float> people{1, 0.9f, 0, 0}, none(4, 0.0f), faint{0.4f, 0.2f, 0, 0};
    for (const float *m : {people.data(), people.data(), none.data(), faint.data(),
                           static_cast<const float *>(nullptr), people.data()})
        log.frame(m, 4);
    EXPECT_EQ(captured.text(),
              "person_mask: masks from the detector\n"
              "person_mask: people found, the mask covers 50.0 % of the frame\n"
              "person_mask: no person found, the mask is empty\n"
              "person_mask: no mask could be made, the post-filter runs without one\n"
              "person_mask: people found, the mask covers 50.0 % of the frame\n");
}

// The segmentor's mask reaches the CNN post-filter's blend: quads under a
// person keep their samples, the rest are filtered as without protection;
// with no segmentation the plain blend runs.
TEST(PersonMaskProvider, ProtectsWhatTheSegmentorMarks) {
    const int w = 40, h = 8, hw = w / 2, hh = h / 2;
    std::vector<std::uint16_t> in(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<std::uint16_t>(3000 + (i * 7919) % 50000);
    // A network predicting half of each plane as noise.
    const auto filter = [] {
        auto g = std::make_unique<graph::Graph>();
        const graph::NodeId x = g->placeholder("input", {-1, 1, -1, -1});
        graph::Tensor k({1, 1, 1, 1});
        k.data[0] = 0.5f;
        const graph::NodeId o = g->conv2d("conv", x, g->constant("w", k), {});
        return MPSPostFilter::withGraph(std::move(g), x, o, GraphType::dncnn, 1, 8);
    };
    const auto run = [&](PersonSegmentor *segmentor, int protect) {
        auto f = filter();
        EXPECT_TRUE(f);
        if (!f) return in;
        if (segmentor) f->setMaskProvider(accel_person_mask_provider(segmentor));
        f->setSubjectProtection(protect, 0, 1.0f);
        std::vector<std::uint16_t> out = in;
        f->process(out.data(), w, h, 1.0f);
        return out;
    };
    const std::vector<std::uint16_t> plain = run(nullptr, 0);
    ASSERT_NE(plain, in);

    // A person over the left half of the picture.
    GreyPicture person = constant_mask(hw, hh, 0);
    for (int y = 0; y < hh; ++y)
        for (int x = 0; x < hw / 2; ++x) person.pixels[static_cast<std::size_t>(y * hw + x)] = 255;
    PersonSegmentor segmentor = with(SegmentationStatus::Mask, person);
    const std::vector<std::uint16_t> got = run(&segmentor, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * w + x);
            // Beyond the blur's reach on either side of the mask's edge.
            if (x / 2 < hw / 2 - 2) {
                EXPECT_EQ(got[i], in[i]) << x << "," << y;
            } else if (x / 2 >= hw / 2 + 2) {
                EXPECT_EQ(got[i], plain[i]) << x << "," << y;
            }
        }

    PersonSegmentor none(std::make_unique<NoSegmentationBackend>());
    EXPECT_EQ(run(&none, 1), plain);
}

}  // namespace
