// WIA and RVZ images: groups of disc data compressed one by one, described by compressed tables.
#include "nod/chunked_reader.h"
#include "nod/codec.h"
#include "nod/junk.h"
#include "nod/sha1.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace nod {
namespace {

// Reads GameCube discs out of WIA and RVZ files. The constructor goes through the file header, the
// disc record and the two tables in that order, each step relying on values checked before it.
// After that locate turns a disc offset into a span whose key is a group number, decode produces
// that span's bytes from the stored group, and patch lays the saved first 0x80 bytes of the disc
// over the result. decode works in member buffers and a shared decoder, so its calls must not
// overlap.
constexpr uint32_t kWiaMagic = 0x57494101; // "WIA\1"
constexpr uint32_t kRvzMagic = 0x52565A01; // "RVZ\1"
constexpr uint32_t kVersion = 0x01000000;
constexpr uint32_t kWiaReadCompatible = 0x00080000;
constexpr uint32_t kRvzReadCompatible = 0x00030000;
constexpr size_t kFileHeadSize = 0x48;
constexpr size_t kDiscSize = 0xDC; // the fields this reader uses
constexpr size_t kDiscHeadSize = 0x80;
constexpr uint32_t kSector = 0x8000;

struct RawData {
  uint64_t start = 0; // disc offset, rounded down to a sector
  uint64_t end = 0;
  uint32_t firstGroup = 0;
  uint32_t groups = 0;
};

struct Group {
  uint64_t offset = 0;  // in the file
  uint32_t size = 0;    // stored bytes
  bool compressed = false;
  uint32_t packedSize = 0; // RVZ: size of the packed stream (0: not packed)
};

class WiaReader final : public ChunkedReader {
public:
  explicit WiaReader(std::unique_ptr<Source> s) : source_(std::move(s)) {
    uint8_t head[kFileHeadSize];
    if (source_->size() < kFileHeadSize)
      damaged("WIA/RVZ: the file is too short for its header");
    source_->readAt(0, head, kFileHeadSize);
    uint32_t magic = be32(head);
    if (magic != kWiaMagic && magic != kRvzMagic)
      damaged("WIA/RVZ: bad magic");
    rvz_ = magic == kRvzMagic;
    name_ = rvz_ ? "RVZ" : "WIA";
    uint8_t digest[20];
    // The checksum sits right behind the 0x34 bytes it covers and ends the header: 0x34 + 20 =
    // 0x48.
    sha1(head, 0x34, digest);
    if (std::memcmp(digest, head + 0x34, 20) != 0)
      damaged(name_ + ": the file header is damaged (checksum mismatch)");
    uint32_t version = be32(head + 4);
    uint32_t compatible = be32(head + 8);
    // A file is refused when it demands a reader newer than kVersion, or when its own version is
    // older than its format's minimum here.
    if (compatible > kVersion || version < (rvz_ ? kRvzReadCompatible : kWiaReadCompatible))
      fail(NOD_RESULT_ERR_UNSUPPORTED, name_ + ": unsupported format version " + hex(version));
    uint32_t discSize = be32(head + 12);
    size_ = be64(head + 0x24);
    uint64_t fileSize = be64(head + 0x2C);
    if (source_->size() < fileSize)
      damaged(name_ + ": the image file is truncated (" + std::to_string(source_->size()) + " bytes, its header says " +
              std::to_string(fileSize) + ")");
    if (size_ == 0 || size_ > kMaxImageSize)
      damaged(name_ + ": bad image size " + std::to_string(size_));
    if (discSize < kDiscSize || discSize > 0x10000)
      damaged(name_ + ": bad disc record size " + std::to_string(discSize));

    std::vector<uint8_t> disc(discSize);
    source_->readAt(kFileHeadSize, disc.data(), disc.size());
    sha1(disc.data(), disc.size(), digest);
    if (std::memcmp(digest, head + 0x10, 20) != 0)
      damaged(name_ + ": the disc record is damaged (checksum mismatch)");
    const uint8_t* d = disc.data();
    uint32_t discType = be32(d);
    uint32_t method = be32(d + 4);
    chunkSize_ = be32(d + 12);
    std::memcpy(discHead_, d + 16, kDiscHeadSize);
    uint32_t partitions = be32(d + 0x90);
    uint32_t rawCount = be32(d + 0xB4);
    uint64_t rawOffset = be64(d + 0xB8);
    uint32_t rawStored = be32(d + 0xC0);
    uint32_t groupCount = be32(d + 0xC4);
    uint64_t groupOffset = be64(d + 0xC8);
    uint32_t groupStored = be32(d + 0xD0);
    uint8_t propsLength = d[0xD4];

    if (discType == 2)
      fail(NOD_RESULT_ERR_UNSUPPORTED, name_ + ": Wii disc images are not supported");
    if (discType != 1)
      damaged(name_ + ": unknown disc type " + std::to_string(discType));
    if (method > uint32_t(Method::Zstd))
      fail(NOD_RESULT_ERR_UNSUPPORTED, name_ + ": unsupported compression method " + std::to_string(method));
    method_ = Method(method);
    if (rvz_ && method_ == Method::Purge)
      damaged("RVZ: the purge method does not exist in this format");
    if (propsLength > 7)
      damaged(name_ + ": bad compressor parameter length");
    if (chunkSize_ < kSector || chunkSize_ > kMaxBlockSize || chunkSize_ % kSector)
      damaged(name_ + ": bad chunk size " + std::to_string(chunkSize_));
    if (partitions != 0)
      damaged(name_ + ": a GameCube image with Wii partitions");
    // The tables are compressed with the image's method too, so the decoder has to exist before
    // table is called.
    decoder_.emplace(method_, d + 0xD5, propsLength);

    // Tables.
    if (rawCount == 0 || rawCount > 4096)
      damaged(name_ + ": bad raw data count " + std::to_string(rawCount));
    // One group per chunk of the image, rounded up, plus one per raw entry, as an entry can end in
    // a part-filled group. With 0x20000-byte chunks, 0x50000 bytes and 2 entries the most is 3 + 2
    // = 5.
    uint64_t maxGroups = (size_ + chunkSize_ - 1) / chunkSize_ + rawCount;
    if (groupCount == 0 || groupCount > maxGroups)
      damaged(name_ + ": bad group count " + std::to_string(groupCount));
    std::vector<uint8_t> raw = table(rawOffset, rawStored, size_t(rawCount) * 0x18, "raw data table");
    size_t groupEntry = rvz_ ? 12 : 8;
    std::vector<uint8_t> groups = table(groupOffset, groupStored, size_t(groupCount) * groupEntry, "group table");

    uint64_t prevEnd = 0;
    for (uint32_t i = 0; i < rawCount; ++i) {
      const uint8_t* r = &raw[size_t(i) * 0x18];
      uint64_t off = be64(r), len = be64(r + 8);
      RawData e;
      // Groups hold data from the sector boundary on: an entry at 0x80 with length 0x4FF80 covers
      // 0 to 0x50000.
      e.start = off - off % kSector;
      e.end = off + len;
      e.firstGroup = be32(r + 16);
      e.groups = be32(r + 20);
      if (len == 0)
        continue;
      // The first test catches a sum that wrapped. Entries must ascend without overlap, even after
      // rounding, because locate finds them in raws_ by binary search.
      if (e.end < off || e.end > size_ || e.start < prevEnd)
        damaged(name_ + ": raw data entry " + std::to_string(i) + " is out of range");
      // The groups must reach the end of the entry, which keeps the group index computed in locate
      // inside groups_. For 0x50000 bytes in 0x20000-byte chunks, 2 groups are too few and 3 pass.
      if (uint64_t(e.firstGroup) + e.groups > groupCount ||
          uint64_t(e.groups) * chunkSize_ < e.end - e.start)
        damaged(name_ + ": raw data entry " + std::to_string(i) + " has bad group numbers");
      prevEnd = e.end;
      raws_.push_back(e);
    }
    groups_.resize(groupCount);
    for (uint32_t i = 0; i < groupCount; ++i) {
      const uint8_t* g = &groups[size_t(i) * groupEntry];
      Group& e = groups_[i];
      e.offset = uint64_t(be32(g)) * 4;
      uint32_t size = be32(g + 4);
      if (rvz_) {
        // RVZ marks compression per group in the top bit of the size; in WIA the method decides
        // for all groups alike.
        e.compressed = (size & 0x80000000u) != 0;
        e.size = size & 0x7FFFFFFFu;
        e.packedSize = be32(g + 8);
      } else {
        e.compressed = method_ != Method::None;
        e.size = size;
      }
    }
  }

  const char* formatName() const override { return rvz_ ? "RVZ" : "WIA"; }

protected:
  Span locate(uint64_t offset) override {
    Span s;
    auto it = std::upper_bound(raws_.begin(), raws_.end(), offset,
                               [](uint64_t o, const RawData& r) { return o < r.start; });
    // upper_bound finds the first entry that starts past offset, so only the one before it can
    // contain offset.
    if (it != raws_.begin() && offset < std::prev(it)->end) {
      const RawData& r = *std::prev(it);
      // For an entry from 0 to 0x50000 with 0x20000-byte chunks, offset 0x45000 gives index 2: the
      // span starts at 0x40000 and is cut to 0x10000 bytes by the entry's end.
      uint64_t index = (offset - r.start) / chunkSize_;
      s.key = r.firstGroup + index;
      s.start = r.start + index * chunkSize_;
      s.length = std::min<uint64_t>(chunkSize_, r.end - s.start);
      s.zero = groups_[size_t(s.key)].size == 0;
      return s;
    }
    // Not covered by any raw data: nothing stored there.
    s.key = UINT64_MAX;
    s.zero = true;
    s.start = it == raws_.begin() ? 0 : std::prev(it)->end;
    s.length = (it == raws_.end() ? size_ : it->start) - s.start;
    if (offset < s.start) { // overlapping sector rounding: serve the gap byte by byte
      s.start = offset;
      s.length = 1;
    }
    return s;
  }

  void decode(const Span& s, uint8_t* out) override {
    const Group& g = groups_[size_t(s.key)];
    std::string what = name_ + " group " + std::to_string(s.key);
    // Bounds the buffers before sizes from the file are used to grow them; with 0x20000-byte
    // chunks this is 0x140000.
    uint64_t limit = uint64_t(chunkSize_) * 2 + 0x100000;
    if (g.size > limit || g.packedSize > limit)
      damaged(what + " has an absurd size");
    if (g.offset + g.size > source_->size())
      damaged(what + " lies past the end of the file (truncated image)");
    stored_.resize(g.size);
    source_->readAt(g.offset, stored_.data(), g.size);
    // Without packing, the stored bytes become the span's disc bytes directly, by decoding or
    // plain copy; extra bytes in an uncompressed group are ignored.
    if (g.packedSize == 0) {
      if (g.compressed)
        decoder_->decode(stored_.data(), stored_.size(), out, size_t(s.length), what);
      else if (stored_.size() < s.length)
        damaged(what + " is shorter than its data (" + std::to_string(stored_.size()) + " of " +
                std::to_string(s.length) + " bytes)");
      else
        std::memcpy(out, stored_.data(), size_t(s.length));
      return;
    }
    if (!rvz_)
      damaged(what + " is packed in a WIA image");
    const uint8_t* packed = stored_.data();
    if (g.compressed) {
      packed_.resize(g.packedSize);
      decoder_->decode(stored_.data(), stored_.size(), packed_.data(), packed_.size(), what);
      packed = packed_.data();
    } else if (stored_.size() < g.packedSize) {
      damaged(what + " is shorter than its packed size");
    }
    // The span's disc offset goes along because junk_ is started with the disc position of each
    // padding segment.
    unpack(packed, g.packedSize, out, size_t(s.length), s.start, what);
  }

  void patch(uint64_t offset, uint8_t* out, size_t length) override {
    // Only the overlap with the head is copied: offset 0x60 and length 0x100 give 0x20 bytes.
    if (offset < kDiscHeadSize)
      std::memcpy(out, discHead_ + offset, std::min<uint64_t>(length, kDiscHeadSize - offset));
  }

private:
  // Reads and decompresses a table stored with the image's method.
  std::vector<uint8_t> table(uint64_t offset, uint32_t stored, size_t size, const char* what) {
    if (stored > size * 2 + 0x100000)
      damaged(name_ + ": the " + what + " has an absurd size");
    // offset is a full 64-bit value from the file, so the sum can wrap to a small number; the
    // second test catches that.
    if (offset + stored > source_->size() || offset + stored < offset)
      damaged(name_ + ": the " + what + " lies past the end of the file (truncated image)");
    std::vector<uint8_t> in(stored), out(size);
    source_->readAt(offset, in.data(), in.size());
    decoder_->decode(in.data(), in.size(), out.data(), out.size(), name_ + " " + what);
    return out;
  }

  // RVZ packing: segments of literal bytes or of padding regenerated from a seed.
  void unpack(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength, uint64_t discOffset,
              const std::string& what) {
    size_t pos = 0, done = 0;
    // pos never exceeds inLength and done never exceeds outLength, so the subtractions below
    // cannot wrap. Input left over once out is full is ignored.
    while (done < outLength) {
      if (inLength - pos < 4)
        damaged(what + ": packed data ends early");
      uint32_t word = be32(in + pos);
      pos += 4;
      // The top bit picks the kind and the rest is the output length: 0x80000100 is 0x100 bytes of
      // padding from the seed that follows, 0x00000100 is 0x100 literal bytes.
      size_t size = word & 0x7FFFFFFFu;
      if (size == 0 || size > outLength - done)
        damaged(what + ": packed segment of bad size " + std::to_string(size));
      if (word & 0x80000000u) {
        if (inLength - pos < JunkGenerator::SeedBytes)
          damaged(what + ": packed seed cut short");
        junk_.start(in + pos, discOffset + done);
        junk_.generate(out + done, size);
        pos += JunkGenerator::SeedBytes;
      } else {
        if (inLength - pos < size)
          damaged(what + ": packed data cut short");
        std::memcpy(out + done, in + pos, size);
        pos += size;
      }
      done += size;
    }
  }

  std::unique_ptr<Source> source_;
  bool rvz_ = false;
  std::string name_;
  Method method_ = Method::None;
  // Empty until the disc record has supplied the method and its parameters.
  std::optional<Decoder> decoder_;
  uint32_t chunkSize_ = 0;
  uint8_t discHead_[kDiscHeadSize] = {};
  std::vector<RawData> raws_;
  std::vector<Group> groups_;
  std::vector<uint8_t> stored_, packed_;
  JunkGenerator junk_;
};

} // namespace

// The constructor checks header, disc record and tables, so a bad one fails here; a bad group
// shows only when decode reads it.
std::unique_ptr<Reader> makeWiaReader(std::unique_ptr<Source> source) {
  return std::make_unique<WiaReader>(std::move(source));
}

} // namespace nod
