// A "CMP1" payload (the first 85 bytes) and a frame (the rest), decoded into
// a Bayer frame of the payload's size, every sample of a decoded frame checked
// to be written.
#include <cstdint>
#include <vector>

#include "core/formats/crm/crm_dec.h"
#include "fuzz/fuzz_util.h"

namespace {
constexpr std::size_t kHeader = 85;
constexpr std::uint32_t kMaxPlane = 128;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < kHeader) return 0;
    Cmp1Header h{};
    crm_parse_cmp1(data, kHeader, &h);
    if (h.width > kMaxPlane || h.height > kMaxPlane) return 0;
    const std::int32_t stride = static_cast<std::int32_t>(2 * h.width);
    CrmDecoder *d = crm_decoder_alloc();
    if (crm_decoder_init(d, &h) == 0) {
        fuzz::check_every_sample_written(
            std::size_t{4} * h.width * h.height, [&](std::uint16_t *out) {
                return crm_decode_frame(d, data + kHeader,
                                        static_cast<std::int64_t>(size - kHeader), out, stride);
            });
    }
    crm_decoder_free(d);
    return 0;
}
