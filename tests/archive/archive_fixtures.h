// Test fixtures: an independent Yaz0/Yay0 encoder written from the format
// description, a hand-laid RARC builder, and sample data corpora.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace archive_test {

using Bytes = std::vector<uint8_t>;

// Brute-force greedy encoders sharing no code with the library's.
Bytes referenceYaz0(const Bytes& in);
Bytes referenceYay0(const Bytes& in);

// Named corpora: empty, tiny, runs, text, random, mixed; deterministic.
struct Sample {
    std::string name;
    Bytes data;
};
std::vector<Sample> corpus();

// A RARC file laid out by hand, record by record, so tests can break any field.
struct RawEntry {
    std::string name;
    uint16_t id = 0xFFFF;
    uint8_t attr = 0x11;
    uint32_t word8 = 0;   // data offset, or node index for folders
    uint32_t word12 = 0;  // data length, or 16 for folders
};
struct RawNode {
    std::string type;     // four characters
    std::string name;
    uint32_t firstEntry = 0;
    uint16_t entryCount = 0;
};
struct RawArchive {
    std::vector<RawNode> nodes;
    std::vector<RawEntry> entries;
    Bytes data;           // the data area
    uint16_t nextFileId = 0;
    uint32_t mramPreload = 0;
    uint32_t aramPreload = 0;
    int64_t headerNodeCount = -1;   // header counts to write instead of the real ones
    int64_t headerEntryCount = -1;
};
Bytes buildRaw(const RawArchive& raw);

// A chain of nested folders depth levels below the root, the last one holding a file.
Bytes nestedArchive(int depth);

Bytes toBytes(const std::string& s);
std::string toString(const Bytes& b);

// The message of the runtime_error that f throws, or "no error".
std::string errorOf(const std::function<void()>& f);

}  // namespace archive_test
