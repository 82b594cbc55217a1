// RARC archives and their Yaz0/Yay0 containers, held in memory for host code.
//
// These helpers never throw: damaged input yields empty, false, null or a
// partial result. All multi-byte numbers in the three formats are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace recomp::rarc {

// The decoders reserve at most this much up front, whatever a header declares;
// the output grows past it only as the stream actually produces bytes.
inline constexpr size_t kMaxReserve = 64u << 20;

// One stored entry of a node; "." and ".." are never stored.
struct Entry {
    std::string name;
    bool isDirectory = false;
    uint16_t id = 0xFFFF;        // file id; 0xFFFF means none
    uint8_t flags = 0;           // attribute byte as stored in the file
    std::vector<uint8_t> data;   // file contents; empty for directories
    int32_t node = -1;           // directory: index into Archive::nodes; files: -1
};

// One directory of the archive.
struct Node {
    std::string name;
    std::vector<Entry> entries;
};

// A whole archive; node 0 is the root.
struct Archive {
    std::vector<Node> nodes;
    uint16_t nextFileId = 0;     // header word at 0x38, kept so writing preserves it
};

// The longest disc file host code reads whole: more than the console's main memory holds, so any
// file the game itself loads fits.
inline constexpr uint32_t kMaxDiscFile = 32u << 20;

// Reads a whole file through the disc layer (never through host file providers); empty when the
// path does not open, the read fails, or the file claims more than kMaxDiscFile bytes or more than
// the image holds.
std::vector<uint8_t> readDiscFile(const char* path);

// How a decoder treats damaged streams. The defaults keep what decoded before the damage.
struct DecodeRules {
    bool badReferenceEmpties = false; // a reference before the output's start gives empty output
    bool zeroPastEnd = false;         // bytes read past the input count as 0 (Yaz0 still ends at a group byte)
    bool cutAtDeclared = false;       // the output ends at the declared size, inside a reference if need be
    // A declared size above this, or above what the input could expand to, gives empty output.
    size_t maxDeclared = SIZE_MAX;
};

// Decodes Yaz0 or Yay0 data (16 bytes or more with the magic); anything else is copied.
std::vector<uint8_t> decompress(std::span<const uint8_t> in);
std::vector<uint8_t> decompress(std::span<const uint8_t> in, const DecodeRules& rules);

// Decodes a Yaz0 file; stops quietly where the stream ends or a reference is bad.
std::vector<uint8_t> decodeYaz0(std::span<const uint8_t> in);
std::vector<uint8_t> decodeYaz0(std::span<const uint8_t> in, const DecodeRules& rules);

// Decodes a Yay0 file; stops quietly where the stream ends or a reference is bad.
std::vector<uint8_t> decodeYay0(std::span<const uint8_t> in);
std::vector<uint8_t> decodeYay0(std::span<const uint8_t> in, const DecodeRules& rules);

// A Yay0 file holding the bytes as literals only (no compression).
std::vector<uint8_t> wrapYay0(std::span<const uint8_t> in);

// Compresses into a Yaz0 file that decodeYaz0 (and the game) read back exactly.
std::vector<uint8_t> encodeYaz0(std::span<const uint8_t> in);

// Compresses into a Yay0 file that decodeYay0 (and the game) read back exactly.
std::vector<uint8_t> encodeYay0(std::span<const uint8_t> in);

// The host work (bytes copied, records kept, names) that reading a file of `size` bytes may take:
// a well-formed archive or table needs a few times its own size, while nodes that share entry
// lists, entries that share data or tables of tiny rows would ask for far more. At most 64 MiB,
// beyond any archive the console could hold.
size_t workBudget(size_t size);

// Parses an uncompressed RARC file; true when read whole with at least one node, false when it is
// damaged or asks for more work than workBudget of its size (nothing is kept then).
bool parse(Archive& archive, std::span<const uint8_t> in);

// The entry at a "/"-separated path below the root, or null; valid until the archive changes.
Entry* find(Archive& archive, std::string_view path);
const Entry* find(const Archive& archive, std::string_view path);

// Adds a file, creating missing folders, or replaces an existing file's bytes.
void addFile(Archive& archive, std::string_view path, std::vector<uint8_t> data);

// Removes every file entry (not folders) of that name in the path's folder.
void removeFile(Archive& archive, std::string_view path);

// Writes the tree as a RARC file; empty when it cannot be expressed in the format
// (more than 65535 stored entries, a folder of more than 65533, or a string table beyond 16 MiB).
std::vector<uint8_t> write(const Archive& archive);

// The name hash the format stores (its low 16 bits).
uint32_t nameHash(std::string_view name);

// One file of an archive walk: its "/"-joined path below the root and its stored bytes. The path is
// valid only during the call.
using FileVisitor = void (*)(void* user, std::string_view path, std::span<const uint8_t> data);

// What a walk may still spend, in bytes, and the files it left out for want of it. The walk takes
// every name it reads and every path it hands over from `left`; the visitor may take its own work
// from the same budget.
struct WalkBudget {
    size_t left = 0;
    size_t leftOut = 0;
};

// Walks an uncompressed RARC file's tree from the root without building it, visiting files in
// entry order. Damage is skipped, not fatal: a node or entry record outside the data ends that node,
// a file whose bytes lie outside is left out. Directories deeper than 16 levels are not entered, each
// node is walked once, and no more entries are visited than the data holds records, so shared or
// looping directories and entry lists cannot multiply the work. Once the budget cannot pay for a
// name or a path, no more names are read: the remaining files are only counted in `leftOut`.
// False when the data is no RARC archive.
bool walkFiles(std::span<const uint8_t> in, FileVisitor visit, void* user, WalkBudget& budget);

// The NUL-terminated name at offset `at` of `in`: cut at the end of the data, empty past it.
std::string readName(std::span<const uint8_t> in, uint64_t at);

}  // namespace recomp::rarc
