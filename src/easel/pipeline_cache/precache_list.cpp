// The precache list ("AUPC"): configurations shipped beside the program, read into the known-config table
// at start-up, and the exporter that writes a run's known configurations as such a file.
#include "easel/pipeline_cache/precache_list.h"

#include "easel/gx/config_validate.h"
#include "easel/log.h"
#include "easel/pipeline_cache/cache_parts.h"
#include "files/regular_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace easel::gfx {
namespace {

// Turns a packed file of pipeline configurations into entries of the known-configuration table,
// and back. Loading checks the header, unpacks the payload if it is compressed and walks the rows;
// each row goes to the decoder for its type, which validates the bytes before noting them. A
// header that fails its checks ends the load with nothing taken, while a rejected row costs only
// itself. The exporter builds the version 2 layout in memory, so both sides must change together.
constexpr LogModule Log{"easel::gfx::pipeline_cache"};
constexpr uint32_t kMagic = 0x43505541; // "AUPC"
// 64 MiB, room for 24061 GX rows of version 2 at 17 + 2772 = 2789 bytes each.
constexpr uint64_t kMaxPayload = 67108864;

// zlib takes its length as a uInt, so the data goes in by pieces of at most 1 GiB: 2.5 GiB takes
// three calls. Empty data gives 0.
uint32_t crc32_of(const uint8_t* data, size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    const uInt chunk = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    crc = crc32(crc, data, chunk);
    data += chunk;
    size -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

// Copies instead of casting the pointer because row fields sit at unaligned offsets, such as one
// byte into a row. The caller must first check that enough bytes remain.
template <typename T>
T read_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void append(std::vector<uint8_t>& out, T v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// Every failure yields an empty vector, and so does a short read, so a partly read file is never
// parsed.
std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> data;
  std::FILE* f = easel::fs::fopen_regular(path.c_str(), "rb");
  if (f == nullptr) return data;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    if (size > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
      data.resize(static_cast<size_t>(size));
      if (std::fread(data.data(), 1, data.size(), f) != data.size()) data.clear();
    }
  }
  std::fclose(f);
  return data;
}

} // namespace

// The size is checked first because the validator gets a pointer and no length. The text "version"
// is also a signal: load_precache_list compares against it to count a row as skipped rather than
// invalid, so both places must keep the same word.
const char* decode_clear_row(uint32_t version, const uint8_t* bytes, uint32_t size, uint32_t first_frame) {
  if (size != 8 || version != 5) return "version";
  if (const char* reason = pipeline_cache::validate_clear_config(bytes)) return reason;
  ClearPipelineConfig config;
  std::memcpy(&config, bytes, sizeof config);
  if (bad_pipeline_reason(hash_clear_config(config)) == 1) return "recorded as bad";
  note_clear_config_use(config, first_frame, false);
  return nullptr;
}

const char* decode_gx_row(uint32_t version, const uint8_t* bytes, uint32_t size, uint32_t first_frame) {
  if (size != kGxConfigSize || version != 15) return "version";
  if (const char* reason = pipeline_cache::validate_gx_config(bytes)) return reason;
  gx::PipelineConfig stored;
  // The bad record is looked up by the hash of the bytes exactly as stored, with seed 1; the table
  // gets the copy made by copy_gx_config instead.
  std::memcpy(&stored, bytes, sizeof stored);
  if (bad_pipeline_reason(hash_gx_config(stored, 1)) == 1) return "recorded as bad";
  gx::PipelineConfig config;
  pipeline_cache::copy_gx_config(config, bytes);
  // The result is dropped, so a configuration that was already known still counts as accepted.
  note_gx_config_use(config, first_frame, false);
  return nullptr;
}

uint32_t load_precache_list(const std::string& path) {
  if (ignore_precache_list()) {
    Log.report(EASEL_LOG_WARNING, "Pipeline precache list '{}' ignored after repeated startup crashes", path);
    return 0;
  }
  const std::vector<uint8_t> file = read_file(path);
  // 24 bytes is the version 1 header: four 32-bit fields and the 64-bit payload size. A missing,
  // unreadable or shorter file ends here with only a notice.
  if (file.size() < 24) {
    Log.report(EASEL_LOG_INFO, "No pipeline precache list at '{}'", path);
    return 0;
  }
  // A payload size past the bound is refused before a buffer is made for it.
  const uint32_t magic = read_le<uint32_t>(&file[0]);
  const uint32_t version = read_le<uint32_t>(&file[4]);
  const uint32_t flags = read_le<uint32_t>(&file[8]);
  const uint32_t rows = read_le<uint32_t>(&file[12]);
  const uint64_t payload_size = read_le<uint64_t>(&file[16]);
  if (magic != kMagic || (version != 1 && version != 2) || payload_size > kMaxPayload) {
    Log.report(EASEL_LOG_WARNING, "Pipeline precache list '{}' has an unknown format", path);
    return 0;
  }
  // Version 2 adds the payload's checksum and a padding word to the header.
  size_t header = 24;
  uint32_t stored_crc = 0;
  if (version == 2) {
    if (file.size() < 32) {
      Log.report(EASEL_LOG_WARNING, "Pipeline precache list '{}' is truncated", path);
      return 0;
    }
    stored_crc = read_le<uint32_t>(&file[24]);
    header = 32;
  }
  // Bit 0 of the flags: the payload is zstd-compressed.
  std::vector<uint8_t> payload;
  if (flags & 1) {
    payload.resize(payload_size);
    const size_t n = ZSTD_decompress(payload.data(), payload.size(), file.data() + header, file.size() - header);
    // The header's size must be exact: zstd reports an error if the data needs more room, and the
    // second test catches data that ends early.
    if (ZSTD_isError(n) || n != payload_size) {
      Log.report(EASEL_LOG_WARNING, "Pipeline precache list '{}' failed to decompress", path);
      return 0;
    }
  } else {
    payload.assign(file.begin() + static_cast<ptrdiff_t>(header), file.end());
  }
  // A failed whole checksum only warns: each row has its own, so the good rows still load.
  if (version == 2 && crc32_of(payload.data(), payload.size()) != stored_crc) {
    Log.report(EASEL_LOG_WARNING, "Pipeline precache list '{}' fails its checksum; checking each row", path);
  }
  // A row of another configuration version is skipped quietly: it was made for another version of the renderer.
  const size_t row_header = version == 2 ? 17 : 13;
  uint32_t accepted = 0, skipped = 0, invalid = 0;
  size_t at = 0;
  for (uint32_t i = 0; i < rows; ++i) {
    // The offset never passes the end, so this subtraction cannot wrap. A row count larger than
    // the payload holds also stops here, and the rows accepted before the break stay known and
    // counted.
    if (payload.size() - at < row_header) {
      Log.report(EASEL_LOG_WARNING, "Pipeline precache list '{}' is truncated", path);
      break;
    }
    const uint8_t type = payload[at];
    const uint32_t config_version = read_le<uint32_t>(&payload[at + 1]);
    const uint32_t size = read_le<uint32_t>(&payload[at + 5]);
    const uint32_t first = read_le<uint32_t>(&payload[at + 9]);
    const uint32_t row_crc = version == 2 ? read_le<uint32_t>(&payload[at + 13]) : 0;
    at += row_header;
    // The size is compared with what remains, not added to the offset, so a huge size from the
    // file cannot overflow the check.
    if (payload.size() - at < size) {
      Log.report(EASEL_LOG_WARNING, "Pipeline precache list '{}' is truncated", path);
      break;
    }
    const uint8_t* bytes = payload.data() + at;
    const char* reason = nullptr;
    // The checksum comes first, so damaged bytes never reach a decoder. It covers the
    // configuration bytes only, not the row header. Types 0 and 1 are the values of ShaderType.
    if (version == 2 && crc32_of(bytes, size) != row_crc) reason = "checksum mismatch";
    else if (type == 0) reason = decode_clear_row(config_version, bytes, size, first);
    else if (type == 1) reason = decode_gx_row(config_version, bytes, size, first);
    else reason = "unknown type";
    // Advances for rejected rows too, otherwise the next header would be read from the middle of
    // this configuration.
    at += size;
    if (reason == nullptr) {
      ++accepted;
    } else if (std::strcmp(reason, "version") == 0) {
      ++skipped;
    } else {
      // At most 16 rejected rows are logged one by one; the rest show only in the final count.
      if (invalid < 16) Log.report(EASEL_LOG_WARNING, "Pipeline precache list '{}': row {} rejected: {}", path, i, reason);
      ++invalid;
    }
  }
  add_list_configs(accepted);
  Log.report(EASEL_LOG_INFO, "Pipeline precache list '{}': {} configs ({} for another Easel version skipped, {} invalid)",
             path, accepted, skipped, invalid);
  return accepted;
}

bool export_precache_list(const std::string& path) {
  // Each row carries its own checksum, so a damaged byte later costs one row, not the list.
  std::vector<uint8_t> payload;
  uint32_t rows = 0;
  for (const KnownConfig& k : known_configs()) {
    const bool gx = k.type == ShaderType::GX;
    const auto* bytes = gx ? reinterpret_cast<const uint8_t*>(&k.gx) : reinterpret_cast<const uint8_t*>(&k.clear);
    const uint32_t size = gx ? static_cast<uint32_t>(kGxConfigSize) : static_cast<uint32_t>(kClearConfigSize);
    payload.push_back(static_cast<uint8_t>(k.type));
    // The configuration's own first four bytes become the row's version, which the decoders later
    // compare with 5 for clear and 15 for GX.
    append(payload, read_le<uint32_t>(bytes));
    append(payload, size);
    append(payload, k.first_frame_used);
    append(payload, crc32_of(bytes, size));
    payload.insert(payload.end(), bytes, bytes + size);
    ++rows;
  }
  // Version 2's header, uncompressed (flags 0), with the payload's checksum and a padding word.
  std::vector<uint8_t> file;
  // Six 32-bit fields and one 64-bit size make the 32 bytes that the loader skips for version 2;
  // order and widths must match its fixed offsets.
  append(file, kMagic);
  append(file, uint32_t{2});
  append(file, uint32_t{0});
  append(file, rows);
  append(file, static_cast<uint64_t>(payload.size()));
  append(file, crc32_of(payload.data(), payload.size()));
  append(file, uint32_t{0});
  file.insert(file.end(), payload.begin(), payload.end());
  // A temporary file, synced, then moved over the target: a failed export never leaves a cut list.
  const std::string temp = path + ".tmp";
  // Never written through a link or into a pipe of that name.
  const easel::fs::OpenResult opened = easel::fs::open_regular(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  const int fd = opened.fd;
  if (fd < 0) {
    Log.report(EASEL_LOG_ERROR, "Could not export pipeline configs to '{}': {}", path, easel::fs::open_failure(temp, opened));
    return false;
  }
  size_t written = 0;
  // A write may take only part of the data, so the loop continues from where it stopped. An
  // interrupted call is retried; another error or a zero result leaves the count short, which
  // marks the export as failed below.
  while (written < file.size()) {
    const ssize_t n = ::write(fd, file.data() + written, file.size() - written);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    written += static_cast<size_t>(n);
  }
  // Kept now because fsync and close can overwrite errno before the message is built.
  const int write_errno = errno;
  const bool synced = written == file.size() && ::fsync(fd) == 0;
  // Closed on its own line, not inside the condition above, so the descriptor is released even
  // after a short write.
  const bool closed = ::close(fd) == 0;
  std::error_code ec;
  if (!synced || !closed) {
    Log.report(EASEL_LOG_ERROR, "Could not export pipeline configs to '{}': {} of {} bytes written ({})", path, written,
               file.size(), std::strerror(written == file.size() ? errno : write_errno));
    std::filesystem::remove(temp, ec);
    return false;
  }
  // The temporary file lies in the target's directory, so the rename replaces the old list in one
  // step and readers see either the old or the new one.
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    // Logged before the removal, which reuses the same error code and would replace the message.
    Log.report(EASEL_LOG_ERROR, "Could not export pipeline configs to '{}': {}", path, ec.message());
    std::filesystem::remove(temp, ec);
    return false;
  }
  Log.report(EASEL_LOG_INFO, "Exported {} pipeline configs to '{}'", rows, path);
  return true;
}

} // namespace easel::gfx
