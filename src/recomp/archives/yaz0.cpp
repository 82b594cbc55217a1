// Yaz0 decoding and encoding for the runtime's archive helpers.
#include <cstring>

#include "recomp/archives/rarc.h"
#include "recomp/archives/yaz0_matcher.h"
#include "recomp/archives/yaz0_output.h"

namespace recomp::rarc {

// Yaz0 keeps everything in one stream: a group byte, then the eight items its bits describe,
// highest bit first, a set bit being a literal and a clear one a two- or three-byte reference. One
// cursor therefore serves the whole decoder, and encodeYaz0 must reserve each group byte before
// its items and fill in the bits as they arrive.
std::vector<uint8_t> decodeYaz0(std::span<const uint8_t> in, const DecodeRules& rules) {
    if (in.size() < 16) return {};
    const size_t n = detail::be32(in.data() + 4);
    if (!detail::declaredSizeAllowed(n, in.size(), rules)) return {};
    const size_t end = in.size();
    detail::DecodeOutput out(n, end);
    const bool zero = rules.zeroPastEnd;
    auto byteAt = [&](size_t i) -> uint8_t { return i < end ? in[i] : 0; };
    size_t p = 16;
    while (out.size() < n) {
        if (p >= end) break;
        uint8_t code = in[p++];
        for (int bit = 7; bit >= 0; --bit) {
            if (out.size() >= n) break;
            // This leaves only the bit loop; the check before the next group byte then ends the
            // outer one.
            if (!zero && p >= end) break;
            if (code & (1u << bit)) {
                out.literal(byteAt(p++));
                continue;
            }
            // Returns instead of breaking, since one byte may be left and the outer loop would
            // take it for a group byte.
            if (!zero && p + 1 >= end) return rules.cutAtDeclared ? out.take(n) : out.take();
            uint8_t b0 = byteAt(p), b1 = byteAt(p + 1);
            size_t distance = (size_t(b0 & 0x0F) << 8 | b1) + 1;
            size_t length;
            if ((b0 >> 4) == 0) {
                // A missing count byte reads as the shortest long length.
                length = size_t(byteAt(p + 2)) + 18;
                // Without a count byte only two bytes exist, so the step lands exactly on the end.
                p += (zero || p + 2 < end) ? 3 : 2;
            } else {
                length = size_t(b0 >> 4) + 2;
                p += 2;
            }
            if (distance > out.size()) return rules.badReferenceEmpties ? std::vector<uint8_t>{} : out.take();
            out.copy(distance, rules.cutAtDeclared ? std::min(length, n - out.size()) : length);
        }
    }
    return rules.cutAtDeclared ? out.take(n) : out.take();
}

std::vector<uint8_t> encodeYaz0(std::span<const uint8_t> in) {
    if (in.size() > UINT32_MAX) return {};
    std::vector<uint8_t> out;
    out.reserve(16 + in.size() + in.size() / 8 + 8);
    out.insert(out.end(), {'Y', 'a', 'z', '0'});
    detail::putBe32(out, static_cast<uint32_t>(in.size()));
    // Zeroes header bytes 8 to 15, which the decoder skips.
    out.resize(16, 0);
    // An index, not a pointer, stays valid when the output reallocates.
    size_t codePos = 0;
    int items = 8;
    auto nextItem = [&](bool literal) {
        if (items == 8) {
            codePos = out.size();
            out.push_back(0);
            items = 0;
        }
        if (literal) out[codePos] |= uint8_t(0x80 >> items);
        ++items;
    };
    detail::lzParse(
        in,
        [&](uint32_t pos) {
            nextItem(true);
            out.push_back(in[pos]);
        },
        [&](uint32_t, detail::Match m) {
            nextItem(false);
            uint32_t d = m.distance - 1;
            if (m.length < 18) {
                // Length 5 at distance 0x123 becomes 0x31 0x22.
                out.push_back(uint8_t((m.length - 2) << 4 | d >> 8));
                out.push_back(uint8_t(d));
            } else {
                // A distance of at most 4096 leaves the top nibble 0, which marks the long form:
                // length 20 at distance 6 becomes 0x00 0x05 0x02.
                out.push_back(uint8_t(d >> 8));
                out.push_back(uint8_t(d));
                out.push_back(uint8_t(m.length - 18));
            }
        });
    return out;
}

}  // namespace recomp::rarc
