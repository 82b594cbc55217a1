// The console's memory-card block format: header, directory, block allocation table, checksums,
// the status record and the result codes shared by both card kinds.
//
// Blocks are kept in memory exactly as they lie on the card (big-endian bytes); the accessors
// convert single fields. Every block type is a byte array of alignment 1, so a directory can be
// read straight out of an image and an entry straight out of a .gci file.
//
// Index:
//   [SECTION] Constants and result codes
//   [SECTION] Big-endian fields
//   [SECTION] Header, directory entry, directory, allocation table
//   [SECTION] Host records: file handle, status, probe result
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace easel::card {

// [SECTION] Constants and result codes

inline constexpr uint32_t kBlockSize = 8192;
inline constexpr uint32_t kBlocksPerMbit = 16;
inline constexpr uint16_t kSystemBlocks = 5;   // blocks 0..4; data blocks start at 5
inline constexpr int kDirEntries = 127;
inline constexpr size_t kNameMax = 32;
inline constexpr size_t kGciHeaderSize = 64;
inline constexpr uint16_t kChainEnd = 0xFFFF;  // link of a chain's last block, and "no block"

// The console SDK's CARD result codes.
enum : int32_t {
  CARD_RESULT_READY = 0,
  CARD_RESULT_NOCARD = -3,
  CARD_RESULT_NOFILE = -4,
  CARD_RESULT_IOERROR = -5,
  CARD_RESULT_BROKEN = -6,
  CARD_RESULT_EXIST = -7,
  CARD_RESULT_NOENT = -8,
  CARD_RESULT_INSSPACE = -9,
  CARD_RESULT_LIMIT = -11,
  CARD_RESULT_NAMETOOLONG = -12,
  CARD_RESULT_FATAL_ERROR = -128,
};

// True for the card sizes a header may name: 4, 8, 16, 32, 64 or 128 megabits.
bool valid_card_size(uint16_t sizeMbit);

// [SECTION] Big-endian fields

inline uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline uint64_t load_be64(const uint8_t* p) { return uint64_t{load_be32(p)} << 32 | load_be32(p + 4); }
inline void store_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void store_be32(uint8_t* p, uint32_t v) {
  store_be16(p, static_cast<uint16_t>(v >> 16));
  store_be16(p + 2, static_cast<uint16_t>(v));
}
inline void store_be64(uint8_t* p, uint64_t v) {
  store_be32(p, static_cast<uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<uint32_t>(v));
}

// The checksum pair over `words` big-endian 16-bit words: the sum and the sum of the inverted
// words, each modulo 65536; a value that comes out as 0xFFFF is stored as 0.
std::pair<uint16_t, uint16_t> card_checksum(const uint8_t* bytes, size_t words);

// Seconds since 2000-01-01 00:00:00 of the local wall clock.
uint64_t card_time();

// [SECTION] Header, directory entry, directory, allocation table

// Block 0. Only the first 512 bytes carry fields.
struct CardHeader {
  uint8_t bytes[kBlockSize];

  const uint8_t* serial() const { return bytes; } // 12 bytes
  uint8_t* serial() { return bytes; }
  uint64_t format_time() const { return load_be64(bytes + 12); }
  void set_format_time(uint64_t t) { store_be64(bytes + 12, t); }
  int32_t counter_bias() const { return static_cast<int32_t>(load_be32(bytes + 20)); }
  void set_counter_bias(int32_t v) { store_be32(bytes + 20, static_cast<uint32_t>(v)); }
  uint32_t language() const { return load_be32(bytes + 24); }
  void set_language(uint32_t v) { store_be32(bytes + 24, v); }
  uint16_t size_mbit() const { return load_be16(bytes + 34); }
  void set_size_mbit(uint16_t v) { store_be16(bytes + 34, v); }
  uint16_t encoding() const { return load_be16(bytes + 36); }
  void set_encoding(uint16_t v) { store_be16(bytes + 36, v); }
  uint16_t checksum() const { return load_be16(bytes + 508); }
  uint16_t checksum_inverse() const { return load_be16(bytes + 510); }

  // Stores the checksum pair of bytes 0..507.
  void update_checksum();
  // The stored pair equals the computed one.
  bool is_valid() const;
};

// One directory entry; also the 64-byte header of a .gci file.
struct CardDirEntry {
  uint8_t bytes[64];

  // All 64 bytes 0, then the name (at most 32 bytes, NUL-padded).
  static CardDirEntry from_name(std::string_view name);
  // All 64 bytes 0xFF: a free entry.
  void clear() { std::memset(bytes, 0xFF, sizeof bytes); }
  bool is_free() const { return bytes[0] == 0xFF; }

  const uint8_t* game_code() const { return bytes; } // 4 bytes
  uint8_t* game_code() { return bytes; }
  const uint8_t* maker_code() const { return bytes + 4; } // 2 bytes
  uint8_t* maker_code() { return bytes + 4; }
  uint8_t banner_format() const { return bytes[7]; }
  void set_banner_format(uint8_t v) { bytes[7] = v; }
  const uint8_t* file_name() const { return bytes + 8; } // 32 bytes, NUL-padded
  uint8_t* file_name() { return bytes + 8; }
  // The name up to its first NUL, at most 32 bytes.
  std::string_view name() const;
  void set_name(std::string_view name);
  uint32_t time() const { return load_be32(bytes + 40); }
  void set_time(uint32_t v) { store_be32(bytes + 40, v); }
  uint32_t icon_addr() const { return load_be32(bytes + 44); }
  void set_icon_addr(uint32_t v) { store_be32(bytes + 44, v); }
  uint16_t icon_format() const { return load_be16(bytes + 48); }
  void set_icon_format(uint16_t v) { store_be16(bytes + 48, v); }
  uint16_t icon_speed() const { return load_be16(bytes + 50); }
  void set_icon_speed(uint16_t v) { store_be16(bytes + 50, v); }
  uint8_t permission() const { return bytes[52]; }
  void set_permission(uint8_t v) { bytes[52] = v; }
  uint16_t first_block() const { return load_be16(bytes + 54); }
  void set_first_block(uint16_t v) { store_be16(bytes + 54, v); }
  uint16_t block_count() const { return load_be16(bytes + 56); }
  void set_block_count(uint16_t v) { store_be16(bytes + 56, v); }
  uint32_t comment_addr() const { return load_be32(bytes + 60); }
  void set_comment_addr(uint32_t v) { store_be32(bytes + 60, v); }
};
static_assert(sizeof(CardDirEntry) == 64 && alignof(CardDirEntry) == 1);

// Blocks 1 and 2: 127 entries, padding, update counter and checksums.
struct CardDirectory {
  CardDirEntry entries[kDirEntries];
  uint8_t padding[58];
  uint8_t counter[2];
  uint8_t sums[4];

  uint16_t update_counter() const { return load_be16(counter); }
  void set_update_counter(uint16_t v) { store_be16(counter, v); }
  // Every byte 0xFF, counter 0, checksums stored.
  void init();
  void update_checksum();
  bool is_valid() const;
  bool has_free_entry() const { return count_free_entries() > 0; }
  int count_free_entries() const;
  // The free entry of lowest index, named and coded; none when every entry is used. A code is
  // stored only when it has exactly 4 (game) or 2 (maker) characters.
  CardDirEntry* insert_entry(const char* game, const char* maker, std::string_view name);
  // The first used entry at or after start whose codes match (a code takes part only when it has
  // exactly 4 or 2 characters); -1 when none.
  int next_used_entry(int start, const char* game, const char* maker) const;
  // The first used entry with matching codes and this name; -1 for none or a name over 32 bytes.
  int find_entry(const char* game, const char* maker, std::string_view name) const;
  CardDirEntry* entry_at(int index) { return index >= 0 && index < kDirEntries ? &entries[index] : nullptr; }
  // The entry's index, or -1 when it is not one of this directory's.
  int index_of(const CardDirEntry* entry) const;
};
static_assert(sizeof(CardDirectory) == kBlockSize && alignof(CardDirectory) == 1);

// Blocks 3 and 4: checksums, counter, free count, last allocated block and one link per block.
struct CardBlockMap {
  uint8_t bytes[kBlockSize];

  uint16_t checksum() const { return load_be16(bytes); }
  uint16_t update_counter() const { return load_be16(bytes + 4); }
  void set_update_counter(uint16_t v) { store_be16(bytes + 4, v); }
  uint16_t free_blocks() const { return load_be16(bytes + 6); }
  void set_free_blocks(uint16_t v) { store_be16(bytes + 6, v); }
  uint16_t last_allocated() const { return load_be16(bytes + 8); }
  void set_last_allocated(uint16_t v) { store_be16(bytes + 8, v); }
  // Link of block b (5..4095): 0 free, 0xFFFF last of its chain, else the next block.
  uint16_t link(uint16_t b) const { return load_be16(bytes + 10 + 2 * (b - kSystemBlocks)); }
  void set_link(uint16_t b, uint16_t v) { store_be16(bytes + 10 + 2 * (b - kSystemBlocks), v); }

  // Empty table for a card of n blocks.
  void init(uint16_t n);
  void update_checksum();
  bool is_valid() const;
  // The block's link; 0xFFFF for a block below 5 or above 4086.
  uint16_t next_block(uint16_t b) const;
  // The first free block from start up to min(bound, 4091), then from 5 up to start; 0xFFFF for
  // none or when no block is free.
  uint16_t find_free_block(uint16_t bound, uint16_t start) const;
  // Links a chain of count free blocks after the last allocated one; the first block, or 0xFFFF
  // (the table is then partly changed: callers work on a copy).
  uint16_t allocate_chain(uint16_t count, uint16_t n);
  // Frees the chain from first when it has exactly count blocks, all below n; false and nothing
  // changed otherwise.
  bool free_chain(uint16_t first, uint16_t count, uint16_t n);
  // Frees a deleted file's chain as far as it is intact: stops at a free block, a block outside
  // 5..n-1 or after n steps. Returns the blocks freed.
  uint16_t release_chain(uint16_t first, uint16_t n);
  // The block reached from first after `steps` links, staying inside 5..n-1; 0xFFFF when the chain
  // ends or leaves the card first.
  uint16_t follow(uint16_t first, uint32_t steps, uint16_t n) const;
};
static_assert(sizeof(CardBlockMap) == kBlockSize);

// Whether length bytes at offset lie within a file of size bytes; a negative offset or length never do.
inline bool transfer_in_range(int32_t offset, int32_t length, int64_t size) {
  return offset >= 0 && length >= 0 && offset <= size && length <= size - offset;
}

// Whether b is a data block of a card with n blocks.
inline bool is_data_block(uint16_t b, uint16_t n) { return b >= kSystemBlocks && b < n; }

// [SECTION] Host records: file handle, status, probe result

// A file of a card: the directory entry or record number, and the position in its data.
struct CardFileHandle {
  int32_t index = -1;
  int32_t offset = 0;
};

// Status of one file, in host byte order; the guest's CARDStat has the same fields big-endian.
struct CARDStat {
  char fileName[32];
  uint32_t length;
  uint32_t time;
  uint8_t gameCode[4];
  uint8_t makerCode[2];
  uint8_t bannerFormat;
  uint8_t padding;
  uint32_t iconAddr;
  uint16_t iconFormat;
  uint16_t iconSpeed;
  uint32_t commentAddr;
  uint32_t bannerOffset;
  uint32_t bannerPaletteOffset;
  uint32_t iconOffsets[8];
  uint32_t iconPaletteOffset;
  uint32_t dataOffset;
};
static_assert(sizeof(CARDStat) == 108 && offsetof(CARDStat, iconAddr) == 48 && offsetof(CARDStat, dataOffset) == 104);

// Fills a status record from an entry, with the banner, icon and data offsets of the console's
// layout of a save's image data.
void fill_status(const CardDirEntry& entry, CARDStat& stat);
// Takes the fields a status change may set (banner format, icon address, icon format and speed,
// comment address) from a status record into an entry.
void apply_status(const CARDStat& stat, CardDirEntry& entry);

// Whether a card exists at a path, with its size in megabits and its sector size.
struct CardProbeResult {
  int32_t result = CARD_RESULT_NOCARD;
  int32_t sizeMbit = 0;
  uint32_t sectorSize = 0;
};

} // namespace easel::card
