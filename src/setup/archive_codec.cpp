// Setup's checked Yaz0/Yay0 decoders and RARC indexing and member replacement.
#include "setup/archive_codec.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "recomp/archives/rarc.h"

namespace setup {
namespace {

// Decodes Yaz0 and Yay0 data, indexes a RARC archive by member path, and extracts or replaces
// members. Format errors are thrown as std::runtime_error through one helper, so a caller gets no
// partial result. To swap a member, decompress the archive, parse it into a map, pass the member's
// record to the replacement and wrap the result again if needed. A record holds offsets into the
// archive it came from, so after a replacement parse the new archive before reading that member
// from it.
[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// Output that grows with the data actually decoded; the reservation from the
// untrusted header is capped like the runtime's.
class Output {
public:
    // A three-byte Yaz0 reference yields at most 255 + 18 = 273 bytes, or 91 per input byte, hence
    // the factor. This is only capacity: a low figure costs a reallocation, not correctness.
    Output(size_t declared, size_t inputSize) {
        out_.reserve(std::min({declared, recomp::rarc::kMaxReserve, inputSize * 92 + 64}));
    }
    size_t size() const { return out_.size(); }
    void literal(uint8_t b) { out_.push_back(b); }
    // Requires 1 <= distance <= size(), which both decoders check or ensure before calling.
    // Distance 1 is the last byte written.
    void copy(size_t distance, size_t length) {
        const size_t from = out_.size() - distance;
        if (distance >= length) {
            // Resizing may move the buffer, so the source is kept as an index and both pointers
            // are taken afterwards.
            out_.resize(out_.size() + length);
            std::memcpy(out_.data() + out_.size() - length, out_.data() + from, length);
        } else {
            // Source and destination overlap, and the copy must see bytes it has just written:
            // after "ab", distance 2 and length 5 append "ababa". memcpy would not be valid here.
            for (size_t i = 0; i < length; ++i) out_.push_back(out_[from + i]);
        }
    }
    std::vector<uint8_t> take() { return std::move(out_); }

private:
    std::vector<uint8_t> out_;
};

// Work units one parse may spend: entries visited plus bytes of member paths
// built. Real archives use a tiny fraction; nodes shared between folders could
// otherwise make the walk exponential.
constexpr uint64_t kWalkBudget = uint64_t(16) << 20;

}  // namespace

uint32_t readBe32Checked(std::span<const uint8_t> in, uint64_t offset) {
    // Comparing by subtraction avoids the wrap that offset + 4 could have, and the first test
    // keeps the subtraction from going below zero.
    if (offset > in.size() || in.size() - offset < 4) fail("truncated archive");
    const uint8_t* p = in.data() + offset;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint16_t readBe16Checked(std::span<const uint8_t> in, uint64_t offset) {
    if (offset > in.size() || in.size() - offset < 2) fail("truncated archive");
    const uint8_t* p = in.data() + offset;
    return uint16_t(p[0] << 8 | p[1]);
}

// Does no bounds test: the caller must ensure that offset + 4 is within out.
void writeBe32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
    out[offset] = uint8_t(value >> 24);
    out[offset + 1] = uint8_t(value >> 16);
    out[offset + 2] = uint8_t(value >> 8);
    out[offset + 3] = uint8_t(value);
}

std::vector<uint8_t> decompressArchive(std::span<const uint8_t> in) {
    // Both decoders start after a 16-byte header. Shorter input, or input with another magic, is
    // returned as a plain copy.
    if (in.size() >= 16 && std::memcmp(in.data(), "Yay0", 4) == 0) return decodeYay0(in);
    if (in.size() >= 16 && std::memcmp(in.data(), "Yaz0", 4) == 0) return decodeYaz0(in);
    return {in.begin(), in.end()};
}

std::vector<uint8_t> decodeYaz0(std::span<const uint8_t> in) {
    const size_t n = readBe32Checked(in, 4);
    const size_t end = in.size();
    Output out(n, end);
    size_t p = 16;
    while (out.size() < n) {
        if (p >= end) fail("bad Yaz0 data");
        const uint8_t code = in[p++];
        // Flags are read from the high bit down, and the loop also stops once the output is full,
        // so leftover bits of the last group ask for no more input.
        for (int bit = 7; bit >= 0 && out.size() < n; --bit) {
            if (code & (1u << bit)) {
                if (p >= end) fail("bad Yaz0 data");
                out.literal(in[p++]);
                continue;
            }
            if (p + 1 >= end) fail("bad Yaz0 data");
            const uint8_t b0 = in[p], b1 = in[p + 1];
            p += 2;
            // Twelve bits plus one give distances 1 to 4096. Bytes 0x23 0x04 mean distance 0x304 +
            // 1 = 773 and length 2 + 2 = 4.
            const size_t distance = (size_t(b0 & 0x0F) << 8 | b1) + 1;
            size_t length;
            // A zero high nibble means the length is in a third byte, giving 18 to 273; the other
            // nibbles give 3 to 17.
            if ((b0 >> 4) == 0) {
                if (p >= end) fail("bad Yaz0 data");
                length = size_t(in[p++]) + 18;
            } else {
                length = size_t(b0 >> 4) + 2;
            }
            // Without this test the start index in copy would wrap below zero.
            if (distance > out.size()) fail("bad Yaz0 back-reference");
            out.copy(distance, length);
        }
    }
    return out.take();
}

std::vector<uint8_t> decodeYay0(std::span<const uint8_t> in) {
    const size_t n = readBe32Checked(in, 4);
    // Three cursors advance independently: f over the flag words, q over the 16-bit links, and c
    // over the literals and long-length bytes.
    uint64_t q = readBe32Checked(in, 8);
    uint64_t c = readBe32Checked(in, 12);
    uint64_t f = 16;
    Output out(n, in.size());
    uint32_t flags = 0;
    int pending = 0;
    while (out.size() < n) {
        // The next flag word is read only when another item is due, so a stream whose output ends
        // on a 32-item boundary needs no further word.
        if (pending == 0) {
            flags = readBe32Checked(in, f);
            f += 4;
            pending = 32;
        }
        if (flags & 0x80000000u) {
            if (c >= in.size()) fail("bad Yay0 data");
            out.literal(in[c++]);
        } else {
            const uint16_t link = readBe16Checked(in, q);
            q += 2;
            const size_t distance = size_t(link & 0x0FFF) + 1;
            size_t length;
            if (link >> 12) {
                length = size_t(link >> 12) + 2;
            } else {
                if (c >= in.size()) fail("bad Yay0 data");
                length = size_t(in[c++]) + 18;
            }
            if (distance > out.size()) fail("bad Yay0 back-reference");
            out.copy(distance, length);
        }
        flags <<= 1;
        --pending;
    }
    std::vector<uint8_t> result = out.take();
    // The last back-reference may run past the declared size, so the excess is cut off.
    if (result.size() > n) result.resize(n);
    return result;
}

std::vector<uint8_t> wrapYay0(std::span<const uint8_t> in) { return recomp::rarc::wrapYay0(in); }

RarcMemberMap parseRarc(std::span<const uint8_t> archive) {
    if (archive.size() < 64 || std::memcmp(archive.data(), "RARC", 4) != 0) fail("not a RARC archive");
    RarcWalk walk;
    walk.in = archive;
    // Table offsets in the file count from the end of the 0x20-byte header. Widening before the
    // addition keeps a large offset from wrapping to a small one.
    walk.nodeTable = uint64_t(readBe32Checked(archive, 0x24)) + 0x20;
    walk.entryTable = uint64_t(readBe32Checked(archive, 0x2C)) + 0x20;
    walk.stringTable = uint64_t(readBe32Checked(archive, 0x34)) + 0x20;
    walk.budget = kWalkBudget;
    // The walk starts at node 0 with an empty prefix, so the root folder's own name is not part of
    // the paths.
    walkRarcDirectory(walk, 0, std::string());
    return std::move(walk.map);
}

void walkRarcDirectory(RarcWalk& walk, uint32_t node, const std::string& prefix) {
    // A folder that contains itself would otherwise recurse until the stack ran out. The depth
    // counts open levels only and is lowered again on return.
    if (walk.depth >= 64) fail("RARC directory loop");
    ++walk.depth;
    const uint64_t record = walk.nodeTable + 16 * uint64_t(node);
    const uint16_t count = readBe16Checked(walk.in, record + 0x0A);
    const uint32_t first = readBe32Checked(walk.in, record + 0x0C);
    // If the sum wraps, stop is below first and the folder is treated as empty.
    const uint32_t stop = static_cast<uint32_t>(first + count);  // 32-bit sum
    for (uint32_t e = first; e < stop; ++e) {
        const uint64_t at = walk.entryTable + 20 * uint64_t(e);
        const uint32_t attrName = readBe32Checked(walk.in, at + 0x04);
        // For a folder this word is the child's node index; for a file it is the offset into the
        // data area, with the size in the next word.
        const uint32_t word8 = readBe32Checked(walk.in, at + 0x08);
        const uint32_t word12 = readBe32Checked(walk.in, at + 0x0C);
        // The low 24 bits locate the name in the string table and the top 8 are the entry's flags.
        std::string name = recomp::rarc::readName(walk.in, walk.stringTable + (attrName & 0xFFFFFF));
        // Every visited entry is charged, skipped ones too: nodes sharing one long
        // run of "." entries would otherwise cost nothing however often they are walked.
        const bool skipped = name == "." || name == "..";
        // The prefix is charged only when a path is built from it: "a.bin" under "dir/" costs 1 +
        // 5 + 4 = 10.
        const uint64_t cost = 1 + name.size() + (skipped ? 0 : prefix.size());
        if (cost > walk.budget) fail("RARC directory loop");
        walk.budget -= cost;
        // These entries stand for the folder itself and its parent, so following them would lead
        // back up the tree.
        if (skipped) continue;
        const uint8_t flags = static_cast<uint8_t>(attrName >> 24);
        if (flags & 0x02) {
            walkRarcDirectory(walk, word8, prefix + name + "/");
        } else {
            // If two entries yield the same path, the later one wins.
            walk.map[prefix + name] = RarcMember{at, flags, word8, word12};
        }
    }
    --walk.depth;
}

std::vector<uint8_t> rarcMember(std::span<const uint8_t> archive, const RarcMember& member) {
    const uint64_t dataArea = uint64_t(readBe32Checked(archive, 0x0C)) + 0x20;
    // dataOffset is relative to the data area, not to the start of the archive.
    const uint64_t start = dataArea + member.dataOffset;
    if (archive.size() < start + member.size) fail("RARC member out of range");
    return {archive.begin() + start, archive.begin() + start + member.size};
}

// Appends the new bytes after the existing data and points the entry at them. The old bytes stay
// in place, so the offsets of other members remain valid, and repeated replacements keep enlarging
// the archive.
std::vector<uint8_t> replaceRarcMember(std::span<const uint8_t> archive, const RarcMember& member,
                                       std::span<const uint8_t> bytes) {
    const uint64_t dataStart = uint64_t(readBe32Checked(archive, 0x0C)) + 0x20;
    const uint32_t dataLength = readBe32Checked(archive, 0x10);
    const uint32_t mramPreload = readBe32Checked(archive, 0x14);
    const uint32_t aramPreload = readBe32Checked(archive, 0x18);
    const uint64_t keep = dataStart + dataLength;
    // An archive shorter than its header claims would be copied from beyond its end.
    if (keep > archive.size()) fail("truncated archive");
    // The 20-byte entry must lie within the part that is copied, because it is patched in the
    // output through writeBe32, which does not check.
    if (member.entryOffset > archive.size() || keep < member.entryOffset + 20) fail("truncated archive");

    std::vector<uint8_t> out(archive.begin(), archive.begin() + keep);
    // Rounds up to a multiple of 32 from the start of the archive, so 100 becomes 128. This must
    // come before newOffset is taken.
    out.resize((out.size() + 31) & ~size_t(31), 0);
    const uint64_t newOffset = out.size() - dataStart;
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.resize((out.size() + 31) & ~size_t(31), 0);
    // The size fields are 32 bits wide, so this has to precede the narrowing casts.
    if (out.size() > UINT32_MAX || bytes.size() > UINT32_MAX) fail("truncated archive");
    // Growth includes the padding on both sides: with keep 100 and 40 new bytes, 128 + 40 = 168
    // rounds to 192 and growth is 92.
    const uint32_t growth = static_cast<uint32_t>(out.size() - keep);

    writeBe32(out, member.entryOffset + 0x08, static_cast<uint32_t>(newOffset));
    writeBe32(out, member.entryOffset + 0x0C, static_cast<uint32_t>(bytes.size()));
    writeBe32(out, 0x04, static_cast<uint32_t>(out.size()));
    writeBe32(out, 0x10, dataLength + growth);
    // The preload total of the member's own memory kind must grow with the data length. With
    // neither flag set, both totals stay as they were.
    if (member.flags & 0x10)
        writeBe32(out, 0x14, mramPreload + growth);
    else if (member.flags & 0x20)
        writeBe32(out, 0x18, aramPreload + growth);
    return out;
}

// Neighbouring separators give empty pieces, and the piece after the last separator is always
// added, so empty input yields one empty piece.
std::vector<std::vector<uint8_t>> splitBytes(std::span<const uint8_t> in, std::string_view separator) {
    std::vector<std::vector<uint8_t>> pieces;
    auto sep = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(separator.data()), separator.size());
    auto begin = in.begin();
    while (true) {
        auto hit = std::search(begin, in.end(), sep.begin(), sep.end());
        // An empty separator would match at begin without ever advancing, so it returns the whole
        // input as one piece.
        if (hit == in.end() || sep.empty()) {
            pieces.emplace_back(begin, in.end());
            return pieces;
        }
        pieces.emplace_back(begin, hit);
        begin = hit + static_cast<std::ptrdiff_t>(sep.size());
    }
}

// Empty lines at the end are dropped, so empty input gives no lines, while those in between stay.
// A lone '\n' does not split.
std::vector<std::vector<uint8_t>> splitCrlfLines(std::span<const uint8_t> in) {
    auto pieces = splitBytes(in, "\r\n");
    while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    return pieces;
}

}  // namespace setup
