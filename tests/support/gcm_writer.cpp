// Writer of small GameCube disc images (GCM) for tests.
#include "gcm_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace tktest {
namespace {

constexpr uint32_t kBootSize = 0x440;
constexpr uint32_t kBi2Offset = 0x440;
constexpr uint32_t kBi2Size = 0x2000;
// The first three parts touch, 0x440 + 0x2000 = 0x2440, so no padding falls between them.
constexpr uint32_t kApploaderOffset = 0x2440;
constexpr uint32_t kApploaderCodeSize = 0x60;
constexpr uint32_t kJunkBlock = 0x8000; // the padding restarts its generator every 32 KiB
constexpr uint64_t kImageGranule = 2ull << 20;

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Works only when `a` is a power of two: alignUp(0x24C0, 0x100) gives 0x2500.
uint64_t alignUp(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// Lagged-Fibonacci generator (k = 521, j = 32) of the console's disc padding.
class PaddingGenerator {
public:
  static constexpr size_t K = 521;
  static constexpr size_t J = 32;
  static constexpr size_t SeedWords = 17;

  // Must run before any output, as buf_ has no contents until then. The 17 seed words are
  // stretched to 521 by the recurrence, and four passes of forward() mix them before the first
  // byte is handed out.
  void seed(const uint32_t words[SeedWords]) {
    std::memcpy(buf_, words, SeedWords * 4);
    for (size_t i = SeedWords; i < K; ++i)
      buf_[i] = (buf_[i - 17] << 23) ^ (buf_[i - 16] >> 9) ^ buf_[i - 1];
    // The output takes byte 2 of each word from bits 18..25; stored big-endian.
    for (uint32_t& x : buf_) {
      uint32_t v = (x & 0xFF00FFFF) | ((x >> 2) & 0x00FF0000);
      // Swapped once here so that bytes() can copy the buffer raw; forward() only XORs whole
      // words, which works the same in either byte order.
      x = __builtin_bswap32(v);
    }
    for (int i = 0; i < 4; ++i)
      forward();
    pos_ = 0;
  }

  // Keeps pos_ below the buffer's 2084 bytes, with one forward() for each buffer passed:
  // skip(5000) from the start makes two passes and leaves pos_ at 832.
  void skip(size_t n) {
    pos_ += n;
    while (pos_ >= K * 4) {
      forward();
      pos_ -= K * 4;
    }
  }

  void bytes(uint8_t* out, size_t n) {
    while (n) {
      size_t len = std::min(n, K * 4 - pos_);
      std::memcpy(out, reinterpret_cast<const uint8_t*>(buf_) + pos_, len);
      pos_ += len;
      out += len;
      n -= len;
      // Refilling as soon as the buffer is used up keeps pos_ below its end, so the next `len` is
      // never zero and the loop always advances.
      if (pos_ == K * 4) {
        forward();
        pos_ = 0;
      }
    }
  }

private:
  // Advances the whole buffer in place. The first 32 words take the old tail, words 489 to 520, so
  // they must be done before the second loop overwrites it; the later words build on ones already
  // updated in this pass.
  void forward() {
    for (size_t i = 0; i < J; ++i)
      buf_[i] ^= buf_[i + K - J];
    for (size_t i = J; i < K; ++i)
      buf_[i] ^= buf_[i - J];
  }

  uint32_t buf_[K];
  size_t pos_ = 0;
};

// Derives a block's 17 seed words from the first four characters of the ID, the disc number and
// the block number. "GTKE52" gives the id 0x47544B45, so the last two characters do not affect the
// padding; an ID shorter than four is filled with zeros.
void blockSeed(const std::string& gameId, uint8_t discNumber, uint64_t block,
               uint32_t words[PaddingGenerator::SeedWords]) {
  uint32_t id = 0;
  for (size_t i = 0; i < 4; ++i)
    id = (id << 8) | uint8_t(i < gameId.size() ? gameId[i] : 0);
  uint32_t s = (id ^ (uint32_t(discNumber) << 24)) ^ uint32_t(block * 0x9E3779B1u);
  for (size_t i = 0; i < PaddingGenerator::SeedWords; ++i) {
    uint32_t w = 0;
    // Each word gathers the top bit of 32 successive states; as w shifts right, the first state's
    // bit ends up in bit 0.
    for (int b = 0; b < 32; ++b) {
      s = s * 0x5D588B65u + 1;
      w = (w >> 1) | (s & 0x80000000u);
    }
    words[i] = w;
  }
}

// The folder tree that plan() builds from the paths; children keep the order in which they were
// first mentioned.
struct Node {
  std::string name;
  bool dir = false;
  int file = -1; // index into GcmOptions::files
  std::vector<std::unique_ptr<Node>> children;
};

// Finds or creates the folder. The returned pointer stays valid when the parent gains more
// children, because the vector holds owning pointers and the nodes themselves do not move.
Node* childDir(Node* parent, const std::string& name) {
  for (auto& c : parent->children)
    if (c->name == name) {
      if (!c->dir)
        throw std::invalid_argument("gcm: path uses file as folder: " + name);
      return c.get();
    }
  auto n = std::make_unique<Node>();
  n->name = name;
  n->dir = true;
  parent->children.push_back(std::move(n));
  return parent->children.back().get();
}

// Empty parts are dropped, so "/a//b/" and "a/b" both give "a" and "b", and "/" gives no parts at
// all.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos)
      j = path.size();
    if (j > i)
      parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// A byte range of the image with its contents; gaps between regions are padding.
struct Region {
  uint64_t offset = 0;
  uint64_t size = 0;
  std::vector<uint8_t> bytes; // used when `file` < 0
  // An index into GcmOptions::files. The contents are fetched only in emit(), so a generated file
  // is never held in memory whole.
  int file = -1;
};

struct Plan {
  std::vector<Region> regions;
  GcmLayout layout;
};

// Fixes every offset before a byte is emitted: paths become a tree, the tree a flat table, and the
// table's size decides where file data can start. Bad options throw here, before any output.
Plan plan(const GcmOptions& o) {
  if (o.gameId.size() != 6)
    throw std::invalid_argument("gcm: game ID must have six characters");
  // A power of two shares no bit with the number below it: 0x800 & 0x7FF is 0, while 0x900 & 0x8FF
  // is not. alignUp() relies on this.
  if (o.fileAlign < 4 || (o.fileAlign & (o.fileAlign - 1)))
    throw std::invalid_argument("gcm: file alignment must be a power of two >= 4");

  Node root;
  root.dir = true;
  for (const std::string& d : o.emptyDirs) {
    Node* cur = &root;
    for (const std::string& part : splitPath(d))
      cur = childDir(cur, part);
  }
  for (size_t i = 0; i < o.files.size(); ++i) {
    std::vector<std::string> parts = splitPath(o.files[i].path);
    if (parts.empty())
      throw std::invalid_argument("gcm: empty file path");
    Node* cur = &root;
    for (size_t p = 0; p + 1 < parts.size(); ++p)
      cur = childDir(cur, parts[p]);
    // Folders count as well: "/a" is refused after "/a/b", since "a" is already a folder.
    for (auto& c : cur->children)
      if (c->name == parts.back())
        throw std::invalid_argument("gcm: duplicate path " + o.files[i].path);
    auto n = std::make_unique<Node>();
    n->name = parts.back();
    n->file = int(i);
    cur->children.push_back(std::move(n));
  }

  // Flatten depth-first: each directory is followed by its descendants.
  struct Flat {
    const Node* node;
    uint32_t parent;
  };
  std::vector<Flat> flat;
  std::vector<uint32_t> ends;
  // Appends an entry to `flat` and `ends` together so that their indices match. For a folder `a`
  // holding `x`, then a file `y`, the entries are root 0, a 1, x 2, y 3; ends[0] is 4 and ends[1]
  // is 3, one past the last descendant.
  std::function<void(const Node*, uint32_t)> walk = [&](const Node* n, uint32_t parent) {
    uint32_t me = uint32_t(flat.size());
    flat.push_back({n, parent});
    ends.push_back(0);
    for (auto& c : n->children) {
      if (c->dir)
        walk(c.get(), me);
      else {
        flat.push_back({c.get(), me});
        ends.push_back(0);
      }
    }
    ends[me] = uint32_t(flat.size());
  };
  walk(&root, 0);

  std::string names;
  std::vector<uint32_t> nameOff(flat.size(), 0);
  // Starts at 1 because the root has no name; its offset stays 0.
  for (size_t i = 1; i < flat.size(); ++i) {
    nameOff[i] = uint32_t(names.size());
    names += flat[i].node->name;
    names.push_back('\0');
  }

  Plan p;
  GcmLayout& L = p.layout;
  std::vector<uint8_t> dol = o.dol.empty() ? makeTestDol() : o.dol;

  uint64_t apploaderEnd = kApploaderOffset + 0x20 + kApploaderCodeSize;
  // The apploader ends at 0x2440 + 0x20 + 0x60 = 0x24C0, so the DOL starts at 0x2500.
  L.dolOffset = uint32_t(alignUp(apploaderEnd, 0x100));
  L.dolSize = uint32_t(dol.size());
  L.fstOffset = uint32_t(alignUp(L.dolOffset + dol.size(), 0x100));
  L.fstSize = uint32_t(flat.size() * 12 + names.size());
  uint64_t cursor = alignUp(uint64_t(L.fstOffset) + L.fstSize, o.fileAlign);

  L.fileOffsets.assign(o.files.size(), 0);
  L.fileEntries.assign(o.files.size(), 0);
  // Data is laid out in table order, which can differ from the order of o.files: "/a/x", "/y",
  // "/a/z" are placed as x, z, y. The layout vectors are still indexed as o.files is.
  for (size_t i = 1; i < flat.size(); ++i) {
    const Node* n = flat[i].node;
    if (n->dir)
      continue;
    const GcmFile& f = o.files[size_t(n->file)];
    uint64_t size = f.generator ? f.size : f.data.size();
    cursor = alignUp(cursor, o.fileAlign);
    if (cursor + size > 0xFFFFFFFFull)
      throw std::invalid_argument("gcm: files do not fit below 4 GiB");
    L.fileOffsets[size_t(n->file)] = uint32_t(cursor);
    L.fileEntries[size_t(n->file)] = uint32_t(i);
    cursor += size;
  }
  uint64_t end = cursor;
  // Contents that end at 0x210000 give an image of 0x400000 bytes unless the caller sets a size.
  L.imageSize = o.imageSize ? o.imageSize : std::max<uint64_t>(alignUp(end, kImageGranule), kImageGranule);
  if (L.imageSize < end)
    throw std::invalid_argument("gcm: image size too small for its contents");

  // boot.bin
  Region boot;
  boot.offset = 0;
  boot.bytes.assign(kBootSize, 0);
  std::memcpy(boot.bytes.data(), o.gameId.data(), 6);
  boot.bytes[6] = o.discNumber;
  boot.bytes[7] = o.version;
  put32(&boot.bytes[0x1C], 0xC2339F3D);
  // The cut at 0x3DF bytes leaves byte 0x3FF zero, so even an overlong title stays terminated.
  std::memcpy(&boot.bytes[0x20], o.title.data(), std::min<size_t>(o.title.size(), 0x3DF));
  put32(&boot.bytes[0x420], L.dolOffset);
  put32(&boot.bytes[0x424], L.fstOffset);
  put32(&boot.bytes[0x428], L.fstSize);
  put32(&boot.bytes[0x42C], L.fstSize);
  boot.size = boot.bytes.size();
  p.regions.push_back(std::move(boot));

  // bi2.bin: simulated memory size and country code.
  Region bi2;
  bi2.offset = kBi2Offset;
  bi2.bytes.assign(kBi2Size, 0);
  put32(&bi2.bytes[0x04], 0x01800000);
  // The fourth character of the ID picks the country code: J gives 0, P gives 2 and anything else
  // 1, as for "GTKE52".
  char region = o.gameId[3];
  put32(&bi2.bytes[0x18], region == 'J' ? 0 : region == 'P' ? 2 : 1);
  bi2.size = bi2.bytes.size();
  p.regions.push_back(std::move(bi2));

  // Apploader: header (date, entry point, size, trailer size) and a few `blr`s.
  Region app;
  app.offset = kApploaderOffset;
  app.bytes.assign(0x20 + kApploaderCodeSize, 0);
  std::memcpy(app.bytes.data(), "2003/01/01", 10);
  put32(&app.bytes[0x10], 0x81200000);
  put32(&app.bytes[0x14], kApploaderCodeSize);
  put32(&app.bytes[0x18], 0);
  for (uint32_t i = 0; i < kApploaderCodeSize; i += 4)
    put32(&app.bytes[0x20 + i], 0x4E800020);
  app.size = app.bytes.size();
  p.regions.push_back(std::move(app));

  Region dolR;
  dolR.offset = L.dolOffset;
  dolR.bytes = dol;
  dolR.size = dol.size();
  p.regions.push_back(std::move(dolR));

  Region fst;
  fst.offset = L.fstOffset;
  fst.bytes.assign(L.fstSize, 0);
  for (size_t i = 0; i < flat.size(); ++i) {
    uint8_t* e = &fst.bytes[i * 12];
    const Node* n = flat[i].node;
    // A folder entry has 0x01 in its top byte, then its parent's index and its end index; a file
    // entry has its disc offset and length in those two words.
    if (n->dir) {
      put32(e, 0x01000000u | nameOff[i]);
      put32(e + 4, flat[i].parent);
      put32(e + 8, ends[i]);
    } else {
      const GcmFile& f = o.files[size_t(n->file)];
      put32(e, nameOff[i]);
      put32(e + 4, L.fileOffsets[size_t(n->file)]);
      put32(e + 8, uint32_t(f.generator ? f.size : f.data.size()));
    }
  }
  std::memcpy(&fst.bytes[flat.size() * 12], names.data(), names.size());
  fst.size = fst.bytes.size();
  p.regions.push_back(std::move(fst));

  for (size_t i = 0; i < o.files.size(); ++i) {
    const GcmFile& f = o.files[i];
    uint64_t size = f.generator ? f.size : f.data.size();
    // An empty file keeps its table entry but has no bytes to emit.
    if (size == 0)
      continue;
    Region r;
    r.offset = L.fileOffsets[i];
    r.size = size;
    r.file = int(i);
    p.regions.push_back(std::move(r));
  }
  // emit() only moves forward, so regions must be in ascending order; file regions were added in
  // the order of o.files, not of the disc.
  std::sort(p.regions.begin(), p.regions.end(),
            [](const Region& a, const Region& b) { return a.offset < b.offset; });
  return p;
}

// Emits the image front to back through `sink` in pieces of at most 1 MiB.
void emit(const GcmOptions& o, const Plan& p, const std::function<void(const uint8_t*, size_t)>& sink) {
  std::vector<uint8_t> chunk(1 << 20);
  uint64_t pos = 0;
  // Fills from `pos` up to `until`. The padding depends on the absolute disc position, so cutting
  // it into chunks does not change the bytes.
  auto pad = [&](uint64_t until) {
    while (pos < until) {
      size_t n = size_t(std::min<uint64_t>(until - pos, chunk.size()));
      if (o.junk)
        gcmJunk(o.gameId, o.discNumber, pos, chunk.data(), n);
      else
        std::memset(chunk.data(), 0, n);
      sink(chunk.data(), n);
      pos += n;
    }
  };
  for (const Region& r : p.regions) {
    // Padding starts after the apploader, as on mastered discs.
    if (r.offset > pos) {
      if (pos < kApploaderOffset) {
        std::memset(chunk.data(), 0, size_t(r.offset - pos));
        sink(chunk.data(), size_t(r.offset - pos));
        pos = r.offset;
      } else
        pad(r.offset);
    }
    // Contents already in memory go to the sink in one call; only padding and generated files are
    // cut to the chunk's size.
    if (r.file < 0) {
      sink(r.bytes.data(), r.bytes.size());
    } else {
      const GcmFile& f = o.files[size_t(r.file)];
      if (!f.generator)
        sink(f.data.data(), f.data.size());
      else
        for (uint64_t done = 0; done < r.size;) {
          size_t n = size_t(std::min<uint64_t>(r.size - done, chunk.size()));
          // The generator gets the offset within its file, not the position on the disc.
          f.generator(done, chunk.data(), n);
          sink(chunk.data(), n);
          done += n;
        }
    }
    pos = r.offset + r.size;
  }
  pad(p.layout.imageSize);
}

} // namespace

// Each 32 KiB block is seeded on its own, so any range can be made without what precedes it.
// Offset 0x9000 with length 0x8000 takes 0x7000 bytes of block 1, from 0x1000 on, then 0x1000
// bytes of block 2.
void gcmJunk(const std::string& gameId, uint8_t discNumber, uint64_t offset, uint8_t* out, size_t length) {
  PaddingGenerator gen;
  while (length) {
    uint64_t block = offset / kJunkBlock;
    size_t inBlock = size_t(offset % kJunkBlock);
    size_t n = std::min<size_t>(length, kJunkBlock - inBlock);
    uint32_t words[PaddingGenerator::SeedWords];
    blockSeed(gameId, discNumber, block, words);
    gen.seed(words);
    gen.skip(inBlock);
    gen.bytes(out, n);
    out += n;
    offset += n;
    length -= n;
  }
}

std::vector<uint8_t> makeTestDol(uint32_t seed) {
  struct Sec {
    int slot;
    uint32_t addr, size;
  };
  // Slots below 7 are text, the rest data. After the 0x100-byte header the sections lie at file
  // offsets 0x100, 0x500 and 0x600, for 0x800 bytes in all. With seed 5 the first text word is
  // 0x38600005.
  const Sec secs[] = {{0, 0x80003100, 0x400}, {1, 0x80005000, 0x100}, {7, 0x80006000, 0x200}};
  std::vector<uint8_t> dol(0x100, 0);
  for (const Sec& s : secs) {
    uint32_t off = uint32_t(dol.size());
    put32(&dol[size_t(s.slot) * 4], off);
    put32(&dol[0x48 + size_t(s.slot) * 4], s.addr);
    put32(&dol[0x90 + size_t(s.slot) * 4], s.size);
    dol.resize(off + s.size);
    for (uint32_t i = 0; i < s.size; i += 4) {
      // li r3, n ; ... ; the last word of a text section is blr.
      uint32_t word = s.slot < 7 ? 0x38600000u | ((i / 4 + seed) & 0x7FFF) : (seed * 2654435761u) ^ i;
      if (s.slot < 7 && i + 4 == s.size)
        word = 0x4E800020;
      put32(&dol[off + i], word);
    }
  }
  // The BSS range has an address and a size but no bytes in the file; it starts beyond the data
  // section, which ends at 0x80006200.
  put32(&dol[0xD8], 0x80007000);
  put32(&dol[0xDC], 0x1000);
  put32(&dol[0xE0], 0x80003100); // entry point
  return dol;
}

std::vector<uint8_t> buildGcm(const GcmOptions& options, GcmLayout* layout) {
  Plan p = plan(options);
  std::vector<uint8_t> image;
  image.reserve(size_t(p.layout.imageSize));
  emit(options, p, [&](const uint8_t* d, size_t n) { image.insert(image.end(), d, d + n); });
  if (layout)
    *layout = p.layout;
  return image;
}

void setFileEntry(std::vector<uint8_t>& image, const GcmLayout& layout, size_t file, uint32_t offset, uint32_t length) {
  if (file >= layout.fileEntries.size())
    throw std::invalid_argument("gcm: no such file");
  // fileEntries turns the caller's file index into a table index, as folders take up entries too.
  // The entry's first word, with its type and name, is left alone.
  const size_t at = size_t(layout.fstOffset) + 12 * size_t(layout.fileEntries[file]);
  if (at + 12 > image.size())
    throw std::invalid_argument("gcm: the file-system table lies past the image");
  put32(&image[at + 4], offset);
  put32(&image[at + 8], length);
}

bool writeGcm(const std::string& path, const GcmOptions& options, std::string* error, GcmLayout* layout) {
  // Planning comes before fopen, so bad options throw without creating or truncating the file.
  Plan p = plan(options);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    if (error)
      *error = "cannot create " + path;
    return false;
  }
  bool ok = true;
  emit(options, p, [&](const uint8_t* d, size_t n) {
    // The sink cannot stop emit(), so after the first short write the remaining pieces are made
    // but dropped.
    if (ok && std::fwrite(d, 1, n, f) != n)
      ok = false;
  });
  // Buffered data may reach the disk only at the close, so its result counts as a write error too.
  if (std::fclose(f) != 0)
    ok = false;
  if (!ok) {
    if (error)
      *error = "cannot write " + path;
    std::remove(path.c_str());
    return false;
  }
  if (layout)
    *layout = p.layout;
  return true;
}

std::vector<uint8_t> buildShapedGcm(const GcmOptions& base, uint32_t depth, uint32_t width, uint32_t fileSize) {
  GcmOptions o = base;
  o.files.clear();
  o.emptyDirs.clear();
  // Starts from a valid image without files, then appends the shared data and a new table and
  // repoints the header.
  std::vector<uint8_t> image = buildGcm(o);
  image.resize(alignUp(image.size(), 0x20), 0);
  // One run of data that every file points at.
  const uint32_t dataOffset = uint32_t(image.size());
  for (uint32_t i = 0; i < fileSize; ++i)
    image.push_back(uint8_t(i * 7 + 1));
  image.resize(alignUp(image.size(), 0x20), 0);

  // Entry 0 is the root, then come the folders and the files: depth 2 and width 3 give 6 entries,
  // with files at 3 to 5.
  const uint32_t count = 1 + depth + width;
  // Each entry has a name of its own: a table whose names share bytes is refused as damage.
  std::string names;
  std::vector<uint8_t> table(size_t(count) * 12, 0);
  put32(&table[0], 0x01000000u);
  put32(&table[8], count);
  for (uint32_t i = 1; i <= depth; ++i) {
    put32(&table[size_t(i) * 12], 0x01000000u | uint32_t(names.size()));
    names += "d";
    names.push_back('\0');
    put32(&table[size_t(i) * 12 + 4], i - 1);
    // The folders are nested in a chain, so each one extends to the end of the table.
    put32(&table[size_t(i) * 12 + 8], count);
  }
  for (uint32_t k = 0; k < width; ++k) {
    uint8_t* e = &table[size_t(1 + depth + k) * 12];
    put32(e, uint32_t(names.size()));
    names += "f" + std::to_string(k);
    names.push_back('\0');
    put32(e + 4, dataOffset);
    put32(e + 8, fileSize);
  }
  table.insert(table.end(), names.begin(), names.end());

  const uint32_t fstOffset = uint32_t(image.size());
  image.insert(image.end(), table.begin(), table.end());
  // The boot header now leads to the new table; the one buildGcm() wrote stays in the image but is
  // no longer referred to.
  put32(&image[0x424], fstOffset);
  put32(&image[0x428], uint32_t(table.size()));
  put32(&image[0x42C], uint32_t(table.size()));
  return image;
}

// blockSize must not be zero, as it is a divisor. The map has one byte per block and fills the
// header after its first 8 bytes, which allows 0x7FF8 blocks.
std::vector<uint8_t> wrapCiso(const std::vector<uint8_t>& iso, uint32_t blockSize) {
  constexpr size_t kHeader = 0x8000;
  std::vector<uint8_t> out(kHeader, 0);
  std::memcpy(out.data(), "CISO", 4);
  for (int i = 0; i < 4; ++i)
    out[4 + i] = uint8_t(blockSize >> (8 * i)); // little-endian
  const size_t blocks = (iso.size() + blockSize - 1) / blockSize;
  if (blocks > kHeader - 8)
    throw std::invalid_argument("ciso: too many blocks");
  for (size_t b = 0; b < blocks; ++b) {
    const size_t from = b * blockSize;
    const size_t n = std::min<size_t>(blockSize, iso.size() - from);
    // A skipped block leaves 0 in the map and takes no space, so a stored block's place follows
    // from the number of ones before it. With map 1, 0, 1 the third block lies at 0x8000 +
    // blockSize.
    if (std::all_of(iso.begin() + from, iso.begin() + from + n, [](uint8_t v) { return v == 0; }))
      continue;
    out[8 + b] = 1;
    out.insert(out.end(), iso.begin() + from, iso.begin() + from + n);
    // Fills a short last block up to full size, so that stored blocks stay evenly spaced.
    out.resize(out.size() + (blockSize - n), 0);
  }
  return out;
}

} // namespace tktest
