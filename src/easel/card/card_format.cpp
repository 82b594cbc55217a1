// Checksums, directory and allocation-table operations, card time and status records of the
// memory-card block format.
#include "easel/card/card_format.h"

#include <algorithm>
#include <ctime>

namespace easel::card {
namespace {

// Edits the card's system blocks in place as raw big-endian bytes. Apart from the init methods,
// the changes made here to directory and block map leave the stored sums alone, so
// update_checksum() has to follow the last change before is_valid() can be relied on. A file's
// blocks form a chain of 16-bit links in the map, and a successful allocation or release also
// adjusts the free count. fill_status() turns an entry into host-order fields plus derived image
// offsets; apply_status() carries the settable ones back.
bool code_takes_part(const char* code, size_t length) { return code && std::strlen(code) == length; }

// A null code or one of the wrong length is a wildcard: null for both matches every entry.
bool entry_matches(const CardDirEntry& e, const char* game, const char* maker) {
  if (code_takes_part(game, 4) && std::memcmp(e.game_code(), game, 4) != 0) {
    return false;
  }
  return !code_takes_part(maker, 2) || std::memcmp(e.maker_code(), maker, 2) == 0;
}

bool pair_matches(const uint8_t* stored, const uint8_t* bytes, size_t words) {
  auto [sum, inverse] = card_checksum(bytes, words);
  return load_be16(stored) == sum && load_be16(stored + 2) == inverse;
}

void store_pair(uint8_t* at, const uint8_t* bytes, size_t words) {
  auto [sum, inverse] = card_checksum(bytes, words);
  store_be16(at, sum);
  store_be16(at + 2, inverse);
}

// Highest block number whose link the table can hold and that the search may hand out.
constexpr uint16_t kSearchLimit = 4091;
// An inclusive limit for following links, while the search uses kSearchLimit as an exclusive end.
// The largest valid card has 128 * 16 = 2048 blocks and reaches neither.
constexpr uint16_t kLastLinkedBlock = 4086;

} // namespace

bool valid_card_size(uint16_t sizeMbit) {
  switch (sizeMbit) {
  case 4: case 8: case 16: case 32: case 64: case 128:
    return true;
  default:
    return false;
  }
}

// For the words 0x1234 and 0x0001 the sum is 0x1235 and the inverse is 0xEDCB + 0xFFFE, which
// wraps to 0xEDC9.
std::pair<uint16_t, uint16_t> card_checksum(const uint8_t* bytes, size_t words) {
  uint16_t sum = 0;
  uint16_t inverse = 0;
  for (size_t i = 0; i < words; ++i) {
    uint16_t w = load_be16(bytes + 2 * i);
    sum = static_cast<uint16_t>(sum + w);
    inverse = static_cast<uint16_t>(inverse + (w ^ 0xFFFF));
  }
  // The console never stores 0xFFFF, so an erased (all-ones) block cannot look valid.
  if (sum == 0xFFFF) {
    sum = 0;
  }
  if (inverse == 0xFFFF) {
    inverse = 0;
  }
  return {sum, inverse};
}

uint64_t card_time() {
  time_t t = std::time(nullptr);
  struct tm utc {};
  gmtime_r(&t, &utc);
  utc.tm_isdst = 0;
  time_t asLocal = std::mktime(&utc); // UTC's broken-down time read as local standard time
  struct tm local {};
  localtime_r(&t, &local);
  int64_t dst = local.tm_isdst > 0 ? 3600 : 0;
  // In a zone one hour ahead of UTC asLocal is t - 3600, so the bracket adds 3600; daylight time,
  // taken as one hour, adds another 3600. The constant moves the epoch from 1970 to 2000.
  int64_t seconds = static_cast<int64_t>(t) + (static_cast<int64_t>(t) - asLocal) + dst - 946684800;
  return static_cast<uint64_t>(seconds);
}

// [SECTION] Header

void CardHeader::update_checksum() { store_pair(bytes + 508, bytes, 254); }
// 254 words are the 508 bytes in front of the pair, so the sums do not cover themselves.
bool CardHeader::is_valid() const { return pair_matches(bytes + 508, bytes, 254); }

// [SECTION] Directory entry

CardDirEntry CardDirEntry::from_name(std::string_view name) {
  CardDirEntry e{};
  e.set_name(name);
  return e;
}

std::string_view CardDirEntry::name() const {
  const auto* p = reinterpret_cast<const char*>(file_name());
  // A name of 32 characters has no NUL, hence the bounded length. The view points into this entry
  // and changes with it.
  return {p, strnlen(p, kNameMax)};
}

void CardDirEntry::set_name(std::string_view name) {
  // Clearing first keeps the tail of a longer old name from showing. The new name must therefore
  // not be a view of this entry's own bytes. Anything past 32 bytes is cut off.
  std::memset(file_name(), 0, kNameMax);
  std::memcpy(file_name(), name.data(), std::min(name.size(), kNameMax));
}

// [SECTION] Directory

void CardDirectory::init() {
  // A first byte of 0xFF is what is_free() tests, so this fill frees all entries at once.
  std::memset(this, 0xFF, sizeof *this);
  set_update_counter(0);
  update_checksum();
}

void CardDirectory::update_checksum() {
  // 4094 words are 8188 bytes: entries, padding and counter, up to the sums at the end.
  store_pair(sums, reinterpret_cast<const uint8_t*>(this), 4094);
}

bool CardDirectory::is_valid() const { return pair_matches(sums, reinterpret_cast<const uint8_t*>(this), 4094); }

int CardDirectory::count_free_entries() const {
  return static_cast<int>(std::count_if(std::begin(entries), std::end(entries),
                                        [](const CardDirEntry& e) { return e.is_free(); }));
}

CardDirEntry* CardDirectory::insert_entry(const char* game, const char* maker, std::string_view name) {
  for (CardDirEntry& e : entries) {
    if (e.is_free()) {
      // The new entry starts with a zero byte instead of 0xFF, so it counts as used even when no
      // game code is stored. Block fields and time are still 0 and left to the caller.
      e = CardDirEntry::from_name(name);
      if (code_takes_part(game, 4)) {
        std::memcpy(e.game_code(), game, 4);
      }
      if (code_takes_part(maker, 2)) {
        std::memcpy(e.maker_code(), maker, 2);
      }
      return &e;
    }
  }
  return nullptr;
}

int CardDirectory::next_used_entry(int start, const char* game, const char* maker) const {
  for (int i = std::max(start, 0); i < kDirEntries; ++i) {
    if (!entries[i].is_free() && entry_matches(entries[i], game, maker)) {
      return i;
    }
  }
  return -1;
}

int CardDirectory::find_entry(const char* game, const char* maker, std::string_view name) const {
  if (name.size() > kNameMax) {
    return -1;
  }
  for (int i = next_used_entry(0, game, maker); i >= 0; i = next_used_entry(i + 1, game, maker)) {
    if (entries[i].name() == name) {
      return i;
    }
  }
  return -1;
}

int CardDirectory::index_of(const CardDirEntry* entry) const {
  if (entry < std::begin(entries) || entry >= std::end(entries)) {
    return -1;
  }
  return static_cast<int>(entry - entries);
}

// [SECTION] Allocation table

void CardBlockMap::init(uint16_t n) {
  std::memset(bytes, 0, sizeof bytes);
  // n must be at least 5 or the subtraction wraps. A 4 Mbit card has 64 blocks, which leaves 59
  // free.
  set_free_blocks(static_cast<uint16_t>(n - kSystemBlocks));
  // Block 4 as the last allocated makes the first allocation start its search at block 5.
  set_last_allocated(kSystemBlocks - 1);
  update_checksum();
}

// The map keeps its pair at the front, so the sums run from byte 4 to the end and include the
// update counter.
void CardBlockMap::update_checksum() { store_pair(bytes, bytes + 4, 4094); }
bool CardBlockMap::is_valid() const { return pair_matches(bytes, bytes + 4, 4094); }

uint16_t CardBlockMap::next_block(uint16_t b) const {
  // link() does no range check; a block below 5 would read the header words or bytes before them.
  if (b < kSystemBlocks || b > kLastLinkedBlock) {
    return kChainEnd;
  }
  return link(b);
}

uint16_t CardBlockMap::find_free_block(uint16_t bound, uint16_t start) const {
  if (free_blocks() == 0) {
    return kChainEnd;
  }
  // A damaged last-allocated field must not point the search at the header's words.
  start = std::clamp<uint16_t>(start, kSystemBlocks, kSearchLimit);
  uint16_t end = std::min(bound, kSearchLimit);
  for (uint16_t b = start; b < end; ++b) {
    if (link(b) == 0) {
      return b;
    }
  }
  // The second pass wraps around: with bound 64 and start 60 the first covers 60..63 and this one
  // 5..59. The test against end matters when start lies beyond the bound.
  for (uint16_t b = kSystemBlocks; b < start && b < end; ++b) {
    if (link(b) == 0) {
      return b;
    }
  }
  return kChainEnd;
}

uint16_t CardBlockMap::allocate_chain(uint16_t count, uint16_t n) {
  if (count == 0) {
    return kChainEnd;
  }
  // On a fresh table a count of 3 gives the links 5 to 6, 6 to 7 and 7 to 0xFFFF; the result is 5
  // and the last allocated block becomes 7.
  uint16_t b = find_free_block(n, static_cast<uint16_t>(last_allocated() + 1));
  if (b == kChainEnd) {
    return kChainEnd;
  }
  const uint16_t first = b;
  for (uint16_t i = 0;; ++i) {
    // Marked before the search, so the search cannot hand the same block out twice.
    set_link(b, kChainEnd);
    if (i + 1 == count) {
      break;
    }
    uint16_t next = find_free_block(n, static_cast<uint16_t>(b + 1));
    set_link(b, next);
    if (next == kChainEnd) {
      return kChainEnd;
    }
    b = next;
  }
  // Count and last block change only once the chain is complete. After a failure the links no
  // longer agree with the free count, so that table must be discarded.
  set_last_allocated(b);
  set_free_blocks(static_cast<uint16_t>(free_blocks() - count));
  return first;
}

bool CardBlockMap::free_chain(uint16_t first, uint16_t count, uint16_t n) {
  uint16_t blocks[4096];
  uint32_t collected = 0;
  for (uint16_t b = first; b != 0 && b != kChainEnd; b = link(b)) {
    // Bounded by the count and the card: a looping or wild chain is refused, not followed.
    if (!is_data_block(b, n) || collected >= count) {
      return false;
    }
    blocks[collected++] = b;
  }
  if (collected != count) {
    return false;
  }
  // Links are cleared only now that the length is proved, which is why a refused chain leaves the
  // table as it was.
  for (uint32_t i = 0; i < collected; ++i) {
    set_link(blocks[i], 0);
  }
  set_free_blocks(static_cast<uint16_t>(free_blocks() + count));
  return true;
}

uint16_t CardBlockMap::release_chain(uint16_t first, uint16_t n) {
  uint16_t freed = 0;
  uint16_t b = first;
  // Each visited block is freed before moving on, so a loop ends on a free block; the step bound
  // is there for chains that leave the card.
  for (uint32_t steps = 0; steps < n && is_data_block(b, n) && b <= kLastLinkedBlock; ++steps) {
    // The link must be read before it is cleared, or the rest of the chain could not be reached.
    uint16_t next = link(b);
    if (next == 0) {
      break;
    }
    set_link(b, 0);
    ++freed;
    if (next == kChainEnd) {
      break;
    }
    b = next;
  }
  // Raised by what was really freed, so a broken chain does not inflate the free count.
  set_free_blocks(static_cast<uint16_t>(free_blocks() + freed));
  return freed;
}

uint16_t CardBlockMap::follow(uint16_t first, uint32_t steps, uint16_t n) const {
  uint16_t b = first;
  for (uint32_t i = 0; i < steps; ++i) {
    // Checked before each lookup because 0xFFFF is no index into the table. With 0 steps the
    // result is first itself, if it is a data block.
    if (!is_data_block(b, n)) {
      return kChainEnd;
    }
    b = link(b);
  }
  return is_data_block(b, n) ? b : kChainEnd;
}

// [SECTION] Status records

void fill_status(const CardDirEntry& e, CARDStat& s) {
  std::memset(&s, 0, sizeof s);
  std::string_view name = e.name();
  // A 32-character name fills the field and leaves no terminator.
  std::memcpy(s.fileName, name.data(), name.size());
  s.length = uint32_t{e.block_count()} * kBlockSize;
  s.time = e.time();
  std::memcpy(s.gameCode, e.game_code(), 4);
  std::memcpy(s.makerCode, e.maker_code(), 2);
  s.bannerFormat = e.banner_format();
  s.iconAddr = e.icon_addr();
  s.iconFormat = e.icon_format();
  s.iconSpeed = e.icon_speed();
  s.commentAddr = e.comment_addr();

  constexpr uint32_t kNone = 0xFFFFFFFF;
  if (s.iconAddr == kNone) {
    s.bannerOffset = s.bannerPaletteOffset = s.iconPaletteOffset = kNone;
    std::fill(std::begin(s.iconOffsets), std::end(s.iconOffsets), kNone);
    // Without images the data follows the 64 bytes at the comment address.
    s.dataOffset = s.commentAddr + 64;
    return;
  }
  // The console's image layout: the banner (96x32), its 256-colour palette when it is CI8, then
  // the icon frames (32x32) that exist, then one palette shared by all CI8 frames.
  constexpr uint32_t kBannerPixels = 96 * 32;
  constexpr uint32_t kIconPixels = 32 * 32;
  constexpr uint32_t kPaletteBytes = 256 * 2;
  // With iconAddr 64, a CI8 banner and one CI8 icon: banner at 64, its palette at 3136, icon at
  // 3648, icon palette at 4672, data at 5184.
  uint32_t o = s.iconAddr;
  switch (s.bannerFormat & 3) {
  case 1: // CI8
    s.bannerOffset = o;
    o += kBannerPixels;
    s.bannerPaletteOffset = o;
    o += kPaletteBytes;
    break;
  case 2: // RGB5A3
    s.bannerOffset = o;
    o += kBannerPixels * 2;
    s.bannerPaletteOffset = kNone;
    break;
  default:
    s.bannerOffset = s.bannerPaletteOffset = kNone;
    break;
  }
  bool sharedPalette = false;
  for (int i = 0; i < 8; ++i) {
    // Two bits per frame, frame 0 lowest: 0x0009 means frame 0 is CI8, frame 1 is RGB5A3 and the
    // others are absent.
    switch ((s.iconFormat >> (2 * i)) & 3) {
    case 1:
      s.iconOffsets[i] = o;
      o += kIconPixels;
      sharedPalette = true;
      break;
    case 2:
      s.iconOffsets[i] = o;
      o += kIconPixels * 2;
      break;
    default:
      s.iconOffsets[i] = kNone;
      break;
    }
  }
  if (sharedPalette) {
    s.iconPaletteOffset = o;
    o += kPaletteBytes;
  } else {
    s.iconPaletteOffset = kNone;
  }
  s.dataOffset = o;
}

void apply_status(const CARDStat& s, CardDirEntry& e) {
  // The offsets in the record are ignored; the next fill_status() derives them again from the
  // fields set here.
  e.set_banner_format(s.bannerFormat);
  e.set_icon_addr(s.iconAddr);
  e.set_icon_format(s.iconFormat);
  e.set_icon_speed(s.iconSpeed);
  e.set_comment_addr(s.commentAddr);
}

} // namespace easel::card
