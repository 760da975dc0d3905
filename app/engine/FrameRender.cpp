/*
 * Samples a RAW frame at the output's pixels and turns each into display RGBA. Both render
 * functions take one path: renderSize() settles the output size, blank() allocates it,
 * sourceIndex() maps each output pixel back to the source, and the colour found there is
 * multiplied by the gains and encoded through a lookup table. They differ in the colour's origin:
 * demosaicAt() builds it from a site and its neighbours, while the planes hold it ready.
 */
#include "app/engine/FrameRender.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

// The sRGB transfer curve of linear 0..1, as 8-bit codes over a 4096-entry
// table (plenty for a preview, and branch-free in the pixel loop).
const std::array<std::uint8_t, 4097> &displayCurve() {
    // Built once, on the first call; other threads arriving meanwhile wait for it. The 4097th
    // entry is there for linear 1.0, whose index is exactly 4096.
    static const std::array<std::uint8_t, 4097> table = [] {
        std::array<std::uint8_t, 4097> t{};
        for (int i = 0; i <= 4096; ++i) {
            const double v = i / 4096.0;
            const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
            t[i] = static_cast<std::uint8_t>(std::lround(std::clamp(s, 0.0, 1.0) * 255.0));
        }
        return t;
    }();
    return table;
}

// Gains above 1 can push a sample past full scale, so the clamp also keeps the index inside the
// table. Linear 0.5 gives index 2048 and code 188.
inline std::uint8_t encode(float linear) {
    const float idx = std::clamp(linear, 0.0f, 1.0f) * 4096.0f;
    return displayCurve()[static_cast<std::size_t>(idx + 0.5f)];
}

// RGGB: red at even row and even column, blue at odd row and odd column.
enum class Site { Red, GreenOnRed, GreenOnBlue, Blue };

inline Site siteAt(int x, int y) {
    const bool oddRow = y & 1, oddCol = x & 1;
    if (!oddRow) return oddCol ? Site::GreenOnRed : Site::Red;
    return oddCol ? Site::Blue : Site::GreenOnBlue;
}

// The sample at (x, y) with the edge mirrored by two (so the colour of the
// site is kept).
struct Mosaic {
    const std::uint16_t *data;
    int width, height;
    // In a 6-wide row x = -1 reads column 1 and x = 6 reads column 4, each of the parity asked
    // for; repeating the edge sample would mix in another colour. The inner min and max keep the
    // index in range when the frame is one sample wide or high.
    float at(int x, int y) const {
        if (x < 0) x = std::min(-x, width - 1);
        if (y < 0) y = std::min(-y, height - 1);
        if (x >= width) x = std::max(2 * (width - 1) - x, 0);
        if (y >= height) y = std::max(2 * (height - 1) - y, 0);
        return data[static_cast<std::size_t>(y) * width + x];
    }
};

// Bilinear demosaic of one site: the missing colours are the means of the
// nearest samples of that colour.
void demosaicAt(const Mosaic &m, int x, int y, float rgb[3]) {
    const float c = m.at(x, y);
    const float cross = (m.at(x - 1, y) + m.at(x + 1, y) + m.at(x, y - 1) + m.at(x, y + 1)) * 0.25f;
    const float diag =
        (m.at(x - 1, y - 1) + m.at(x + 1, y - 1) + m.at(x - 1, y + 1) + m.at(x + 1, y + 1)) * 0.25f;
    const float horiz = (m.at(x - 1, y) + m.at(x + 1, y)) * 0.5f;
    const float vert = (m.at(x, y - 1) + m.at(x, y + 1)) * 0.5f;
    // A red site has green on its four sides and blue at its corners; a blue site has red at its
    // corners. A green site lies between two reds and two blues, and its row tells which pair is
    // horizontal.
    switch (siteAt(x, y)) {
        case Site::Red:
            rgb[0] = c, rgb[1] = cross, rgb[2] = diag;
            break;
        case Site::Blue:
            rgb[0] = diag, rgb[1] = cross, rgb[2] = c;
            break;
        case Site::GreenOnRed:
            rgb[0] = horiz, rgb[1] = c, rgb[2] = vert;
            break;
        case Site::GreenOnBlue:
            rgb[0] = vert, rgb[1] = c, rgb[2] = horiz;
            break;
    }
}

// Source coordinate of output pixel i of n over a source extent of size: the
// centre of the output pixel, mapped back.
inline int sourceIndex(int i, int n, int size) {
    // Taking 10 samples down to 4 pixels, i = 0, 1, 2, 3 gives 1, 3, 6, 8.
    if (n == size) return i;
    const long long v = (2LL * i + 1) * size / (2LL * n);
    return static_cast<int>(std::min<long long>(v, size - 1));
}

// The bytes are left unset, so callers must write all four channels of every pixel.
FrameImage blank(int w, int h) {
    FrameImage img;
    img.width = w;
    img.height = h;
    img.rgba = QByteArray(static_cast<qsizetype>(w) * h * 4, Qt::Uninitialized);
    return img;
}

}  // namespace

void renderSize(int width, int height, const RenderOptions &options, int *outWidth,
                int *outHeight) {
    int w = std::max(width, 0), h = std::max(height, 0);
    // Both limits must be positive for either to count, and a frame that already fits is not
    // enlarged.
    if (w > 0 && h > 0 && options.maxWidth > 0 && options.maxHeight > 0 &&
        (w > options.maxWidth || h > options.maxHeight)) {
        // The tighter side sets the scale: 6000 x 4000 within 1920 x 1080 takes 0.27 and gives
        // 1620 x 1080. The floor of 1 below keeps a very narrow frame from rounding to nothing.
        const double scale = std::min(static_cast<double>(options.maxWidth) / w,
                                      static_cast<double>(options.maxHeight) / h);
        w = std::max(1, static_cast<int>(std::lround(w * scale)));
        h = std::max(1, static_cast<int>(std::lround(h * scale)));
    }
    *outWidth = w;
    *outHeight = h;
}

FrameImage renderBayer(const std::uint16_t *mosaic, int width, int height,
                       const RenderOptions &options) {
    if (!mosaic || width < 1 || height < 1) return {};
    int ow = 0, oh = 0;
    renderSize(width, height, options, &ow, &oh);
    FrameImage img = blank(ow, oh);
    auto *out = reinterpret_cast<std::uint8_t *>(img.rgba.data());
    const Mosaic m{mosaic, width, height};
    const float scale = 1.0f / 65535.0f;
    const float gains[3] = {options.redGain * scale, scale, options.blueGain * scale};
    std::vector<int> columns(ow);
    for (int x = 0; x < ow; ++x) columns[x] = sourceIndex(x, ow, width);
    for (int y = 0; y < oh; ++y) {
        const int sy = sourceIndex(y, oh, height);
        std::uint8_t *row = out + static_cast<std::size_t>(y) * ow * 4;
        for (int x = 0; x < ow; ++x) {
            float rgb[3];
            // Source coordinates go in, so the site and its neighbours are those of the full
            // mosaic even when the picture is sampled down.
            demosaicAt(m, columns[x], sy, rgb);
            row[4 * x + 0] = encode(rgb[0] * gains[0]);
            row[4 * x + 1] = encode(rgb[1] * gains[1]);
            row[4 * x + 2] = encode(rgb[2] * gains[2]);
            row[4 * x + 3] = 255;
        }
    }
    return img;
}

FrameImage renderRgbPlanes(const std::uint16_t *planes, int width, int height,
                           const RenderOptions &options) {
    if (!planes || width < 1 || height < 1) return {};
    int ow = 0, oh = 0;
    renderSize(width, height, options, &ow, &oh);
    FrameImage img = blank(ow, oh);
    auto *out = reinterpret_cast<std::uint8_t *>(img.rgba.data());
    const std::size_t plane = static_cast<std::size_t>(width) * height;
    const float scale = 1.0f / 65535.0f;
    const float gains[3] = {options.redGain * scale, scale, options.blueGain * scale};
    for (int y = 0; y < oh; ++y) {
        const std::size_t sy = static_cast<std::size_t>(sourceIndex(y, oh, height));
        std::uint8_t *row = out + static_cast<std::size_t>(y) * ow * 4;
        for (int x = 0; x < ow; ++x) {
            // The index is the same within each plane: in a 4 x 2 frame pixel (1, 1) has red at 5,
            // green at 8 + 5 = 13 and blue at 21.
            const std::size_t i = sy * width + sourceIndex(x, ow, width);
            for (int c = 0; c < 3; ++c) row[4 * x + c] = encode(planes[c * plane + i] * gains[c]);
            row[4 * x + 3] = 255;
        }
    }
    return img;
}
