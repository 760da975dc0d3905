// MSB-first bit reader and writer. The reader never reads past its buffer: past
// the end it yields zero bits and sets a sticky flag, so a decoder checks
// overread() once per unit of work instead of on every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class BitReader {
public:
    BitReader() = default;
    BitReader(const std::uint8_t *data, std::size_t size)
        : data_(data), end_(data + size), next_(data) {
        refill();
    }

    // Up to 32 bits, n in [0, 32].
    std::uint32_t get(int n) {
        if (n == 0) return 0;
        std::uint32_t v = peek(n);
        skip(n);
        return v;
    }
    std::uint32_t get_bit() { return get(1); }
    // The next n bits (n in [1, 32]) without consuming them.
    std::uint32_t peek(int n) {
        if (count_ < n) refill();
        return static_cast<std::uint32_t>(cache_ >> (64 - n));
    }
    void skip(int n) {
        if (count_ < n) refill();
        if (count_ < n) {
            // Asked for bits beyond the buffer's end.
            overread_ = true;
            cache_ = 0;
            consumed_ += n;
            count_ = 0;
            return;
        }
        cache_ = n == 64 ? 0 : cache_ << n;
        count_ -= n;
        consumed_ += n;
    }
    // Skips to the next byte boundary.
    void align() { skip(static_cast<int>((8 - (consumed_ & 7)) & 7)); }

    std::uint64_t bits_consumed() const { return consumed_; }
    std::uint64_t bits_left() const {
        std::uint64_t total = static_cast<std::uint64_t>(end_ - data_) * 8;
        return consumed_ >= total ? 0 : total - consumed_;
    }
    bool overread() const {
        return overread_ || consumed_ > static_cast<std::uint64_t>(end_ - data_) * 8;
    }

private:
    void refill() {
        while (count_ <= 56) {
            if (next_ < end_) {
                cache_ |= std::uint64_t{*next_++} << (56 - count_);
            } else {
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

class BitWriter {
public:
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
    // Pads with zero bits to the next byte boundary.
    void align() {
        if (count_ > 0) put(0, 8 - count_);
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
