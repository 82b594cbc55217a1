// Independent encoders, a raw RARC builder and sample corpora for the archive tests.
#include "archive_fixtures.h"

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

namespace archive_test {
namespace {

// Produces the archive tests' input without the library's own writers: compressed streams, RARC
// archives and named sample buffers. The two encoders share one exhaustive match search and differ
// only in how they store what it finds. buildRaw writes an archive's tables first and its header
// last, once the offsets are known; nestedArchive fills a RawArchive and passes it on to buildRaw.
// be32 and be16 overwrite bytes without growing the buffer, so callers must resize it first.
void be32(Bytes& v, size_t at, uint32_t x) {
    v[at] = uint8_t(x >> 24);
    v[at + 1] = uint8_t(x >> 16);
    v[at + 2] = uint8_t(x >> 8);
    v[at + 3] = uint8_t(x);
}
void be16(Bytes& v, size_t at, uint16_t x) {
    v[at] = uint8_t(x >> 8);
    v[at + 1] = uint8_t(x);
}
void push32(Bytes& v, uint32_t x) {
    v.resize(v.size() + 4);
    be32(v, v.size() - 4, x);
}

// Longest match anywhere in the last 4096 bytes, found by trying every distance.
std::pair<size_t, size_t> longest(const Bytes& in, size_t pos) {
    size_t bestLen = 0, bestDist = 0;
    // A distance never exceeds pos, so position 0 finds nothing and becomes a literal. The
    // compared source may run past pos itself, which lets distance 1 describe a whole run of one
    // byte.
    for (size_t d = 1; d <= 4096 && d <= pos; ++d) {
        size_t len = 0;
        while (len < 273 && pos + len < in.size() && in[pos + len - d] == in[pos + len]) ++len;
        // The strict comparison keeps the smallest distance among matches of equal length.
        if (len > bestLen) {
            bestLen = len;
            bestDist = d;
        }
    }
    return {bestLen, bestDist};
}

}  // namespace

Bytes referenceYaz0(const Bytes& in) {
    Bytes out{'Y', 'a', 'z', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    be32(out, 4, static_cast<uint32_t>(in.size()));
    size_t pos = 0;
    while (pos < in.size()) {
        // Kept as an index, not a pointer, because the push_backs below may reallocate the buffer.
        size_t codeAt = out.size();
        out.push_back(0);
        for (int bit = 0; bit < 8 && pos < in.size(); ++bit) {
            auto [len, dist] = longest(in, pos);
            // A reference takes at least two bytes, so matches of one or two bytes are stored as
            // literals, marked by a set bit from the top down.
            if (len < 3) {
                out[codeAt] |= uint8_t(0x80 >> bit);
                out.push_back(in[pos++]);
            } else if (len <= 17) {
                // Short form for lengths 3 to 17: the upper four bits hold length - 2, the lower
                // four the top of distance - 1. Length 5 at distance 1 gives 0x30 0x00.
                out.push_back(uint8_t((len - 2) << 4 | (dist - 1) >> 8));
                out.push_back(uint8_t(dist - 1));
                pos += len;
            } else {
                // Long form for lengths 18 to 273. The upper four bits stay zero, which a short
                // form never has, since its smallest value there is 1. The third byte is length -
                // 18, so 273 becomes 255, the reason for the cap in the search.
                out.push_back(uint8_t((dist - 1) >> 8));
                out.push_back(uint8_t(dist - 1));
                out.push_back(uint8_t(len - 18));
                pos += len;
            }
        }
    }
    return out;
}

Bytes referenceYay0(const Bytes& in) {
    std::vector<uint32_t> flags;
    Bytes links, chunks;
    size_t pos = 0, item = 0;
    while (pos < in.size()) {
        // One flag word covers 32 items, literal or reference, so a new one is opened before items
        // 0, 32, 64 and so on. Empty input gets none.
        if (item % 32 == 0) flags.push_back(0);
        auto [len, dist] = longest(in, pos);
        if (len < 3) {
            flags.back() |= 0x80000000u >> (item % 32);
            chunks.push_back(in[pos++]);
        } else {
            uint16_t l = uint16_t(dist - 1);
            // The extra count byte of a long match goes among the literals, not the links, in the
            // order the items occur, because a decoder reads both from that one stream.
            if (len <= 17) l |= uint16_t((len - 2) << 12);
            else chunks.push_back(uint8_t(len - 18));
            links.push_back(uint8_t(l >> 8));
            links.push_back(uint8_t(l));
            pos += len;
        }
        ++item;
    }
    Bytes out{'Y', 'a', 'y', '0'};
    push32(out, static_cast<uint32_t>(in.size()));
    // The flags start right after the 16-byte header, so the links begin at 16 plus four bytes per
    // flag word, and the chunks follow the links.
    push32(out, static_cast<uint32_t>(16 + 4 * flags.size()));
    push32(out, static_cast<uint32_t>(16 + 4 * flags.size() + links.size()));
    for (uint32_t f : flags) push32(out, f);
    out.insert(out.end(), links.begin(), links.end());
    out.insert(out.end(), chunks.begin(), chunks.end());
    return out;
}

std::vector<Sample> corpus() {
    // A fixed seed with plain modulo instead of library distributions gives the same bytes on
    // every platform. All samples draw from this one generator, so adding a draw changes the
    // random samples after it.
    std::mt19937 rng(1234);
    std::vector<Sample> out;
    out.push_back({"empty", {}});
    out.push_back({"one", {0x42}});
    out.push_back({"two", {0x42, 0x42}});
    // One literal, a match at the full 273 bytes and a last one of 26, so the length cap is
    // reached.
    out.push_back({"run300", Bytes(300, 0xAA)});
    out.push_back({"run5000", Bytes(5000, 0)});
    std::string text;
    while (text.size() < 20000) text += "<CASE>\"back\"\r\n<OMOTETAMRO>\r\n<END>\r\nThe lab is quiet today...\r\n";
    out.push_back({"text", toBytes(text)});
    Bytes random(9000);
    for (auto& b : random) b = uint8_t(rng());
    out.push_back({"random", random});
    // Repeats at the window's edge: random blocks repeated at distances 4095, 4096 and 4097. The last
    // is one byte out of reach: taken, it would be written as distance 1.
    for (size_t period : {4095u, 4096u, 4097u}) {
        Bytes edge(period * 3);
        for (size_t i = 0; i < period; ++i) edge[i] = uint8_t(rng());
        for (size_t i = period; i < edge.size(); ++i) edge[i] = edge[i - period];
        out.push_back({"period" + std::to_string(period), edge});
    }
    Bytes mixed;
    for (int block = 0; block < 40; ++block) {
        size_t len = rng() % 700;
        if (block % 3 == 0) {
            for (size_t i = 0; i < len; ++i) mixed.push_back(uint8_t(rng()));
        } else if (block % 3 == 1 && mixed.size() > 300) {
            // The size check above keeps this from wrapping below zero. The distance is 1 to 300,
            // and when len is larger the copy goes on into bytes it has just appended, giving
            // overlapping matches.
            size_t from = mixed.size() - 1 - rng() % 300;
            for (size_t i = 0; i < len; ++i) mixed.push_back(mixed[from + i]);
        } else {
            mixed.insert(mixed.end(), len, uint8_t(rng()));
        }
    }
    out.push_back({"mixed", mixed});
    return out;
}

Bytes buildRaw(const RawArchive& raw) {
    Bytes strings;
    // Each name gets its own zero-terminated copy, even when repeated. The returned offset counts
    // from the start of the string table, which is appended to the file later.
    auto addString = [&](const std::string& s) {
        uint32_t at = static_cast<uint32_t>(strings.size());
        strings.insert(strings.end(), s.begin(), s.end());
        strings.push_back(0);
        return at;
    };
    Bytes out(64, 0);
    const size_t nodeTable = 64;
    out.resize(nodeTable + 16 * raw.nodes.size(), 0);
    for (size_t i = 0; i < raw.nodes.size(); ++i) {
        const RawNode& n = raw.nodes[i];
        size_t at = nodeTable + 16 * i;
        // Padding with four spaces makes shorter types safe to copy: "D" is written as "D" and
        // three spaces.
        std::memcpy(&out[at], (n.type + "    ").data(), 4);
        be32(out, at + 4, addString(n.name));
        be16(out, at + 10, n.entryCount);
        be32(out, at + 12, n.firstEntry);
    }
    // Rounds up to a multiple of 32. Two nodes end at 96, which is already aligned; seven entries
    // from there end at 236 and are padded to 256.
    out.resize((out.size() + 31) & ~size_t(31), 0);
    const size_t entryTable = out.size();
    out.resize(entryTable + 20 * raw.entries.size(), 0);
    for (size_t i = 0; i < raw.entries.size(); ++i) {
        const RawEntry& e = raw.entries[i];
        size_t at = entryTable + 20 * i;
        be16(out, at, e.id);
        // The attribute takes the top byte and the name offset the lower three, so the string
        // table must stay under 16 MiB.
        be32(out, at + 4, uint32_t(e.attr) << 24 | addString(e.name));
        be32(out, at + 8, e.word8);
        be32(out, at + 12, e.word12);
    }
    out.resize((out.size() + 31) & ~size_t(31), 0);
    const size_t stringTable = out.size();
    strings.resize((strings.size() + 31) & ~size_t(31), 0);
    out.insert(out.end(), strings.begin(), strings.end());
    const size_t dataArea = out.size();
    out.insert(out.end(), raw.data.begin(), raw.data.end());
    std::memcpy(out.data(), "RARC", 4);
    be32(out, 0x04, static_cast<uint32_t>(out.size()));
    be32(out, 0x08, 0x20);
    // The offsets stored from here on count from 0x20, the end of the first header block, not from
    // the start of the file. An entry table at 96 is therefore stored as 64.
    be32(out, 0x0C, static_cast<uint32_t>(dataArea - 0x20));
    be32(out, 0x10, static_cast<uint32_t>(raw.data.size()));
    be32(out, 0x14, raw.mramPreload);
    be32(out, 0x18, raw.aramPreload);
    // An override changes the header field alone; the tables still hold every record. Zero is a
    // valid override, since only negative values select the real count.
    be32(out, 0x20, static_cast<uint32_t>(raw.headerNodeCount >= 0 ? raw.headerNodeCount : int64_t(raw.nodes.size())));
    be32(out, 0x24, static_cast<uint32_t>(nodeTable - 0x20));
    be32(out, 0x28, static_cast<uint32_t>(raw.headerEntryCount >= 0 ? raw.headerEntryCount : int64_t(raw.entries.size())));
    be32(out, 0x2C, static_cast<uint32_t>(entryTable - 0x20));
    be32(out, 0x30, static_cast<uint32_t>(strings.size()));
    be32(out, 0x34, static_cast<uint32_t>(stringTable - 0x20));
    be16(out, 0x38, raw.nextFileId);
    return out;
}

Bytes nestedArchive(int depth) {
    RawArchive raw;
    for (int i = 0; i <= depth; ++i) {
        const bool leaf = i == depth;
        // firstEntry is read before this node's entries are pushed, so node i owns the three
        // entries from 3 * i. Depth 1 gives two nodes and six entries; depth 0 puts the file in
        // the root.
        raw.nodes.push_back({i == 0 ? "ROOT" : "D", i == 0 ? "root" : "d" + std::to_string(i),
                             static_cast<uint32_t>(raw.entries.size()), 3});
        if (leaf) raw.entries.push_back({"f.bin", 0, 0x11, 0, 4});
        else raw.entries.push_back({"d" + std::to_string(i + 1), 0xFFFF, 0x02, uint32_t(i + 1), 16});
        raw.entries.push_back({".", 0xFFFF, 0x02, uint32_t(i), 16});
        // The root has no parent and stores 0xFFFFFFFF instead of a node index.
        raw.entries.push_back({"..", 0xFFFF, 0x02, i == 0 ? 0xFFFFFFFFu : uint32_t(i - 1), 16});
    }
    raw.data = {1, 2, 3, 4};
    raw.data.resize(32, 0);
    return buildRaw(raw);
}

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string toString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Other exception types are not caught and reach the caller, so an unexpected kind of failure is
// not mistaken for a message.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace archive_test
