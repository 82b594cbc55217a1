// Yay0 decoding, encoding and the uncompressed Yay0 wrapper.
#include <cstring>

#include "recomp/archives/rarc.h"
#include "recomp/archives/yaz0_matcher.h"
#include "recomp/archives/yaz0_output.h"

namespace recomp::rarc {

// Yay0 splits its data into three streams, each with its own cursor: 32-bit flag words from offset
// 16 (f), two-byte links (q) and chunks (c), which hold literals and the count bytes of long
// references in item order. The decoder takes one flag bit per item, highest first, until the
// declared size is reached. encodeYay0 collects the three streams separately and joins them once
// their sizes are known, while wrapYay0 needs no links at all.
std::vector<uint8_t> decodeYay0(std::span<const uint8_t> in, const DecodeRules& rules) {
    if (in.size() < 16) return {};
    const size_t n = detail::be32(in.data() + 4);
    if (!detail::declaredSizeAllowed(n, in.size(), rules)) return {};
    size_t q = detail::be32(in.data() + 8);
    size_t c = detail::be32(in.data() + 12);
    size_t f = 16;
    const size_t end = in.size();
    const bool zero = rules.zeroPastEnd;
    auto byteAt = [&](size_t i) -> uint8_t { return i < end ? in[i] : 0; };
    // With zeroPastEnd the loop still ends: once the streams run out, flags and links read as 0,
    // so each item is a reference of distance 1 and length 18.
    detail::DecodeOutput out(n, end);
    uint32_t flags = 0;
    int pending = 0;
    while (out.size() < n) {
        if (pending == 0) {
            if (!zero && f + 4 > end) break;
            flags = uint32_t(byteAt(f)) << 24 | uint32_t(byteAt(f + 1)) << 16 | uint32_t(byteAt(f + 2)) << 8 |
                    byteAt(f + 3);
            f += 4;
            pending = 32;
        }
        if (flags & 0x80000000u) {
            if (!zero && c >= end) break;
            out.literal(byteAt(c++));
        } else {
            if (!zero && q + 2 > end) break;
            uint16_t link = uint16_t(byteAt(q) << 8 | byteAt(q + 1));
            size_t distance = size_t(link & 0x0FFF) + 1;
            size_t length;
            // Link 0x3005 means length 5, distance 6. Link 0x0005 has a zero top nibble, so a
            // chunk byte follows: with 2 there, the length is 20.
            if (link >> 12) {
                length = size_t(link >> 12) + 2;
            } else if (zero || c < end) {
                length = size_t(byteAt(c++)) + 18;
            } else {
                length = 18;
            }
            if (distance > out.size()) {
                if (rules.badReferenceEmpties) return {};
                break;
            }
            // Without cutAtDeclared the last reference keeps its full length, even past the
            // declared size.
            out.copy(distance, rules.cutAtDeclared ? std::min(length, n - out.size()) : length);
            q += 2;
        }
        flags <<= 1;
        --pending;
    }
    return rules.cutAtDeclared ? out.take(n) : out.take();
}

std::vector<uint8_t> wrapYay0(std::span<const uint8_t> in) {
    const uint64_t m = in.size();
    // One flag word covers 32 literals, rounded up: 33 bytes need 2 words, so the data starts at
    // 24.
    const uint64_t k = (m + 31) / 32;
    const uint32_t tables = static_cast<uint32_t>(16 + 4 * k);
    std::vector<uint8_t> out;
    out.reserve(tables + m);
    out.insert(out.end(), {'Y', 'a', 'y', '0'});
    detail::putBe32(out, static_cast<uint32_t>(m));
    detail::putBe32(out, tables);
    // Link and chunk offsets are equal because the link table is empty.
    detail::putBe32(out, tables);
    // Only the bytes after the header are filled; set bits mean literals, and spare ones go unread
    // because decoding stops at the declared size.
    out.resize(tables, 0xFF);
    out.insert(out.end(), in.begin(), in.end());
    return out;
}

std::vector<uint8_t> encodeYay0(std::span<const uint8_t> in) {
    if (in.size() > UINT32_MAX) return {};
    std::vector<uint32_t> flagWords;
    std::vector<uint8_t> links;
    std::vector<uint8_t> chunks;
    chunks.reserve(in.size());
    // Starting full makes the first item open a flag word.
    int items = 32;
    auto nextItem = [&](bool literal) {
        if (items == 32) {
            flagWords.push_back(0);
            items = 0;
        }
        if (literal) flagWords.back() |= 0x80000000u >> items;
        ++items;
    };
    detail::lzParse(
        in,
        [&](uint32_t pos) {
            nextItem(true);
            chunks.push_back(in[pos]);
        },
        [&](uint32_t, detail::Match m) {
            nextItem(false);
            uint32_t d = m.distance - 1;
            // Length 17 still fits the nibble as 15; from 18 on the nibble stays 0 and a count
            // byte holds length minus 18. A match must have at least 3 bytes, or its nibble would
            // read as the long form.
            uint16_t link = m.length < 18 ? uint16_t((m.length - 2) << 12 | d) : uint16_t(d);
            links.push_back(uint8_t(link >> 8));
            links.push_back(uint8_t(link));
            if (m.length >= 18) chunks.push_back(uint8_t(m.length - 18));
        });
    const uint32_t linkOffset = static_cast<uint32_t>(16 + 4 * flagWords.size());
    const uint32_t chunkOffset = static_cast<uint32_t>(linkOffset + links.size());
    std::vector<uint8_t> out;
    out.reserve(chunkOffset + chunks.size());
    out.insert(out.end(), {'Y', 'a', 'y', '0'});
    detail::putBe32(out, static_cast<uint32_t>(in.size()));
    detail::putBe32(out, linkOffset);
    detail::putBe32(out, chunkOffset);
    for (uint32_t w : flagWords) detail::putBe32(out, w);
    out.insert(out.end(), links.begin(), links.end());
    out.insert(out.end(), chunks.begin(), chunks.end());
    return out;
}

}  // namespace recomp::rarc
