/*
 * Builds two RARC images in memory whose tables point at the same bytes again and again, so a
 * small archive unfolds into many entries or long paths. Each builder first computes where its
 * tables lie, has a zeroed buffer made with the header filled in, then writes nodes, entries and
 * strings at those absolute positions.
 */
#include "hostile_rarc.h"

#include <cstring>

namespace tktest {

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}
void put16(Bytes& b, size_t at, uint32_t x) {
    b[at] = static_cast<uint8_t>(x >> 8);
    b[at + 1] = static_cast<uint8_t>(x);
}

// The header of a RARC whose node table starts at 0x40 and whose tables follow it in order; offsets
// stored are from the end of the 32-byte header.
Bytes header(uint32_t size, uint32_t nodes, uint32_t entries, uint32_t entryTable, uint32_t strings,
             uint32_t data) {
    Bytes a(size, 0);
    std::memcpy(a.data(), "RARC", 4);
    put32(a, 12, data - 32);
    put32(a, 32, nodes);
    put32(a, 36, 0x40 - 32);
    put32(a, 40, entries);
    put32(a, 44, entryTable - 32);
    put32(a, 52, strings - 32);
    return a;
}

// The top byte of flagsName holds the flags and the rest the name's offset in the strings:
// 0x02000002 is a folder named at offset 2. For folders word8 is a node index, for files an offset
// into the data.
void putEntry(Bytes& a, size_t at, uint32_t flagsName, uint32_t word8, uint32_t size) {
    put32(a, at, 0xFFFF0000);
    put32(a, at + 4, flagsName);
    put32(a, at + 8, word8);
    put32(a, at + 12, size);
}

} // namespace

Bytes rarcSharedLists(uint32_t nodes, uint32_t files) {
    const uint32_t entries = files + 2;
    const uint32_t nodeTable = 0x40, entryTable = nodeTable + 16 * nodes, strings = entryTable + 20 * entries;
    const uint32_t data = strings + 32;
    Bytes a = header(data + 16, nodes, entries, entryTable, strings, data);
    for (uint32_t n = 0; n < nodes; ++n) {
        std::memcpy(a.data() + nodeTable + 16 * n, n ? "DIR " : "ROOT", 4);
        // The first-entry word at +12 stays zero, so each node lists from entry 0: 1000 nodes and
        // 1000 files give a million listings from about 36 KB. The count has 16 bits, so files may
        // not exceed 65533.
        put16(a, nodeTable + 16 * n + 10, entries);
    }
    putEntry(a, entryTable, 0x02000000, 0, 16);
    putEntry(a, entryTable + 20, 0x02000002, 0xFFFFFFFF, 16);
    for (uint32_t f = 0; f < files; ++f) putEntry(a, entryTable + 20 * (f + 2), 0x11000005, 0, 16);
    std::memcpy(a.data() + strings, ".\0..\0f.bin\0", 11);
    return a;
}

Bytes rarcSharedNames(uint32_t count, uint32_t nameBytes, uint32_t folders, uint32_t fileBytes) {
    const uint32_t nodes = folders + 1, entries = 3 * folders + 2 + count;
    const uint32_t nodeTable = 0x40, entryTable = nodeTable + 16 * nodes, strings = entryTable + 20 * entries;
    // Strings are the 5 bytes of the dot names, the long name and its terminator, rounded up to 32
    // bytes.
    const uint32_t data = (strings + 5 + nameBytes + 1 + 31) & ~31u;
    Bytes a = header(data + fileBytes, nodes, entries, entryTable, strings, data);
    std::memcpy(a.data() + strings, ".\0..\0", 5);
    std::memset(a.data() + strings + 5, 'n', nameBytes);
    uint32_t e = 0;
    auto entry = [&](uint32_t flagsName, uint32_t word8, uint32_t size) {
        putEntry(a, entryTable + 20 * e++, flagsName, word8, size);
    };
    for (uint32_t n = 0; n < nodes; ++n) {
        std::memcpy(a.data() + nodeTable + 16 * n, n ? "DIR " : "ROOT", 4);
        put32(a, nodeTable + 16 * n + 4, 5);
        const bool last = n == folders;
        put16(a, nodeTable + 16 * n + 10, last ? count + 2 : 3);
        // e is the index of the node's first entry, taken before its own are added: with 2 folders
        // the nodes start at 0, 3 and 6.
        put32(a, nodeTable + 16 * n + 12, e);
        entry(0x02000000, n, 16);
        entry(0x02000002, n ? n - 1 : 0xFFFFFFFF, 16);
        if (!last) entry(0x02000005, n + 1, 16);
    }
    // The last node's entries were written last, so the files directly follow its two dot entries,
    // as its count + 2 expects.
    for (uint32_t f = 0; f < count; ++f) entry(0x11000005, 0, fileBytes);
    return a;
}

} // namespace tktest
