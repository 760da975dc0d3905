#include <gtest/gtest.h>

#include "core/formats/crm_dec.h"
#include "tests/fixtures/crm_encoder.h"

using namespace testkit;

namespace {

std::vector<std::uint16_t> decode(const CrmFrame &f, std::int32_t *rc) {
    const std::uint32_t scale = f.header.planes == 4 ? 2 : 1;
    const std::uint32_t W = f.header.width * scale, H = f.header.height * scale;
    std::vector<std::uint16_t> out(std::size_t{W} * H, 0xBEEF);
    CrmDecoder *d = crm_decoder_alloc();
    crm_decoder_init(d, &f.header);
    *rc = crm_decode_frame(d, f.bytes.data(), static_cast<std::int64_t>(f.bytes.size()), out.data(),
                           static_cast<std::int32_t>(W));
    crm_decoder_free(d);
    return out;
}

}  // namespace

TEST(CrmDecode, SmokeLossless) {
    CrmFrameSpec spec;
    auto planes = crm_test_planes(spec, 1);
    CrmFrame f = build_crm_frame(spec, planes);
    EXPECT_EQ(f.planes, planes);
    std::int32_t rc;
    auto out = decode(f, &rc);
    ASSERT_EQ(rc, 0);
    auto exp = crm_expected_bayer(f);
    std::size_t bad = 0, first = SIZE_MAX;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i] != exp[i]) {
            ++bad;
            if (first == SIZE_MAX) first = i;
        }
    EXPECT_EQ(bad, 0u) << "first at " << first % 176 << "," << first / 176;
}

TEST(CrmDecode, SmokeTable) {
    struct Case {
        const char *name;
        CrmFrameSpec spec;
    };
    std::vector<Case> cases;
    auto add = [&](const char *name, auto mod) {
        CrmFrameSpec s;
        mod(s);
        cases.push_back({name, s});
    };
    add("q16", [](CrmFrameSpec &s) { s.q = 16; });
    add("qadapt", [](CrmFrameSpec &s) { s.q = 10; s.q_adaptive = true; s.levels = 2; s.trailing = 2; });
    add("qmap", [](CrmFrameSpec &s) { s.qmap = true; s.version = 0x200; s.q = 16; });
    add("qmapL1", [](CrmFrameSpec &s) { s.qmap = true; s.version = 0x200; s.q = 16; s.levels = 1; });
    add("qmapL2", [](CrmFrameSpec &s) { s.qmap = true; s.version = 0x200; s.q = 16; s.levels = 2; });
    add("sampleL1", [](CrmFrameSpec &s) { s.sample_mode = true; s.levels = 1; });
    add("L0coef", [](CrmFrameSpec &s) { s.levels = 0; s.planes = 1; });
    add("L0r0", [](CrmFrameSpec &s) { s.levels = 0; s.sample_mode = true; });
    add("L0r1", [](CrmFrameSpec &s) { s.levels = 0; s.sample_mode = true; s.rounding_code = 1; });
    add("L0r2", [](CrmFrameSpec &s) { s.levels = 0; s.sample_mode = true; s.rounding_code = 2; });
    add("L0r3", [](CrmFrameSpec &s) { s.levels = 0; s.sample_mode = true; s.rounding_code = 3; });
    add("one plane", [](CrmFrameSpec &s) { s.planes = 1; s.bits = 14; });
    add("150/64", [](CrmFrameSpec &s) { s.plane_width = 150; s.tile_width = 64; s.plane_height = 40; s.tile_height = 0; });
    add("odd", [](CrmFrameSpec &s) { s.plane_width = 151; s.tile_width = 64; s.plane_height = 71; s.tile_height = 24; });
    add("enc3", [](CrmFrameSpec &s) { s.encoding = 3; s.bits = 10; s.color_bits = 12; });
    for (const Case &c : cases) {
        auto planes = crm_test_planes(c.spec, 7);
        CrmFrame f = build_crm_frame(c.spec, planes);
        std::int32_t rc;
        auto out = decode(f, &rc);
        ASSERT_EQ(rc, 0) << c.name;
        auto exp = crm_expected_bayer(f);
        std::size_t bad = 0, first = SIZE_MAX;
        for (std::size_t i = 0; i < out.size(); ++i)
            if (out[i] != exp[i]) {
                ++bad;
                if (first == SIZE_MAX) first = i;
            }
        EXPECT_EQ(bad, 0u) << c.name << " first at " << first;
    }
}
