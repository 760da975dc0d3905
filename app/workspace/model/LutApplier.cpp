#include "app/workspace/model/LutApplier.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>

namespace LutApplier {
namespace {

struct Axis {
  std::int64_t i;
  float f;
};

// Position of a byte on one axis of an n-entry table. Written so a NaN falls
// to the first entry: every comparison with NaN fails.
Axis locate(float x, float domainMin, float scale, std::int64_t n) {
  float u = scale * (x - domainMin);
  if (!(u > 0.0f)) u = 0.0f;
  if (u > 1.0f) u = 1.0f;
  const float t = u * static_cast<float>(n - 1);
  const std::int64_t i = std::min<std::int64_t>(n - 2, static_cast<std::int64_t>(t));
  return {i, t - static_cast<float>(i)};
}

std::uint8_t toByte(float y) {
  float v = y * 255.0f;
  if (!(v > 0.0f)) v = 0.0f;
  if (v > 255.0f) v = 255.0f;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

bool usable(const CubeLUT &lut) {
  if (lut.size < 2) return false;
  if (lut.type == CubeLUT::LUTType::oneD) return lut.data.size() == static_cast<std::size_t>(lut.size);
  if (lut.size > 2097151) return false;
  return lut.data.size() == static_cast<std::size_t>(lut.size * lut.size * lut.size);
}

void applyLUT3D(std::uint8_t *px, std::int64_t width, std::int64_t height, const CubeLUT &lut,
                Scale scale, float k) {
  if (!usable(lut) || lut.type != CubeLUT::LUTType::threeD || width < 1 || height < 1) return;
  const std::int64_t n = lut.size;
  const auto &d = lut.data;
  const std::int64_t count = width * height;
  for (std::int64_t p = 0; p < count; ++p) {
    std::uint8_t *q = px + p * 4;
    const float x[3] = {q[0] / 255.0f, q[1] / 255.0f, q[2] / 255.0f};
    const Axis r = locate(x[0], lut.domainMin[0], scale[0], n);
    const Axis g = locate(x[1], lut.domainMin[1], scale[1], n);
    const Axis b = locate(x[2], lut.domainMin[2], scale[2], n);
    auto at = [&](std::int64_t i, std::int64_t j, std::int64_t l) -> const CubeLUT::Triple & {
      return d[static_cast<std::size_t>(i + j * n + l * n * n)];
    };
    for (int c = 0; c < 3; ++c) {
      auto lerp = [](float a, float b2, float f) { return a + (b2 - a) * f; };
      const float c00 = lerp(at(r.i, g.i, b.i)[c], at(r.i + 1, g.i, b.i)[c], r.f);
      const float c10 = lerp(at(r.i, g.i + 1, b.i)[c], at(r.i + 1, g.i + 1, b.i)[c], r.f);
      const float c01 = lerp(at(r.i, g.i, b.i + 1)[c], at(r.i + 1, g.i, b.i + 1)[c], r.f);
      const float c11 = lerp(at(r.i, g.i + 1, b.i + 1)[c], at(r.i + 1, g.i + 1, b.i + 1)[c], r.f);
      const float c0 = lerp(c00, c10, g.f);
      const float c1 = lerp(c01, c11, g.f);
      const float v = lerp(c0, c1, b.f);
      q[c] = toByte(x[c] + (v - x[c]) * k);
    }
  }
}

void applyLUT1D(std::uint8_t *px, std::int64_t width, std::int64_t height, const CubeLUT &lut,
                Scale scale, float k) {
  if (!usable(lut) || lut.type != CubeLUT::LUTType::oneD || width < 1 || height < 1) return;
  const std::int64_t n = lut.size;
  const auto &d = lut.data;
  const std::int64_t count = width * height;
  for (std::int64_t p = 0; p < count; ++p) {
    std::uint8_t *q = px + p * 4;
    for (int c = 0; c < 3; ++c) {
      const float x = q[c] / 255.0f;
      const Axis a = locate(x, lut.domainMin[c], scale[c], n);
      const float lo = d[static_cast<std::size_t>(a.i)][c];
      const float hi = d[static_cast<std::size_t>(a.i + 1)][c];
      const float v = lo + a.f * (hi - lo);
      q[c] = toByte(x + (v - x) * k);
    }
  }
}

bool applyInPlace(const CubeLUT &lut, std::uint8_t *pixels, std::int64_t width, std::int64_t height,
                  float blend) {
  if (!usable(lut) || width < 1 || height < 1) return false;
  Scale scale;
  for (int c = 0; c < 3; ++c) scale[c] = 1.0f / std::max(lut.domainMax[c] - lut.domainMin[c], 0.000001f);
  const float k = std::min(blend, 1.0f);
  // Every pixel is its own: bands of rows go to the cores so a 4K preview
  // follows the intensity slider.
  const auto pass = lut.type == CubeLUT::LUTType::threeD ? &applyLUT3D : &applyLUT1D;
  const std::int64_t rowBytes = width * 4;
  tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, height, 16),
                    [&](const tbb::blocked_range<std::int64_t> &rows) {
                      pass(pixels + rows.begin() * rowBytes, width, rows.end() - rows.begin(), lut,
                           scale, k);
                    });
  return true;
}

ImageRef applyLUT(const CubeLUT &lut, const ImageRef &image, float blend) {
  if (blend <= 0.001f) return image;
  if (!image || !image->valid() || !usable(lut)) return nullptr;
  auto out = std::make_shared<RgbaImage>(*image);
  applyInPlace(lut, out->pixels.data(), out->width, out->height, blend);
  return out;
}

}  // namespace LutApplier
