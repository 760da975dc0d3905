/*
 * Reads SMPTE time codes from IFD 0 of a DNG file and does frame arithmetic on them. A code is
 * first checked and decoded into a count of frames since midnight; advancing adds to that count,
 * wraps it at a day and encodes it again. The movie track functions take the same count as their
 * first frame, so a code the count rejects gives no track. No state is kept between calls.
 */
#include "core/formats/dng/dng_timecode.h"

#include <cmath>

#include "core/formats/dng/tiff_ifd.h"
#include "core/formats/io/file_io.h"

namespace {

// A BCD pair of `tens_bits` tens bits over four unit bits; -1 when a digit is
// not decimal.
int bcd(std::uint8_t b, int tens_bits) {
    const int units = b & 0x0F;
    // The mask drops the flag bits above the tens: 0x69 with two tens bits gives 29, not 69.
    const int tens = (b >> 4) & ((1 << tens_bits) - 1);
    return units > 9 ? -1 : tens * 10 + units;
}

std::uint8_t to_bcd(int v) {
    return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10));
}

}  // namespace

DngResult dng_read_time_codes(const char *path, std::vector<std::uint8_t> *codes) {
    codes->clear();
    InputFile f;
    TiffFile tf;
    std::uint32_t ifd0 = 0;
    std::vector<TiffEntry> entries;
    if (!path || !f.open(path) || tiff_open(f, &tf, &ifd0) != 0 ||
        tiff_read_ifd(tf, ifd0, &entries, nullptr) != 0)
        return DNG_ERR;
    for (const TiffEntry &e : entries) {
        if (e.tag != tiff_tag::TimeCodes) continue;
        // A trailing partial code is cut off: a count of 20 keeps 16 bytes, and a count below 8
        // leaves nothing.
        const std::uint64_t n = e.count - e.count % kDngTimeCodeBytes;
        if ((e.type != TIFF_BYTE && e.type != TIFF_UNDEFINED) || n == 0 ||
            n > kDngTimeCodeBytes * kDngMaxTimeCodes || !tiff_read_bytes(tf, e, codes))
            break;
        codes->resize(n);
        return DNG_OK;
    }
    codes->clear();
    return DNG_ERR;
}

bool smpte_time_code_count(const std::uint8_t in[kDngTimeCodeBytes], double fps, SmpteCount *out) {
    if (!std::isfinite(fps) || fps <= 0) return false;
    const std::int64_t base = std::llround(fps);
    if (base < 1 || base > 30) return false;
    const int f = bcd(in[0], 2), s = bcd(in[1], 3), m = bcd(in[2], 3), h = bcd(in[3], 2);
    if (f < 0 || s < 0 || m < 0 || h < 0 || f >= base || s > 59 || m > 59 || h > 23) return false;
    // Drop-frame counting belongs to 29.97 only; elsewhere the flag is kept
    // but the count is plain.
    const bool drop = (in[0] & 0x40) && base == 30 && std::fabs(fps - 30000.0 / 1001) < 0.01;
    const std::int64_t skip = drop ? 2 : 0;
    const std::int64_t minutes = 60 * std::int64_t{h} + m;
    // 00:01:00;00 is refused, while 00:10:00;00 is valid because every tenth minute keeps its
    // first two numbers.
    if (drop && s == 0 && f < skip && m % 10 != 0) return false;  // a number that never occurs
    // At 29.97 drop-frame, 00:01:00;02 gives 60 * 30 + 2 - 2 = 1800, directly after 1799 for
    // 00:00:59;29.
    out->frames = ((minutes * 60 + s) * base + f) - skip * (minutes - minutes / 10);
    out->base = base;
    out->drop = drop;
    return true;
}

bool smpte_timecode_track(const std::uint8_t code[kDngTimeCodeBytes], double fps,
                          QtTimecodeTrack *out) {
    SmpteCount at;
    if (!smpte_time_code_count(code, fps, &at)) return false;
    *out = QtTimecodeTrack{};
    out->first_frame = static_cast<std::uint32_t>(at.frames);
    out->frames_per_second = static_cast<std::uint8_t>(at.base);
    out->drop_frame = at.drop;
    return true;
}

bool dng_sequence_timecode_track(const std::vector<std::string> &files,
                                 const std::vector<std::uint8_t> &first_codes, std::int32_t number,
                                 double fps, QtTimecodeTrack *out) {
    if (number < 0 || static_cast<std::size_t>(number) >= files.size()) return false;
    std::vector<std::uint8_t> codes;
    // A failed read leaves codes empty, so the fallback fills it afresh.
    if (dng_read_time_codes(files[static_cast<std::size_t>(number)].c_str(), &codes) != DNG_OK &&
        (first_codes.empty() || !dng_time_codes_advance(first_codes, number, fps, &codes)))
        return false;
    return codes.size() >= kDngTimeCodeBytes && smpte_timecode_track(codes.data(), fps, out);
}

bool smpte_time_code_advance(const std::uint8_t in[kDngTimeCodeBytes], std::int64_t frames,
                             double fps, std::uint8_t out[kDngTimeCodeBytes]) {
    SmpteCount at;
    if (!smpte_time_code_count(in, fps, &at)) return false;
    const std::int64_t base = at.base, skip = at.drop ? 2 : 0;
    const bool drop = at.drop;
    const std::int64_t per_10min = base * 600 - skip * 9;
    const std::int64_t per_day = per_10min * 144;
    std::int64_t n = at.frames;
    // Reducing frames first keeps the sum small, and adding per_day makes a negative remainder
    // positive: one frame back from 0 is the day's last frame.
    n = ((n + frames % per_day) % per_day + per_day) % per_day;
    if (drop) {
        // Back to the numbers shown: add the dropped ones before n.
        const std::int64_t tens = n / per_10min, rest = n % per_10min;
        n += skip * 9 * tens;
        // The first minute of each ten holds 1800 frames and the others 1798, so taking skip off
        // first aligns the division. A rest of 1799 adds nothing; 1800 adds 2, giving 1802, which
        // is shown as 00:01:00;02.
        if (rest > skip) n += skip * ((rest - skip) / (base * 60 - skip));
    }
    const std::int64_t fr = n % base, secs = n / base;
    // The masks keep exactly the bits that bcd() ignored when the code was decoded.
    out[0] = static_cast<std::uint8_t>((in[0] & 0xC0) | to_bcd(static_cast<int>(fr)));
    out[1] = static_cast<std::uint8_t>((in[1] & 0x80) | to_bcd(static_cast<int>(secs % 60)));
    out[2] = static_cast<std::uint8_t>((in[2] & 0x80) | to_bcd(static_cast<int>(secs / 60 % 60)));
    out[3] = static_cast<std::uint8_t>((in[3] & 0xC0) | to_bcd(static_cast<int>(secs / 3600)));
    for (std::size_t i = 4; i < kDngTimeCodeBytes; ++i) out[i] = in[i];
    return true;
}

bool dng_time_codes_advance(const std::vector<std::uint8_t> &codes, std::int64_t frames, double fps,
                            std::vector<std::uint8_t> *out) {
    // out is overwritten before codes is read, so the two must be different vectors.
    out->assign(codes.size() - codes.size() % kDngTimeCodeBytes, 0);
    for (std::size_t i = 0; i < out->size(); i += kDngTimeCodeBytes)
        if (!smpte_time_code_advance(codes.data() + i, frames, fps, out->data() + i)) {
            out->clear();
            return false;
        }
    return !out->empty();
}
