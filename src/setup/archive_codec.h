// Setup's checked archive codec: Yaz0/Yay0 decoding and RARC member access that
// throw std::runtime_error with a fixed message on any damage.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace setup {

// Where one file of an indexed RARC archive lives.
struct RarcMember {
    uint64_t entryOffset = 0;  // absolute offset of the member's 20-byte entry record
    uint8_t flags = 0;         // attribute byte of the entry
    uint32_t dataOffset = 0;   // relative to the data area
    uint32_t size = 0;
};

// Full member paths ("text/event08.txt", no root name) to their entries.
using RarcMemberMap = std::map<std::string, RarcMember>;

// Decodes Yaz0 or Yay0 data (16 bytes or more with the magic); anything else is copied.
std::vector<uint8_t> decompressArchive(std::span<const uint8_t> in);

// Decodes a Yaz0 file; throws on truncated data or a bad back-reference.
std::vector<uint8_t> decodeYaz0(std::span<const uint8_t> in);

// Decodes a Yay0 file, cut to its declared size; throws on damage.
std::vector<uint8_t> decodeYay0(std::span<const uint8_t> in);

// The uncompressed Yay0 container, the same bytes as the runtime's wrapper.
std::vector<uint8_t> wrapYay0(std::span<const uint8_t> in);

// Indexes an uncompressed RARC file by member path; throws on damage.
RarcMemberMap parseRarc(std::span<const uint8_t> archive);

// State of one parseRarc walk.
struct RarcWalk {
    std::span<const uint8_t> in;
    uint64_t nodeTable = 0;
    uint64_t entryTable = 0;
    uint64_t stringTable = 0;
    int depth = 0;
    uint64_t budget = 0;  // work left before a shared-node blow-up is refused
    RarcMemberMap map;
};

// Indexes one node and, recursively, its folders under the prefix.
void walkRarcDirectory(RarcWalk& walk, uint32_t node, const std::string& prefix);

// A copy of the member's bytes; throws when they lie outside the archive.
std::vector<uint8_t> rarcMember(std::span<const uint8_t> archive, const RarcMember& member);

// New archive bytes with the member's data replaced by appending the new bytes.
std::vector<uint8_t> replaceRarcMember(std::span<const uint8_t> archive, const RarcMember& member,
                                       std::span<const uint8_t> bytes);

// Big-endian reads that throw "truncated archive" past the end of the range.
uint32_t readBe32Checked(std::span<const uint8_t> in, uint64_t offset);
uint16_t readBe16Checked(std::span<const uint8_t> in, uint64_t offset);

// Stores a big-endian u32 at an offset inside the vector.
void writeBe32(std::vector<uint8_t>& out, size_t offset, uint32_t value);

// Pieces between the separator's matches; always ends with the rest (maybe empty).
std::vector<std::vector<uint8_t>> splitBytes(std::span<const uint8_t> in, std::string_view separator);

// Pieces between CR LF, with trailing empty pieces dropped.
std::vector<std::vector<uint8_t>> splitCrlfLines(std::span<const uint8_t> in);

}  // namespace setup
