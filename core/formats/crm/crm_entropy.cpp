#include "core/formats/crm/crm_entropy.h"

#include <algorithm>
#include <cstring>

namespace {

// The run-length order of each run state (that of JPEG-LS): a run in state s
// grows by 1 << kRunOrder[s] per 1 bit and ends with kRunOrder[s] raw bits.
constexpr std::uint8_t kRunOrder[32] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,  2,  3,  3,  3,  3,
                                        4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr std::uint32_t kLongEscape = 41;
constexpr std::uint32_t kShortEscape = 23;
constexpr std::int32_t kMaxLineK = 15;

constexpr auto wadd = crm_wadd;
constexpr auto abs_diff = crm_abs_diff;
constexpr auto median = crm_median;

inline std::int32_t capped(std::int32_t k, std::uint32_t count) {
    return std::min(crm_adapt_k(k, count), kMaxLineK);
}

// Zero bits up to the next 1 bit (consumed); a prefix that meets the end of
// the data stops there.
inline std::uint32_t unary(BitReader &br) {
    std::uint32_t p = 0;
    for (;;) {
        const std::uint32_t word = br.peek(32);
        if (word) {
            const int z = __builtin_clz(word);
            br.skip(z + 1);
            return p + static_cast<std::uint32_t>(z);
        }
        const std::uint64_t left = br.bits_left();
        if (left <= 32) {
            br.skip(static_cast<int>(left));
            return p + static_cast<std::uint32_t>(left);
        }
        br.skip(32);
        p += 32;
    }
}

struct Coder {
    BitReader &br;
    std::int32_t k;
    std::int32_t s;
    std::uint32_t rounding;
    std::uint32_t shift;

    // The long form of every line value.
    std::uint32_t code() {
        // Most codes fit in the next 32 bits: prefix, stop bit and k bits at once.
        const std::uint32_t word = br.peek(32);
        if (word) {
            const int z = __builtin_clz(word);
            if (z + 1 + k <= 32) {
                const std::uint32_t rest =
                    static_cast<std::uint32_t>(std::uint64_t{word} << (z + 1));
                br.skip(z + 1 + k);
                return (static_cast<std::uint32_t>(z) << k) |
                       static_cast<std::uint32_t>(std::uint64_t{rest} >> (32 - k));
            }
        }
        const std::uint32_t p = unary(br);
        if (p >= kLongEscape) return br.get(21);
        return (p << k) | br.get(k);
    }

    // The length of a run at a position with m positions left (m >= 2), or
    // -1 when its remainder bits carry it past the line's end.
    std::int32_t run(std::int32_t m) {
        if (!br.get_bit()) return 0;
        std::int32_t n = 1;
        while (br.get_bit()) {
            n += 1 << kRunOrder[s];
            if (n > m) return m;
            if (s < 31) ++s;
            if (n == m) return m;
        }
        if (kRunOrder[s]) n += static_cast<std::int32_t>(br.get(kRunOrder[s]));
        if (s > 0) --s;
        return n > m ? -1 : n;
    }

    // A coefficient coded without a k look-ahead: the last of a line, or
    // (bias 1: never zero) the one a run leaves at the line's end.
    void end_coefficient(std::int32_t *C, std::int32_t *K, std::int32_t x, std::uint32_t bias) {
        const std::uint32_t v = code();
        C[x] = crm_zigzag(v + bias);
        k = capped(k, v);
        K[x] = k;
    }

    // A sample predicted by pred; with a position after it the next k looks
    // at the gradient ahead in the line above.
    std::int32_t predicted(std::int32_t pred, const std::int32_t *above, bool not_last) {
        const std::uint32_t v = code();
        if (not_last) {
            std::uint32_t grad =
                (static_cast<std::uint32_t>(above[1]) - static_cast<std::uint32_t>(above[0])) << 1;
            if (static_cast<std::int32_t>(grad) < 0) grad = 0u - grad;
            k = capped(k, (grad + v) >> 1);
        } else {
            k = capped(k, v);
        }
        return wadd(pred, crm_zigzag(v));
    }

    // A sample on the coarse lattice of rounding R around pred.
    std::int32_t rounded_value(std::int32_t pred, std::uint32_t v) const {
        const std::uint32_t step = 2 * rounding * static_cast<std::uint32_t>(crm_zigzag(v));
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(pred) - (v & 1) + step);
    }
    std::int32_t rounded(std::int32_t pred, const std::int32_t *above, bool not_last) {
        const std::uint32_t v = code();
        if (not_last) {
            const std::int32_t b = above[0], d = above[1];
            const std::uint32_t g = b >= d ? (abs_diff(b, d) + rounding) >> shift
                                           : (abs_diff(b, d) + rounding - 1) >> shift;
            k = capped(k, (g + (v >> 1)) & 0x7fffffffu);
        } else {
            k = capped(k, v);
        }
        return rounded_value(pred, v);
    }
};

// Coefficient lines: zero runs wherever the neighbourhood is zero; the k of
// every column is kept for the line below.
bool coeff_top(Coder &cd, std::int32_t *C, std::int32_t *K, std::int32_t w) {
    C[-1] = 0;
    std::int32_t x = 0;
    while (w - x >= 2) {
        std::uint32_t v;
        if (C[x - 1] == 0) {
            const std::int32_t n = cd.run(w - x);
            if (n < 0) return false;
            std::fill_n(C + x, n, 0);
            std::fill_n(K + x, n, 0);
            x += n;
            if (x == w) break;
            // A run that stops early stops at a non-zero value.
            v = cd.code();
            C[x] = crm_zigzag(v + 1);
        } else {
            v = cd.code();
            C[x] = crm_zigzag(v);
        }
        cd.k = capped(cd.k, v);
        K[x++] = cd.k;
    }
    if (x == w - 1) cd.end_coefficient(C, K, x, 0);
    C[w] = 0;
    return true;
}

bool coeff_line(Coder &cd, const std::int32_t *P, std::int32_t *C, std::int32_t *K,
                std::int32_t w) {
    C[-1] = 0;
    std::int32_t x = 0;
    while (x < w - 1) {
        std::uint32_t v;
        if ((C[x - 1] | P[x] | P[x + 1]) == 0) {
            const std::int32_t n = cd.run(w - x);
            if (n < 0) return false;
            std::fill_n(C + x, n, 0);
            std::fill_n(K + x, n, 0);
            x += n;
            if (x >= w - 1) {
                // One position left after the run: it is non-zero too.
                if (x == w - 1) cd.end_coefficient(C, K, x, 1);
                C[w] = 0;
                return true;
            }
            v = cd.code();
            C[x] = crm_zigzag(v + 1);
        } else {
            v = cd.code();
            C[x] = crm_zigzag(v);
        }
        const std::int32_t k = crm_adapt_k(cd.k, v);
        cd.k = K[x + 1] - k >= 2 ? k + 1 : std::min(k, kMaxLineK);
        K[x++] = cd.k;
    }
    if (x == w - 1) cd.end_coefficient(C, K, x, 0);
    C[w] = 0;
    return true;
}

// Line 0 of a sample plane: runs repeat the sample on the left while it is
// quiet (zero, or within the rounding), and the sample after a run is coded
// against zero.
template <bool kRounded>
bool sample_top(Coder &cd, std::int32_t *C, std::int32_t w) {
    auto quiet = [&](std::int32_t a) { return kRounded ? abs_diff(a, 0) <= cd.rounding : a == 0; };
    auto value = [&](std::int32_t pred, std::uint32_t v) {
        return kRounded ? cd.rounded_value(pred, v) : wadd(pred, crm_zigzag(v));
    };
    C[-1] = 0;
    std::int32_t x = 0;
    while (w - x >= 2) {
        const std::int32_t a = C[x - 1];
        std::int32_t pred = a;
        if (quiet(a)) {
            const std::int32_t n = cd.run(w - x);
            if (n < 0) return false;
            std::fill_n(C + x, n, a);
            x += n;
            if (x == w) break;
            pred = 0;
        }
        const std::uint32_t v = cd.code();
        C[x++] = value(pred, v);
        cd.k = capped(cd.k, v);
    }
    if (x == w - 1) {
        const std::uint32_t v = cd.code();
        C[x] = value(kRounded ? 0 : C[x - 1], v);
        cd.k = capped(cd.k, v);
    }
    C[w] = wadd(C[w - 1], 1);
    return true;
}

bool sample_line(Coder &cd, const std::int32_t *P, std::int32_t *C, std::int32_t w) {
    C[-1] = P[0];
    std::int32_t x = 0;
    while (w - x >= 2) {
        const std::int32_t a = C[x - 1], b = P[x], c = P[x - 1], d = P[x + 1];
        if (a == b && a == d) {
            const std::int32_t n = cd.run(w - x);
            if (n < 0) return false;
            std::fill_n(C + x, n, a);
            x += n;
            if (x == w) break;
            C[x] = cd.predicted(P[x], P + x, w - x >= 2);
            ++x;
        } else {
            C[x] = cd.predicted(median(a, b, c), P + x, true);
            ++x;
        }
    }
    if (x == w - 1) C[x] = cd.predicted(median(C[x - 1], P[x], P[x - 1]), P + x, false);
    C[w] = wadd(C[w - 1], 1);
    return true;
}

bool rounded_line(Coder &cd, std::int32_t *P, std::int32_t *C, std::int32_t w) {
    const std::uint32_t R = cd.rounding;
    P[-1] = P[0];
    C[-1] = P[0];
    bool steep = false;
    std::int32_t x = 0;
    while (w - x >= 2) {
        const std::int32_t a = C[x - 1], b = P[x], c = P[x - 1], d = P[x + 1];
        if (abs_diff(d, b) > R) {
            steep = true;
            C[x] = cd.rounded(median(a, b, c), P + x, true);
            ++x;
        } else if (steep || abs_diff(c, a) > R) {
            steep = false;
            C[x] = cd.rounded(median(a, b, c), P + x, true);
            ++x;
        } else {
            const std::int32_t n = cd.run(w - x);
            if (n < 0) return false;
            std::fill_n(C + x, n, a);
            x += n;
            if (x == w) break;
            if (x == w - 1) {
                C[x] = cd.rounded(P[x], P + x, false);
                ++x;
                break;
            }
            C[x] = cd.rounded(P[x], P + x, true);
            steep = abs_diff(P[x + 1], P[x]) > R;
            ++x;
        }
    }
    if (x == w - 1) C[x] = cd.rounded(median(C[x - 1], P[x], P[x - 1]), P + x, false);
    C[w] = wadd(C[w - 1], 1);
    return true;
}

}  // namespace

void crm_line_decoder_init(CrmLineDecoder *d, const std::uint8_t *data, std::uint64_t size,
                           std::uint32_t width, std::uint32_t height, std::uint32_t sample_mode,
                           std::uint32_t rounding, std::int32_t *lines, std::int32_t *column_k) {
    *d = CrmLineDecoder{};
    d->reader = BitReader(data, static_cast<std::size_t>(size));
    d->width = static_cast<std::int32_t>(width);
    d->height = static_cast<std::int32_t>(height);
    d->sample_mode = sample_mode;
    d->rounding = sample_mode ? rounding : 0;
    d->lines = lines;
    d->column_k = column_k;
}

std::uint32_t crm_read_code(BitReader *reader, std::int32_t k) {
    const std::uint32_t p = unary(*reader);
    if (p >= kShortEscape) return reader->get(8);
    return (p << k) | reader->get(k);
}

std::int32_t crm_decode_subband_line(CrmLineDecoder *d, std::int32_t *out) {
    if (!d || !out || !d->lines || d->line_index >= d->height) return CRM_ERR;
    const std::int32_t w = d->width;
    std::int32_t *buf0 = d->lines + 1;
    std::int32_t *buf1 = d->lines + 1 + (w + 2);
    const bool top = d->line_index == 0;
    if (top) {
        d->k = 0;
        d->run_index = 0;
        std::uint32_t bits = 0;
        while (bits < 31 && (d->rounding >> bits) != 0) ++bits;
        d->gradient_shift = bits;
    }
    // Line 0 goes to buffer 1; after it the two buffers alternate.
    std::int32_t *C = top || (d->line_index & 1) == 0 ? buf1 : buf0;
    std::int32_t *P = C == buf1 ? buf0 : buf1;
    Coder cd{d->reader, d->k, d->run_index, d->rounding, d->gradient_shift};
    bool ok;
    if (!d->sample_mode) {
        if (!d->column_k) return CRM_ERR;
        ok = top ? coeff_top(cd, C, d->column_k, w) : coeff_line(cd, P, C, d->column_k, w);
    } else if (d->rounding == 0) {
        ok = top ? sample_top<false>(cd, C, w) : sample_line(cd, P, C, w);
    } else {
        ok = top ? sample_top<true>(cd, C, w) : rounded_line(cd, P, C, w);
    }
    d->k = cd.k;
    d->run_index = cd.s;
    // A line whose codes ran past the band's bytes was never written.
    if (!ok || d->reader.overread()) return CRM_ERR;
    if (w > 0) std::memcpy(out, C, sizeof(std::int32_t) * static_cast<std::size_t>(w));
    ++d->line_index;
    return 0;
}
