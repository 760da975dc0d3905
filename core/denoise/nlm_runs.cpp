// The pixel runs of the NLM neighbour step (temporal_pixel.h), shared by the
// CPU filter and the device kernels. They are built twice, for the baseline
// and for 256-bit vectors; with contraction off both builds do the same float
// operations in the same order, so their samples are the same.
#include <cmath>

#include "core/denoise/temporal_pixel.h"
#include "core/denoise/vector_clones.h"

namespace tfpix {

CG_VECTOR_CLONES void nlm_patch_run(const u16 *ref, const u16 *nb, int width, int y, int dx2,
                                    int dy2, int xa, int xb, const float *a00, const float *a01,
                                    const float *a10, const float *a11, float *sum_out,
                                    float *v0_out) {
    const std::ptrdiff_t w = width;
    const u16 *f0 = nb + (y + dy2 - 2) * w + (xa + dx2 - 2);  // F(y0 - 2, x0 - 2) of pixel xa
    const u16 *f1 = f0 + 2 * w, *f2 = f0 + 4 * w, *f3 = f0 + 6 * w;
    const u16 *c0 = ref + (y - 2) * w + (xa - 2);  // C(y - 2, x - 2) of pixel xa
    const u16 *c1 = c0 + 2 * w, *c2 = c0 + 4 * w;
    a00 += xa;
    a01 += xa;
    a10 += xa;
    a11 += xa;
    sum_out += xa;
    v0_out += xa;
    const auto warp = [](float b00, float b01, float b10, float b11, u16 p, u16 q, u16 r, u16 s) {
        return b00 * static_cast<float>(p) + b01 * static_cast<float>(q) +
               b10 * static_cast<float>(r) + b11 * static_cast<float>(s);
    };
    const auto sq = [](u16 cs, float v) {
        const float d = static_cast<float>(cs) - v;
        return d * d;
    };
    const int n = xb - xa;
    for (int i = 0; i < n; ++i) {
        const float b00 = a00[i], b01 = a01[i], b10 = a10[i], b11 = a11[i];
        const float v00 = warp(b00, b01, b10, b11, f0[i], f0[i + 2], f1[i], f1[i + 2]);
        const float v01 = warp(b00, b01, b10, b11, f0[i + 2], f0[i + 4], f1[i + 2], f1[i + 4]);
        const float v02 = warp(b00, b01, b10, b11, f0[i + 4], f0[i + 6], f1[i + 4], f1[i + 6]);
        const float v10 = warp(b00, b01, b10, b11, f1[i], f1[i + 2], f2[i], f2[i + 2]);
        const float v11 = warp(b00, b01, b10, b11, f1[i + 2], f1[i + 4], f2[i + 2], f2[i + 4]);
        const float v12 = warp(b00, b01, b10, b11, f1[i + 4], f1[i + 6], f2[i + 4], f2[i + 6]);
        const float v20 = warp(b00, b01, b10, b11, f2[i], f2[i + 2], f3[i], f3[i + 2]);
        const float v21 = warp(b00, b01, b10, b11, f2[i + 2], f2[i + 4], f3[i + 2], f3[i + 4]);
        const float v22 = warp(b00, b01, b10, b11, f2[i + 4], f2[i + 6], f3[i + 4], f3[i + 6]);
        float s = 0.0f;
        s += sq(c0[i], v00);
        s += sq(c0[i + 2], v01);
        s += sq(c0[i + 4], v02);
        s += sq(c1[i], v10);
        s += sq(c1[i + 2], v11);
        s += sq(c1[i + 4], v12);
        s += sq(c2[i], v20);
        s += sq(c2[i + 2], v21);
        s += sq(c2[i + 4], v22);
        sum_out[i] = s;
        v0_out[i] = v11;
    }
}

CG_VECTOR_CLONES void nlm_decide_run(const NlmParams &p, const u16 *crow, int y, int xa, int xb,
                                     const float *sum, const float *v0, const float *w0,
                                     const float *m, const float *tl, float *__restrict w,
                                     float *__restrict arg1, float *__restrict arg2) {
    const float h = p.h, hc = p.h_chroma, ms = p.motion_scale;
    const int parity = y & 1;
    // std::max and std::clamp spelt out as the selections they are, and every
    // value worked out for every pixel and then chosen: no branch in the loop.
    for (int x = xa; x < xb; ++x) {
        const u16 c = crow[x];
        const float cf = static_cast<float>(c);
        const float t = tl[x];
        const float msd = sum[x] / 9.0f;
        const float moving = t / (1.0f + m[x] * ms), floor = 0.471f * t;
        const float lim = moving < floor ? floor : moving;
        const bool ok = !(std::sqrt(msd) > lim);
        const float hs = ((x & 1) ^ parity) == 0 ? hc : h;
        const float bright = 1.0f - cf / 8000.0f;
        const float dim = bright < 0.0f ? 0.0f : (1.0f < bright ? 1.0f : bright);
        const float he = hs * (1.0f + 0.5f * dim);
        arg1[x] = -msd / (2.0f * he * he);
        const float e = (v0[x] - cf) / (t < 1.0f ? 1.0f : t);
        const float dark = -2.0f * (e * e);
        const bool is_dark = (c < 10000) & (v0[x] > cf);
        arg2[x] = is_dark ? dark : 0.0f;
        w[x] = ok ? w0[x] : 0.0f;
    }
}

CG_VECTOR_CLONES void nlm_weigh_run(int xa, int xb, const float *w, const float *arg1,
                                    const float *arg2, const float *v0, float *__restrict V,
                                    float *__restrict W) {
    // Every pixel's weight worked out and then taken or not: no branch.
    for (int x = xa; x < xb; ++x) {
        const float ranged = w[x] * nlm_exp(arg1[x]);
        const float dark = ranged * nlm_exp(arg2[x]);
        const float weight = arg2[x] != 0.0f ? dark : ranged;
        const bool take = w[x] > 0.0f;
        V[x] = take ? V[x] + weight * v0[x] : V[x];
        W[x] = take ? W[x] + weight : W[x];
    }
}

}  // namespace tfpix
