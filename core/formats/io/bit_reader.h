// MSB-first bit reader and writer. The reader never reads past its buffer;
// what a read past the end gives is its end policy:
//
// - BitEnd::Sticky (BitReader): zero bits, and a sticky flag, so a decoder
//   checks overread() once per unit of work instead of on every call. The
//   position keeps counting past the end.
// - BitEnd::Hold: a get() of more bits than are left gives 0, consumes
//   nothing and sets the overread flag (a code cut by the end); the position
//   never passes the end, and held() counts only real bits, so a decoder may
//   take a whole code from window() when it fits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/formats/io/byte_io.h"

enum class BitEnd { Sticky, Hold };

template <BitEnd End>
class BasicBitReader {
  public:
    BasicBitReader() = default;
    BasicBitReader(const std::uint8_t *data, std::size_t size)
        : data_(data), end_(data + size), next_(data) {}

    // Up to 32 bits, n in [0, 32].
    std::uint32_t get(int n) {
        if (n <= 0) return 0;
        if constexpr (End == BitEnd::Hold) {
            if (count_ < n) refill();
            if (count_ < n) {
                overread_ = true;
                return 0;
            }
        }
        const std::uint32_t v = peek(n);
        skip(n);
        return v;
    }
    std::uint32_t get_bit() { return get(1); }
    // The next n bits (n in [1, 32]) without consuming them; zeros past the end.
    std::uint32_t peek(int n) {
        if (count_ < n) refill();
        return static_cast<std::uint32_t>(cache_ >> (64 - n));
    }
    // n in [0, 64]. Under Hold, n must not exceed held() after a window().
    void skip(int n) {
        if (count_ < n) refill();
        if (count_ < n) {
            // Asked for bits beyond the buffer's end.
            overread_ = true;
            cache_ = 0;
            consumed_ += static_cast<std::uint64_t>(n);
            count_ = 0;
            return;
        }
        cache_ = n == 64 ? 0 : cache_ << n;
        count_ -= n;
        consumed_ += static_cast<std::uint64_t>(n);
    }
    // Skips to the next byte boundary.
    void align() { skip(static_cast<int>((8 - (consumed_ & 7)) & 7)); }

    // The held bits, left-aligned, topped up to at least 57 while data
    // remains; held() says how many of them there are.
    std::uint64_t window() {
        if (count_ < 57) refill();
        return cache_;
    }
    int held() const { return count_; }

    std::uint64_t bits_consumed() const { return consumed_; }
    std::uint64_t bits_left() const {
        const std::uint64_t total = static_cast<std::uint64_t>(end_ - data_) * 8;
        return consumed_ >= total ? 0 : total - consumed_;
    }
    // Negative once the position passed the end.
    std::int64_t bits_to_end() const {
        return static_cast<std::int64_t>(end_ - data_) * 8 - static_cast<std::int64_t>(consumed_);
    }
    bool overread() const {
        return overread_ || consumed_ > static_cast<std::uint64_t>(end_ - data_) * 8;
    }
    // For a decoder that meets bits no code table holds: from here on
    // overread() reports the stream as damaged, as it does a read past the end.
    void fail() { overread_ = true; }

    // True when nothing but filler follows the position: the bits up to the
    // next byte boundary are ignored, and every whole byte after them (up to
    // `limit` bytes from the start) is the same 0x00 or 0xFF. Encoders pad a
    // unit of coded data that way; other bytes left over mean the decoder
    // took fewer codes than were written, so the data is out of step.
    bool rest_is_fill(std::size_t limit = SIZE_MAX) const {
        const std::size_t size = std::min(static_cast<std::size_t>(end_ - data_), limit);
        const std::uint64_t from = (consumed_ + 7) / 8;
        if (from >= size) return true;
        const std::uint8_t fill = data_[from];
        if (fill != 0x00 && fill != 0xFF) return false;
        for (std::size_t i = static_cast<std::size_t>(from) + 1; i < size; ++i)
            if (data_[i] != fill) return false;
        return true;
    }

  private:
    void refill() {
        if (count_ > 56) return;
        if (end_ - next_ >= 8) {
            // Loads eight bytes and counts only the whole ones that fit; the
            // bits of the partial byte also ORed in are the stream's own next
            // bits, so a later load ORs the same values over them.
            cache_ |= be_load_u64(next_) >> count_;
            const int nbytes = (64 - count_) >> 3;
            next_ += nbytes;
            count_ += 8 * nbytes;
            return;
        }
        while (count_ <= 56) {
            if (next_ < end_) {
                cache_ |= std::uint64_t{*next_++} << (56 - count_);
            } else {
                if constexpr (End == BitEnd::Hold) break;
                // Zero bits past the end; the flag is set only when they are consumed.
                if (pad_ >= 8) break;
                ++pad_;
            }
            count_ += 8;
        }
    }

    const std::uint8_t *data_ = nullptr;
    const std::uint8_t *end_ = nullptr;
    const std::uint8_t *next_ = nullptr;
    std::uint64_t cache_ = 0;
    int count_ = 0;
    int pad_ = 0;
    std::uint64_t consumed_ = 0;
    bool overread_ = false;
};

using BitReader = BasicBitReader<BitEnd::Sticky>;

class BitWriter {
  public:
    BitWriter() = default;
    // Writes into `buffer` (cleared), so a caller coding many units can hand
    // the same storage back each time and take() it again.
    explicit BitWriter(std::vector<std::uint8_t> buffer) : bytes_(std::move(buffer)) {
        bytes_.clear();
    }

    // n in [0, 32]; only the low n bits of v are written.
    void put(std::uint32_t v, int n) {
        if (n == 0) return;
        std::uint64_t masked = n == 32 ? v : (v & ((std::uint32_t{1} << n) - 1));
        acc_ = (acc_ << n) | masked;
        count_ += n;
        while (count_ >= 8) {
            count_ -= 8;
            bytes_.push_back(static_cast<std::uint8_t>(acc_ >> count_));
        }
        acc_ &= (std::uint64_t{1} << count_) - 1;
        bits_ += static_cast<std::uint64_t>(n);
    }
    // Pads with zero bits (one bits when `ones`) to the next byte boundary.
    void align(bool ones = false) {
        if (count_ > 0) put(ones ? 0xFFu : 0u, 8 - count_);
    }
    std::uint64_t bits_written() const { return bits_; }
    // The bytes written so far, after align().
    std::vector<std::uint8_t> &bytes() { return bytes_; }
    std::vector<std::uint8_t> take() {
        align();
        return std::move(bytes_);
    }

  private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t acc_ = 0;
    int count_ = 0;
    std::uint64_t bits_ = 0;
};
