// Opening a player's disc image and deciding which release it is, from main.dol's digest.
#include "setup/disc_image.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace setup::gamedata {
// Embedded from tools/recomp.
extern const char kRetailDolSha1Text[];
} // namespace setup::gamedata

namespace setup {
namespace {

// Guards the two variables below, which must change together.
std::mutex g_digestLock;
bool g_digestOverride = false;
RetailDolDigests g_digestTable;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Rows "GAMEID SHA1"; the build checks their shape, so a row that still does not parse is skipped.
RetailDolDigests parseDigests(const char* text) {
  // A release without a usable row keeps an empty entry, and identifyDolDigest then never matches
  // it.
  RetailDolDigests table{};
  // The position in this array is the release number, 0 to 2, so the order must agree with
  // DiscImage::release.
  const char* ids[3] = {"GTKE52", "GTKP52", "GTKJ52"};
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A row is 47 characters: the ID, one blank and 40 digits. Notes and blank lines drop out here
    // or at the ID comparison.
    if (line.size() != 6 + 1 + 40 || line[6] != ' ') continue;
    for (int r = 0; r < 3; ++r) {
      if (line.substr(0, 6) != ids[r]) continue;
      std::array<uint8_t, 20> digest{};
      bool ok = true;
      for (int i = 0; i < 20 && ok; ++i) {
        // Digit pairs start at column 7; the last pair, i = 19, is at 45 and 46, the end of the
        // row.
        int hi = hexValue(line[7 + 2 * i]);
        int lo = hexValue(line[8 + 2 * i]);
        ok = hi >= 0 && lo >= 0;
        digest[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      if (ok) table[r] = digest;
    }
  }
  return table;
}

// 1 US, 2 European, 3 Japanese for a retail main.dol, else 0.
int identifyDolDigest(const uint8_t* data, size_t size) {
  // Data this short is turned away before hashing, which also covers an empty main.dol.
  if (!data || size < 256) {
    return 0;
  }
  uint8_t digest[20];
  SHA1(data, size, digest);
  RetailDolDigests table = retailDolDigests();
  for (int r = 0; r < 3; ++r) {
    // An entry without a digest is skipped before it is dereferenced. The result is one above the
    // index, which leaves 0 free for "no match".
    if (table[r] && std::memcmp(table[r]->data(), digest, 20) == 0) {
      return r + 1;
    }
  }
  return 0;
}

} // namespace

RetailDolDigests retailDolDigests() {
  // Returns a copy, so the caller can compare without holding the lock while another thread sets
  // an override. The built-in text is parsed once, at the first call made without one.
  std::lock_guard lock(g_digestLock);
  if (!g_digestOverride) {
    static const RetailDolDigests builtIn = parseDigests(gamedata::kRetailDolSha1Text);
    return builtIn;
  }
  return g_digestTable;
}

void overrideRetailDolDigests(const RetailDolDigests* table) {
  std::lock_guard lock(g_digestLock);
  g_digestOverride = table != nullptr;
  g_digestTable = table ? *table : RetailDolDigests{};
}

// On failure the record may still hold an open disc or partition, so the caller has to call
// freeNodResult whatever the result.
bool identifyDiscImage(DiscImage& image, const std::string& path, std::string& error) {
  if (nod_disc_open(path.c_str(), nullptr, &image.disc) != NOD_RESULT_OK || !image.disc) {
    image.disc = nullptr;
    const char* message = nod_error_message();
    error = "Could not read the disc image";
    error += message ? std::string(": ") + message : std::string(".");
    return false;
  }
  // The partition handle is opened from the disc handle, so the disc must stay open for as long as
  // the partition is used.
  const NodResult opened = nod_disc_open_partition_kind(image.disc, NOD_PARTITION_KIND_DATA, nullptr, &image.partition);
  if (opened != NOD_RESULT_OK || !image.partition) {
    image.partition = nullptr;
    // A GameCube disc is one data partition: what fails here is its file-system table or system files,
    // damaged or cut short, or reading them. The library's reason says which.
    const char* message = nod_error_message();
    const std::string reason = message && *message ? std::string(": ") + message : std::string(".");
    if (opened == NOD_RESULT_ERR_NOT_FOUND)
      error = "The disc image has no game partition" + reason;
    else if (opened == NOD_RESULT_ERR_IO)
      error = "Could not read the disc image" + reason;
    else
      error = "The disc image is damaged" + reason;
    return false;
  }
  NodPartitionMeta meta{};
  bool haveMeta = nod_partition_meta(image.partition, &meta) == NOD_RESULT_OK;
  // A failed metadata call is passed on as null, so that identifyPartition words the message for a
  // disc without main.dol.
  return identifyPartition(image, haveMeta ? &meta : nullptr, error);
}

bool identifyPartition(DiscImage& image, const NodPartitionMeta* meta, std::string& error) {
  if (!meta || !meta->raw_dol) {
    error = "The disc image has no main.dol.";
    return false;
  }
  // Copied because the metadata points into memory the library owns. The copy is made before the
  // release is decided, so it is filled even for an unsupported disc.
  image.dol.assign(meta->raw_dol, meta->raw_dol + meta->raw_dol_size);

  int found = identifyDolDigest(image.dol.data(), image.dol.size());
  if (found >= 1 && found <= 3) {
    image.release = found - 1;
    return true;
  }
  std::string gameId;
  // The ID is the first six bytes of the boot data; shorter data leaves it empty, which ends in
  // the first message below, without an ID.
  if (meta->raw_boot && meta->raw_boot_size > 5) {
    gameId.assign(reinterpret_cast<const char*>(meta->raw_boot), 6);
  }
  if (gameId.rfind("GTK", 0) != 0) {
    error = "This is not a Tamro's Korvath disc";
    error += gameId.empty() ? std::string(".") : " (game ID " + gameId + ").";
  } else if (gameId == "GTKE52" || gameId == "GTKP52" || gameId == "GTKJ52") {
    // A supported game ID whose main.dol is not the retail one: a later printing or a changed file.
    error = "This Tamro's Korvath disc (" + gameId +
            ") is not the first printing: its main.dol differs from the one this program supports (a later "
            "printing or a modified copy). Only the first printing of each release is supported.";
  } else {
    error = "This Tamro's Korvath disc (" + gameId +
            ") is not a supported release. Supported: USA (GTKE52), Europe (GTKP52) and Japan (GTKJ52), "
            "first printing.";
  }
  return false;
}

bool identifyRelease(const std::string& path, int32_t& release, std::string& error) {
  DiscImage image;
  std::string why;
  bool ok = identifyDiscImage(image, path, why);
  if (ok) {
    release = image.release;
  } else {
    error = why;
  }
  // Needed on both paths: DiscImage has no destructor that closes its handles, and a failed
  // identification may have left some open.
  freeNodResult(image);
  return ok;
}

// The partition goes first because it was opened from the disc. Nulling the handles keeps stale
// pointers out of the record.
void freeNodResult(DiscImage& image) {
  nod_free(image.partition);
  image.partition = nullptr;
  nod_free(image.disc);
  image.disc = nullptr;
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  std::vector<uint8_t>().swap(image.dol);
}

bool readGameFile(const DiscImage& image, const std::string& path, std::vector<uint8_t>& out) {
  uint32_t size = 0;
  uint32_t index = nod_partition_find_file(image.partition, path.c_str(), nullptr, &size);
  if (index == NOD_NOT_FOUND || size > kMaxGameFileRead) {
    return false;
  }
  NodHandle* file = nullptr;
  if (nod_partition_open_file(image.partition, index, &file) != NOD_RESULT_OK || !file) {
    return false;
  }
  // The buffer grows with the bytes that arrive, not with the size the table claims.
  constexpr size_t kStep = size_t(4) << 20;
  out.clear();
  size_t got = 0;
  while (got < size) {
    // Makes room for up to 4 MiB beyond what has arrived. A 10 MiB file read in full steps grows
    // to 4, 8 and then 10 MiB; after a short read the next request starts where that one ended.
    out.resize(std::min<size_t>(size, got + kStep));
    int64_t n = nod_read(file, out.data() + got, out.size() - got);
    if (n < 1) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  // After an early end the vector still gets the full listed size, with zeros for what did not
  // arrive, so callers must check the return value before using it.
  out.resize(size);
  nod_free(file);
  return got == size;
}

// Hashes the copy taken by identifyPartition, so it must run before freeNodResult empties it.
std::string discFileSha1(const DiscImage& image) {
  uint8_t digest[20];
  SHA1(image.dol.data(), image.dol.size(), digest);
  return hexEncode(digest, sizeof(digest));
}

std::string hexEncode(const void* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string text(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // The high four bits go first: 0xA5 becomes "a5". The string already has its full length, so
    // each byte writes just its own two places.
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return text;
}

} // namespace setup
