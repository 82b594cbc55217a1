// Format detection and the GameCube data partition: boot header, bi2, apploader, main.dol, FST.
#include "nod/disc.h"

#include <algorithm>

namespace nod {
namespace {

// Picks a reader from the image's leading bytes, then turns the decoded disc into a checked
// partition. openDisc comes first: it leaves the reader and the 0x440-byte header in a Disc, and
// openDataPartition takes its offsets from that header. The file-system table becomes a flat list
// in which every directory's end index nests inside its parent's, and findFile relies on that
// nesting to step over whole subtrees. Damage is reported by throwing, while a failed lookup just
// gives NOD_NOT_FOUND.
constexpr uint32_t kGameCubeMagic = 0xC2339F3D; // at 0x1C of the disc header
constexpr uint32_t kWiiMagic = 0x5D1C9EA3;      // at 0x18
constexpr uint64_t kMaxSystemFile = 32ull << 20;
// A file or folder name longer than this is no name a disc was mastered with (the PC file systems
// the files come from stop at 255 bytes).
constexpr size_t kMaxName = 255;

std::vector<uint8_t> readRange(Reader& r, uint64_t offset, uint64_t size, const char* what) {
  if (size > kMaxSystemFile)
    damaged(std::string(what) + " has an absurd size (" + std::to_string(size) + " bytes)");
  // Testing the offset first keeps the subtraction from wrapping, which `offset + size` could do.
  if (offset > r.size() || size > r.size() - offset)
    damaged(std::string(what) + " lies outside the image (offset " + hex(offset) + ", " + std::to_string(size) +
            " bytes, image " + std::to_string(r.size()) + " bytes)");
  std::vector<uint8_t> out(static_cast<size_t>(size));
  r.read(offset, out.data(), out.size());
  return out;
}

// main.dol's length: the end of its furthest section (the header is 0x100 bytes).
uint64_t dolLength(Reader& r, uint64_t offset) {
  std::vector<uint8_t> h = readRange(r, offset, 0x100, "main.dol's header");
  uint64_t end = 0x100;
  for (int i = 0; i < 18; ++i) {
    // Section offsets start at byte 0 and sizes at 0x90, one big-endian word per section. Both are
    // widened to 64 bits, so their sum below cannot wrap.
    uint64_t off = be32(&h[size_t(i) * 4]);
    uint64_t size = be32(&h[0x90 + size_t(i) * 4]);
    // An empty section is skipped before its offset is looked at, so an unused slot with offset 0
    // is not taken for an overlap.
    if (size == 0)
      continue;
    if (off < 0x100)
      damaged("main.dol's section " + std::to_string(i) + " overlaps its header");
    // Sections need not be in file order, hence the maximum: 0x2000 bytes at 0x100 and 0x80 bytes
    // at 0x2100 give a length of 0x2180.
    end = std::max(end, off + size);
  }
  return end;
}

} // namespace

std::shared_ptr<Disc> openDisc(std::unique_ptr<Source> source) {
  uint8_t magic[0x20] = {};
  uint64_t fileSize = source->size();
  if (fileSize < 8)
    damaged("the file is too short to be a disc image (" + std::to_string(fileSize) + " bytes)");
  // A file of 8 to 31 bytes fills only part of the zeroed buffer; the tests of the words at 0x18
  // and 0x1C therefore also ask for 0x20 bytes.
  source->readAt(0, magic, size_t(std::min<uint64_t>(fileSize, sizeof magic)));

  auto disc = std::make_shared<Disc>();
  if (std::memcmp(magic, "CISO", 4) == 0)
    disc->reader = makeCisoReader(std::move(source));
  else if (le32(magic) == 0xB10BC001) // GCZ
    disc->reader = makeGczReader(std::move(source));
  else if (be32(magic) == 0x57494101 || be32(magic) == 0x52565A01)
    disc->reader = makeWiaReader(std::move(source));
  else if (std::memcmp(magic, "WBFS", 4) == 0)
    fail(NOD_RESULT_ERR_UNSUPPORTED, "WBFS images (Wii) are not supported");
  else if (fileSize >= 0x20 && be32(magic + 0x18) == kWiiMagic)
    fail(NOD_RESULT_ERR_UNSUPPORTED, "Wii disc images are not supported");
  else if (fileSize >= 0x20 && be32(magic + 0x1C) == kGameCubeMagic)
    disc->reader = makeIsoReader(std::move(source));
  else
    damaged("not a GameCube disc image (unknown format)");

  // A container's own mark says nothing about the disc inside, so the console check is repeated
  // here on decoded bytes, whatever the format.
  Reader& r = *disc->reader;
  if (r.size() < 0x440)
    damaged(std::string(r.formatName()) + ": the image is too small to hold a disc header (" +
            std::to_string(r.size()) + " bytes)");
  r.read(0, disc->header, sizeof disc->header);
  if (be32(disc->header + 0x18) == kWiiMagic)
    fail(NOD_RESULT_ERR_UNSUPPORTED, "Wii disc images are not supported");
  if (be32(disc->header + 0x1C) != kGameCubeMagic)
    damaged(std::string(r.formatName()) + ": the disc header has no GameCube disc mark");
  return disc;
}

std::shared_ptr<Partition> openDataPartition(std::shared_ptr<Disc> disc) {
  Reader& r = *disc->reader;
  const uint8_t* h = disc->header;
  uint32_t dolOffset = be32(h + 0x420);
  uint32_t fstOffset = be32(h + 0x424);
  uint32_t fstSize = be32(h + 0x428);

  // The file-system table first: it also tells formats without a stored size how big the image is.
  if (fstSize < 12)
    damaged("the file-system table is too small (" + std::to_string(fstSize) + " bytes)");
  // Must come before the read: readRange refuses ranges past size(), and a format without a stored
  // size may not reach this far yet. For other formats the base version does nothing.
  r.extendSize(uint64_t(fstOffset) + fstSize);
  auto p = std::make_shared<Partition>();
  p->fst = readRange(r, fstOffset, fstSize, "the file-system table");
  const uint8_t* f = p->fst.data();
  if (f[0] != 1)
    damaged("the file-system table's root is not a directory");
  // The root's end index doubles as the entry count. In 64 bits `count * 12` cannot wrap; a
  // 100-byte table with 5 entries has 60 bytes of entries and 40 bytes of names.
  uint64_t count = be32(f + 8);
  if (count == 0 || count * 12 > fstSize)
    damaged("the file-system table's entry count " + std::to_string(count) + " does not fit its " +
            std::to_string(fstSize) + " bytes");
  const char* names = reinterpret_cast<const char*>(f + count * 12);
  size_t namesSize = size_t(fstSize - count * 12);

  p->entries.resize(size_t(count));
  p->entries[0].dir = true;
  p->entries[0].value = uint32_t(count);
  uint64_t fileEnd = 0;
  // Every name is copied out, here and by each reader of the table: their bytes together may not
  // exceed the names area, so entries sharing one long run of it cannot multiply the memory.
  uint64_t nameBytes = 0;
  // The two stacks grow and shrink together. The root's end is `count`, which `i` never reaches,
  // so the root is never popped and back() stays valid.
  std::vector<uint32_t> ends{uint32_t(count)}; // open directories' end indices
  std::vector<uint32_t> parents{0};
  for (uint32_t i = 1; i < count; ++i) {
    const uint8_t* e = f + size_t(i) * 12;
    FstEntry& out = p->entries[i];
    // The top byte of this word is the entry type, so only the low 24 bits are the name offset.
    uint32_t nameOffset = be32(e) & 0xFFFFFF;
    if (e[0] > 1)
      damaged("file-system table entry " + std::to_string(i) + " has a bad type");
    if (nameOffset >= namesSize)
      damaged("file-system table entry " + std::to_string(i) + " has its name outside the table");
    const char* name = names + nameOffset;
    const size_t room = namesSize - nameOffset;
    // The scan stops at the end of the table or one byte past the longest allowed name, whichever
    // is nearer. Reaching `room` means no terminator was found; reaching 256 earlier means the
    // name is too long.
    const size_t length = strnlen(name, std::min(room, kMaxName + 1));
    if (length == room)
      damaged("file-system table entry " + std::to_string(i) + " has an unterminated name");
    if (length > kMaxName)
      damaged("file-system table entry " + std::to_string(i) + " has a name longer than " + std::to_string(kMaxName) +
              " bytes");
    nameBytes += length + 1;
    if (nameBytes > namesSize)
      damaged("file-system table entry " + std::to_string(i) + " shares its name's bytes: the names take more than the " +
              std::to_string(namesSize) + " bytes of the table's names area");
    out.name.assign(name, length);
    // Several directories can end at the same index, hence a loop: with ends {10, 6, 6}, entry 6
    // closes two of them and belongs to the root.
    while (i >= ends.back()) {
      ends.pop_back();
      parents.pop_back();
    }
    out.dir = e[0] == 1;
    out.offset = be32(e + 4);
    out.value = be32(e + 8);
    if (out.dir) {
      // An end of i + 1 is an empty directory. A smaller one would send findFile backwards or in
      // place, and one past the enclosing end would break the nesting.
      if (out.value <= i || out.value > ends.back())
        damaged("file-system table directory " + std::to_string(i) + " (" + out.name + ") has a bad end index " +
                std::to_string(out.value));
      out.offset = parents.back(); // the stored parent is not trusted
      ends.push_back(out.value);
      parents.push_back(i);
    } else {
      fileEnd = std::max(fileEnd, uint64_t(out.offset) + out.value);
    }
  }
  // Files past the image's end (a truncated image) keep the partition usable: reading them fails.
  r.extendSize(fileEnd);

  // The length of main.dol is known only after its header is read, so the size is grown twice:
  // first for the header, then for the whole file.
  r.extendSize(uint64_t(dolOffset) + 0x100);
  uint64_t dolSize = dolLength(r, dolOffset);
  r.extendSize(dolOffset + dolSize);
  p->dol = readRange(r, dolOffset, dolSize, "main.dol");
  p->boot.assign(h, h + 0x440);
  p->bi2 = readRange(r, 0x440, 0x2000, "bi2.bin");
  std::vector<uint8_t> appHead = readRange(r, 0x2440, 0x20, "the apploader header");
  // The two sizes in the header exclude its own 0x20 bytes: 0x1000 and 0x200 give 0x1220. The sum
  // is 64-bit, so large values reach readRange's limit instead of wrapping.
  uint64_t appSize = 0x20 + uint64_t(be32(&appHead[0x14])) + be32(&appHead[0x18]);
  p->apploader = readRange(r, 0x2440, appSize, "the apploader");
  p->disc = std::move(disc);
  return p;
}

std::string fileOutsideImage(const FstEntry& e, uint64_t imageSize) {
  return "file " + e.name + " lies outside the image (offset " + hex(e.offset) + ", " + std::to_string(e.value) +
         " bytes, image " + std::to_string(imageSize) + " bytes; truncated?)";
}

// Resolves one path component per round, starting at the root entry. Runs of slashes count as one.
uint32_t findFile(const Partition& p, const char* path) {
  if (!path)
    return NOD_NOT_FOUND;
  uint32_t dir = 0;
  const char* s = path;
  while (true) {
    while (*s == '/')
      ++s;
    if (!*s)
      return NOD_NOT_FOUND; // the path ends on a directory
    const char* end = s;
    while (*end && *end != '/')
      ++end;
    size_t len = size_t(end - s);
    const FstEntry& d = p.entries[dir];
    uint32_t found = NOD_NOT_FOUND;
    // Only direct children are compared, as a subdirectory is passed by jumping to its end index.
    // If entry 1 is a directory ending at 4, a root search goes from 1 straight to 4.
    for (uint32_t i = dir + 1; i < d.value;) {
      const FstEntry& e = p.entries[i];
      if (e.name.size() == len &&
          std::equal(s, end, e.name.begin(), [](char a, char b) {
            // Folds ASCII letters only; other bytes of a name must match exactly.
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
            return lower(a) == lower(b);
          })) {
        found = i;
        break;
      }
      i = e.dir ? e.value : i + 1;
    }
    if (found == NOD_NOT_FOUND)
      return NOD_NOT_FOUND;
    const FstEntry& e = p.entries[found];
    if (!*end)
      return e.dir ? NOD_NOT_FOUND : found;
    if (!e.dir) // "file/..." names nothing
      return NOD_NOT_FOUND;
    s = end;
    dir = found;
  }
}

} // namespace nod
