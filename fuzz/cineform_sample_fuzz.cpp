// One CineForm sample's bytes decoded as a frame of a fixed small size, as
// 4:2:2 or (first byte odd) as a Bayer frame. With bit 2 of the first byte
// set, the rest of the input patches a valid sample made by the encoder (a
// 3-byte offset and a byte to XOR per patch), which reaches the band decoder
// and the reconstruction far more often than random bytes do.
#include <cstdint>
#include <vector>

#include "core/formats/cineform/cineform_dec.h"
#include "core/formats/cineform/cineform_enc.h"

namespace {

const std::vector<std::uint8_t> &valid_sample() {
    static const std::vector<std::uint8_t> sample = [] {
        std::vector<std::uint16_t> p[3];
        p[0].resize(64 * 32);
        p[1].resize(32 * 32);
        p[2].resize(32 * 32);
        for (int c = 0; c < 3; ++c)
            for (std::size_t i = 0; i < p[c].size(); ++i)
                p[c][i] = std::uint16_t((i * 37 + (i / 64) * 11 + c * 100) % 1024);
        const std::uint16_t *planes[3] = {p[0].data(), p[1].data(), p[2].data()};
        const std::int32_t strides[3] = {64, 32, 32};
        CineformEncoder *enc = nullptr;
        const CineformEncParams params{64, 32, 0};
        std::vector<std::uint8_t> out;
        if (cineform_enc_init(&enc, &params) == 0) {
            out.resize(std::size_t(cineform_enc_max_sample_size(enc)));
            const std::int32_t n = cineform_enc_encode_frame(enc, planes, strides, out.data(),
                                                             std::int32_t(out.size()));
            out.resize(n > 0 ? std::size_t(n) : 0);
            cineform_enc_free(enc);
        }
        return out;
    }();
    return sample;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    CineformInfo info{};
    info.width = 64;
    info.height = 32;
    info.frame_count = 1;
    const std::uint8_t mode = size > 0 ? data[0] : 0;
    const bool bayer = mode & 1;
    info.bayer = bayer ? 1 : 0;
    info.channels = bayer ? 4 : 3;
    info.chroma_format = bayer ? 0 : 1;
    std::int32_t info_set = mode & 2 ? 0 : 1;
    std::vector<std::uint8_t> bytes;
    if ((mode & 4) && !bayer) {
        bytes = valid_sample();
        for (std::size_t i = 1; i + 4 <= size && !bytes.empty(); i += 4) {
            const std::size_t off =
                (std::size_t(data[i]) << 16 | std::size_t(data[i + 1]) << 8 | data[i + 2]) %
                bytes.size();
            bytes[off] ^= data[i + 3];
        }
        if (size % 7 == 3 && !bytes.empty())
            bytes.resize(bytes.size() - data[size - 1] % bytes.size());
    } else if (size > 1) {
        bytes.assign(data + 1, data + size);
    }
    std::vector<std::uint16_t> out(64 * 32 * 2);
    cineform_dec_decode_sample(&info, &info_set, bytes.data(), bytes.size(), out.data());
    return 0;
}
