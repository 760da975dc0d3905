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
