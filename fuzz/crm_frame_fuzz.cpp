// A "CMP1" payload (the first 85 bytes) and a frame (the rest), decoded into
// a fixed-size Bayer frame.
#include <cstdint>
#include <vector>

#include "core/formats/crm/crm_dec.h"

namespace {
constexpr std::size_t kHeader = 85;
constexpr std::uint32_t kMaxPlane = 128;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < kHeader) return 0;
    Cmp1Header h{};
    crm_parse_cmp1(data, kHeader, &h);
    if (h.width > kMaxPlane || h.height > kMaxPlane) return 0;
    static std::vector<std::uint16_t> out(4 * kMaxPlane * kMaxPlane);
    CrmDecoder *d = crm_decoder_alloc();
    crm_decoder_init(d, &h);
    crm_decode_frame(d, data + kHeader, static_cast<std::int64_t>(size - kHeader), out.data(),
                     static_cast<std::int32_t>(2 * kMaxPlane));
    crm_decoder_free(d);
    return 0;
}
