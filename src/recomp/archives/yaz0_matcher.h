// Longest-match search over a 4 KiB window, shared by the Yaz0 and Yay0 encoders.
#pragma once

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdint>
#include <span>
#include <vector>

namespace recomp::rarc::detail {

// Both formats reach 1..4096 bytes back and copy 3..273 bytes.
inline constexpr uint32_t kWindow = 4096;
inline constexpr uint32_t kMinMatch = 3;
inline constexpr uint32_t kMaxMatch = 273;
// A match this long ends the search early: longer ones gain little and cost a lot on runs.
inline constexpr uint32_t kNiceMatch = 96;

struct Match {
    uint32_t length = 0;    // 0 when no match of kMinMatch bytes or more
    uint32_t distance = 0;  // 1..kWindow
};

// Hash chains over the last kWindow positions; positions must be inserted in order.
class LzMatcher {
public:
    explicit LzMatcher(std::span<const uint8_t> in) : in_(in), head_(kHashSize, -1), prev_(kWindow, -1) {}

    // Records position pos (needs kMinMatch bytes from pos) as a future match source.
    void insert(uint32_t pos) {
        if (pos + kMinMatch > in_.size()) return;
        uint32_t h = hash(pos);
        prev_[pos & (kWindow - 1)] = head_[h];
        head_[h] = static_cast<int32_t>(pos);
    }

    // Longest earlier match for the bytes at pos (pos itself not yet inserted).
    Match find(uint32_t pos) const {
        Match best;
        if (pos + kMinMatch > in_.size()) return best;
        const uint32_t limit = std::min<uint32_t>(kMaxMatch, static_cast<uint32_t>(in_.size()) - pos);
        const uint8_t* cur = in_.data() + pos;
        int32_t cand = head_[hash(pos)];
        for (int depth = 0; depth < kMaxChain && cand >= 0; ++depth) {
            uint32_t dist = pos - static_cast<uint32_t>(cand);
            if (dist > kWindow) break;
            const uint8_t* src = in_.data() + cand;
            if (src[best.length] == cur[best.length] || best.length == 0) {
                const uint32_t len = matchLength(src, cur, limit);
                if (len > best.length) {
                    best.length = len;
                    best.distance = dist;
                    if (len >= std::min(limit, kNiceMatch)) break;
                }
            }
            cand = prev_[static_cast<uint32_t>(cand) & (kWindow - 1)];
        }
        if (best.length < kMinMatch) best = {};
        return best;
    }

private:
    // Common prefix of a and b, at most limit bytes; eight bytes at a time.
    static uint32_t matchLength(const uint8_t* a, const uint8_t* b, uint32_t limit) {
        uint32_t len = 0;
        while (len + 8 <= limit) {
            uint64_t x, y;
            std::memcpy(&x, a + len, 8);
            std::memcpy(&y, b + len, 8);
            if (uint64_t diff = x ^ y) {
                const int bit = std::endian::native == std::endian::little ? std::countr_zero(diff) : std::countl_zero(diff);
                return len + static_cast<uint32_t>(bit / 8);
            }
            len += 8;
        }
        while (len < limit && a[len] == b[len]) ++len;
        return len;
    }

    static constexpr uint32_t kHashBits = 15;
    static constexpr uint32_t kHashSize = 1u << kHashBits;
    static constexpr int kMaxChain = 48;

    uint32_t hash(uint32_t pos) const {
        uint32_t v = uint32_t(in_[pos]) << 16 | uint32_t(in_[pos + 1]) << 8 | in_[pos + 2];
        return (v * 2654435761u) >> (32 - kHashBits);
    }

    std::span<const uint8_t> in_;
    std::vector<int32_t> head_;
    std::vector<int32_t> prev_;
};

// Greedy parse with one step of lazy evaluation: calls literal(pos) or
// match(pos, Match) in stream order, covering the whole input.
template <class OnLiteral, class OnMatch>
void lzParse(std::span<const uint8_t> in, OnLiteral literal, OnMatch match) {
    LzMatcher m(in);
    const uint32_t n = static_cast<uint32_t>(in.size());
    uint32_t pos = 0;
    Match cur = m.find(0);
    while (pos < n) {
        if (cur.length == 0) {
            literal(pos);
            m.insert(pos);
            ++pos;
            cur = m.find(pos);
            continue;
        }
        m.insert(pos);
        Match next = cur.length < kNiceMatch ? m.find(pos + 1) : Match{};
        if (next.length > cur.length + 1) {
            // A longer match starts one byte later: spend a literal to take it.
            literal(pos);
            ++pos;
            cur = next;
            continue;
        }
        match(pos, cur);
        for (uint32_t i = 1; i < cur.length; ++i) m.insert(pos + i);
        pos += cur.length;
        cur = m.find(pos);
    }
}

}  // namespace recomp::rarc::detail
