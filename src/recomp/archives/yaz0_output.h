// Growable decoder output that copies overlapping back-references byte by byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "recomp/archives/rarc.h"

namespace recomp::rarc::detail {

// A well-formed stream expands at most about this much (a 3-byte reference makes 273
// bytes); it only sizes the first reservation, and the output still grows past it.
inline constexpr size_t kMaxExpansion = 92;

// The vector is kept sized to its capacity; `size` counts the bytes produced.
class DecodeOutput {
public:
    DecodeOutput(size_t declared, size_t inputSize) {
        size_t want = std::min({declared, kMaxReserve, inputSize * kMaxExpansion + 64});
        buf_.resize(std::max<size_t>(want, 64));
    }

    size_t size() const { return size_; }

    void literal(uint8_t b) {
        if (size_ == buf_.size()) grow(1);
        buf_[size_++] = b;
    }

    // Caller has checked 1 <= distance <= size().
    void copy(size_t distance, size_t length) {
        if (size_ + length > buf_.size()) grow(length);
        uint8_t* d = buf_.data() + size_;
        const uint8_t* s = d - distance;
        if (distance >= length) {
            std::memcpy(d, s, length);
        } else {
            // The overlap repeats the last `distance` bytes: copy one period, then double what
            // is already repeated (each step stays a whole number of periods long).
            std::memcpy(d, s, distance);
            for (size_t done = distance; done < length;) {
                const size_t n = std::min(done, length - done);
                std::memcpy(d + done, d, n);
                done += n;
            }
        }
        size_ += length;
    }

    std::vector<uint8_t> take(size_t cut = SIZE_MAX) {
        buf_.resize(std::min(size_, cut));
        return std::move(buf_);
    }

private:
    void grow(size_t need) { buf_.resize(std::max(buf_.size() * 2, size_ + need)); }

    std::vector<uint8_t> buf_;
    size_t size_ = 0;
};

// The header's output size may be decoded: within the rules' cap and what the input could expand to.
inline bool declaredSizeAllowed(size_t declared, size_t inputSize, const DecodeRules& rules) {
    if (rules.maxDeclared == SIZE_MAX) return true;
    return declared <= rules.maxDeclared && declared <= inputSize * kMaxExpansion + 64;
}

inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

inline void putBe32(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x >> 24));
    v.push_back(uint8_t(x >> 16));
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

}  // namespace recomp::rarc::detail
