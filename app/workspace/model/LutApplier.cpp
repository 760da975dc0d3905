#include "app/workspace/model/LutApplier.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/vector_lanes.h"

namespace LutApplier {
namespace {

// A pixel's bytes are the only inputs, so where a byte lands on each axis is
// worked out once for all 256 values: the pass is then table look-ups, eight
// lattice reads and the blend, with no division or clamping per pixel.
struct AxisTable {
    std::array<std::int64_t, 256> offset;  // lattice index times the axis stride
    std::array<float, 256> frac;
};

// Written so a NaN falls to the first entry: every comparison with NaN fails.
AxisTable axisTable(float domainMin, float scale, std::int64_t n, std::int64_t stride) {
    AxisTable a{};
    for (int v = 0; v < 256; ++v) {
        const float x = static_cast<float>(v) / 255.0f;
        float u = scale * (x - domainMin);
        if (!(u > 0.0f)) u = 0.0f;
        if (u > 1.0f) u = 1.0f;
        const float t = u * static_cast<float>(n - 1);
        const std::int64_t i = std::min<std::int64_t>(n - 2, static_cast<std::int64_t>(t));
        a.offset[v] = i * stride;
        a.frac[v] = t - static_cast<float>(i);
    }
    return a;
}

std::uint8_t toByte(float y) {
    float v = y * 255.0f;
    if (!(v > 0.0f)) v = 0.0f;
    if (v > 255.0f) v = 255.0f;
    return static_cast<std::uint8_t>(v);
}

// Four lanes hold one lattice entry (red, green, blue, unused), so a corner
// is one load and the three channels are interpolated together.
using lanes::F4;
using lanes::I4;

inline F4 lerp(F4 a, F4 b, F4 f) {
    return a + (b - a) * f;
}

struct Lattice {
    AxisTable r, g, b;
    std::vector<F4> data;
    std::int64_t n;
    float k;
};

void pass3D(const Lattice &t, const std::uint8_t *src, std::uint8_t *dst, std::int64_t count) {
    const std::int64_t n = t.n, nn = n * n;
    const F4 k = F4{} + t.k, zero = F4{}, top = F4{} + 255.0f, unit = F4{} + 255.0f;
    const F4 *lattice = t.data.data();
    for (std::int64_t p = 0; p < count; ++p) {
        const std::uint8_t *s = src + p * 4;
        const std::uint8_t r8 = s[0], g8 = s[1], b8 = s[2], a8 = s[3];
        const F4 *c = lattice + (t.r.offset[r8] + t.g.offset[g8] + t.b.offset[b8]);
        const F4 fr = F4{} + t.r.frac[r8], fg = F4{} + t.g.frac[g8], fb = F4{} + t.b.frac[b8];
        const F4 c00 = lerp(c[0], c[1], fr);
        const F4 c10 = lerp(c[n], c[n + 1], fr);
        const F4 c01 = lerp(c[nn], c[nn + 1], fr);
        const F4 c11 = lerp(c[nn + n], c[nn + n + 1], fr);
        const F4 v = lerp(lerp(c00, c10, fg), lerp(c01, c11, fg), fb);
        const F4 x = F4{float(r8), float(g8), float(b8), 0.0f} / unit;
        F4 y = (x + (v - x) * k) * 255.0f;
        // Written so a NaN becomes 0: every comparison with NaN fails.
        y = y > zero ? y : zero;
        y = y > top ? top : y;
        const I4 out = __builtin_convertvector(y, I4);
        std::uint8_t *q = dst + p * 4;
        q[0] = static_cast<std::uint8_t>(out[0]);
        q[1] = static_cast<std::uint8_t>(out[1]);
        q[2] = static_cast<std::uint8_t>(out[2]);
        q[3] = a8;
    }
}

// A 1D table maps each channel's byte on its own: 256 bytes per channel say
// it all.
using ByteMaps = std::array<std::array<std::uint8_t, 256>, 3>;

void pass1D(const ByteMaps &m, const std::uint8_t *src, std::uint8_t *dst, std::int64_t count) {
    for (std::int64_t p = 0; p < count; ++p) {
        const std::uint8_t *s = src + p * 4;
        std::uint8_t *q = dst + p * 4;
        const std::uint8_t r = m[0][s[0]], g = m[1][s[1]], b = m[2][s[2]], a = s[3];
        q[0] = r;
        q[1] = g;
        q[2] = b;
        q[3] = a;
    }
}

template <class Pass>
void overRows(const std::uint8_t *src, std::uint8_t *dst, std::int64_t width, std::int64_t height,
              const Pass &pass) {
    // Every pixel is its own: bands of rows go to the cores so a 4K preview
    // follows the intensity slider.
    const std::int64_t rowBytes = width * 4;
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, height, 16),
                      [&](const tbb::blocked_range<std::int64_t> &rows) {
                          const std::int64_t at = rows.begin() * rowBytes;
                          pass(src + at, dst + at, width * (rows.end() - rows.begin()));
                      });
}

}  // namespace

bool usable(const CubeLUT &lut) {
    if (lut.size < 2) return false;
    if (lut.type == CubeLUT::LUTType::oneD)
        return lut.data.size() == static_cast<std::size_t>(lut.size);
    if (lut.size > 2097151) return false;
    return lut.data.size() == static_cast<std::size_t>(lut.size * lut.size * lut.size);
}

bool applyInto(const CubeLUT &lut, const std::uint8_t *src, std::uint8_t *dst, std::int64_t width,
               std::int64_t height, float blend) {
    if (!usable(lut) || width < 1 || height < 1) return false;
    std::array<float, 3> scale;
    for (int c = 0; c < 3; ++c)
        scale[c] = 1.0f / std::max(lut.domainMax[c] - lut.domainMin[c], 0.000001f);
    const float k = std::min(blend, 1.0f);
    const std::int64_t n = lut.size;

    if (lut.type == CubeLUT::LUTType::oneD) {
        ByteMaps maps;
        for (int c = 0; c < 3; ++c) {
            const AxisTable a = axisTable(lut.domainMin[c], scale[c], n, 1);
            for (int v = 0; v < 256; ++v) {
                const float x = static_cast<float>(v) / 255.0f;
                const float lo = lut.data[static_cast<std::size_t>(a.offset[v])][c];
                const float hi = lut.data[static_cast<std::size_t>(a.offset[v] + 1)][c];
                maps[c][v] = toByte(x + (lo + a.frac[v] * (hi - lo) - x) * k);
            }
        }
        overRows(src, dst, width, height,
                 [&](const std::uint8_t *s, std::uint8_t *d, std::int64_t count) {
                     pass1D(maps, s, d, count);
                 });
        return true;
    }

    Lattice t{axisTable(lut.domainMin[0], scale[0], n, 1),
              axisTable(lut.domainMin[1], scale[1], n, n),
              axisTable(lut.domainMin[2], scale[2], n, n * n),
              {},
              n,
              k};
    t.data.reserve(lut.data.size());
    for (const CubeLUT::Triple &e : lut.data) t.data.push_back(F4{e[0], e[1], e[2], 0.0f});
    overRows(src, dst, width, height,
             [&](const std::uint8_t *s, std::uint8_t *d, std::int64_t count) {
                 pass3D(t, s, d, count);
             });
    return true;
}

bool applyInPlace(const CubeLUT &lut, std::uint8_t *pixels, std::int64_t width, std::int64_t height,
                  float blend) {
    return applyInto(lut, pixels, pixels, width, height, blend);
}

ImageRef applyLUT(const CubeLUT &lut, const ImageRef &image, float blend) {
    if (blend <= 0.001f) return image;
    if (!image || !image->valid() || !usable(lut)) return nullptr;
    auto out = std::make_shared<RgbaImage>();
    out->width = image->width;
    out->height = image->height;
    out->pixels.resize(image->pixels.size());
    if (!applyInto(lut, image->pixels.data(), out->pixels.data(), image->width, image->height,
                   blend))
        return nullptr;
    return out;
}

}  // namespace LutApplier
