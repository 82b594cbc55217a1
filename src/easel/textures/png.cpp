// PNG decoding and encoding for texture replacements and dumps; libpng itself runs in png_codec.c.
#include "easel/textures/png.h"

#include "easel/log.h"
#include "easel/textures/png_codec.h"
#include "easel/textures/texture_format.h"
#include "files/fs.h"

#include <SDL3/SDL_iostream.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace easel::gfx::png {
namespace {

constexpr LogModule Log{"easel::gfx::png"};

struct PngFree {
  void operator()(uint8_t* p) const { tk_png_free(p); }
};

// The signature and the IHDR chunk up to its interlace byte.
constexpr size_t kHeadBytes = 29;
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Room in a file's size bound for the chunks beside the image data (text, colour profiles, thumbnails).
constexpr uint64_t kOtherChunkBytes = uint64_t{16} << 20;

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

std::string utf8_name(const std::filesystem::path& path) {
  try {
    return fs::path_to_utf8(path);
  } catch (const std::exception&) {
    return path.string();
  }
}

// What a file's header says: its size and the bytes a file of that image can honestly take.
struct PngHead {
  uint32_t width = 0, height = 0;
  uint64_t file_bound = 0;
};

// The header of a PNG file; none when the bytes are no PNG's signature and IHDR chunk.
std::optional<PngHead> read_head(const uint8_t (&b)[kHeadBytes]) {
  if (std::memcmp(b, kSignature, 8) != 0 || be32(b + 8) != 13 || std::memcmp(b + 12, "IHDR", 4) != 0) {
    return std::nullopt;
  }
  PngHead h;
  h.width = be32(b + 16);
  h.height = be32(b + 20);
  const uint32_t depth = b[24], colour = b[25];
  uint32_t channels = 0;
  switch (colour) {
  case 0: channels = 1; break; // grey
  case 2: channels = 3; break; // RGB
  case 3: channels = 1; break; // palette
  case 4: channels = 2; break; // grey and alpha
  case 6: channels = 4; break; // RGBA
  default: return std::nullopt;
  }
  if (h.width == 0 || h.height == 0 || depth == 0 || depth > 16) return std::nullopt;
  // The image data stored without compression, a filter byte per row (twice over for an interlaced
  // image's seven passes), an eighth more for the framing of its chunks and blocks, then the other chunks.
  const uint64_t row = (uint64_t{h.width} * channels * depth + 7) / 8 + 2;
  uint64_t raw = row * h.height;
  if (b[28] != 0) raw *= 2;
  h.file_bound = raw + raw / 8 + kOtherChunkBytes;
  return h;
}

// Where a decode puts its pixels: a result's buffer it grows, or memory of exactly the image's size that
// the caller gave. Either way the image is held once, never as a decode and a copy.
struct Target {
  ByteBuffer* buffer = nullptr;
  std::span<uint8_t> memory;
  bool wrong_size = false;
};

uint8_t* into_target(void* user, size_t bytes) {
  auto& t = *static_cast<Target*>(user);
  if (t.buffer == nullptr) {
    t.wrong_size = bytes != t.memory.size();
    return t.wrong_size ? nullptr : t.memory.data();
  }
  try {
    // The byte cap keeps the size within 32 bits.
    if (bytes > 0xFFFFFFFFu || !t.buffer->grow_for_overwrite(static_cast<uint32_t>(bytes))) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return t.buffer->data();
}

// The file's bytes for libpng, read as it asks for them.
int read_stream(void* user, uint8_t* out, size_t n) {
  return fs::read_exact(static_cast<SDL_IOStream*>(user), out, n) ? 1 : 0;
}

// Reports a decode's failure; true on success.
bool succeeded(TkPngStatus status, const Target& target) {
  switch (status) {
  case TK_PNG_OK: return true;
  case TK_PNG_CREATE_READ_FAILED: Log.report(EASEL_LOG_ERROR, "png_create_read_struct failed"); return false;
  case TK_PNG_CREATE_INFO_FAILED: Log.report(EASEL_LOG_ERROR, "png_create_info_struct failed"); return false;
  case TK_PNG_IHDR_FAILED: Log.report(EASEL_LOG_ERROR, "libpng unable to read IHDR"); return false;
  case TK_PNG_TOO_LARGE:
    Log.report(EASEL_LOG_ERROR, "PNG image larger than {} bytes refused", kMaxDecodedBytes);
    return false;
  case TK_PNG_CHUNK_TOO_LARGE:
    Log.report(EASEL_LOG_ERROR, "PNG file refused: a chunk beside the image data claims more than {} bytes",
               TK_PNG_CHUNK_MAX);
    return false;
  case TK_PNG_NO_MEMORY:
    if (target.wrong_size) {
      Log.report(EASEL_LOG_ERROR, "PNG image does not fill the {} bytes its header promised", target.memory.size());
    } else {
      Log.report(EASEL_LOG_ERROR, "out of memory decoding a PNG image");
    }
    return false;
  default: Log.report(EASEL_LOG_ERROR, "libpng encountered an error"); return false;
  }
}

std::optional<ConvertResult> as_result(ConvertResult&& r, uint32_t width, uint32_t height) {
  r.format = WGPUTextureFormat_RGBA8Unorm;
  r.width = width;
  r.height = height;
  r.mips = 1;
  return std::move(r);
}

// Whether the device and the byte cap take the image; a log line when not.
bool size_allowed(const std::string& name, const PngHead& h) {
  const uint32_t limit = max_texture_dimension();
  if (h.width > limit || h.height > limit || uint64_t{h.width} * 4 * h.height > kMaxDecodedBytes) {
    Log.report(EASEL_LOG_ERROR, "PNG image {} of {}x{} refused: larger than {}x{} or {} bytes", name, h.width,
               h.height, limit, limit, kMaxDecodedBytes);
    return false;
  }
  return true;
}

// The header first: a file that is no PNG, holds an image the decoder refuses, or is larger than its image
// can be is refused before the rest is read. The stream is left at its start when it passed.
std::optional<PngHead> check_stream(SDL_IOStream* file, const std::string& name) {
  if (file == nullptr) {
    Log.report(EASEL_LOG_ERROR, "failed to open file: {} ({})", name, SDL_GetError());
    return std::nullopt;
  }
  const Sint64 size = SDL_GetIOSize(file);
  uint8_t head[kHeadBytes] = {};
  if (size < 0 || !fs::read_at(file, 0, head, std::min<uint64_t>(kHeadBytes, static_cast<uint64_t>(size)))) {
    Log.report(EASEL_LOG_ERROR, "failed to open file: {}", name);
    return std::nullopt;
  }
  const std::optional<PngHead> h = size >= static_cast<Sint64>(kHeadBytes) ? read_head(head) : std::nullopt;
  if (!h) {
    Log.report(EASEL_LOG_ERROR, "{} is not a PNG file", name);
    return std::nullopt;
  }
  if (!size_allowed(name, *h)) return std::nullopt;
  if (static_cast<uint64_t>(size) > h->file_bound) {
    Log.report(EASEL_LOG_ERROR, "PNG file {} of {} bytes refused: a {}x{} image takes at most {}", name, size,
               h->width, h->height, h->file_bound);
    return std::nullopt;
  }
  if (SDL_SeekIO(file, 0, SDL_IO_SEEK_SET) != 0) {
    Log.report(EASEL_LOG_ERROR, "failed to open file: {}", name);
    return std::nullopt;
  }
  return h;
}

// The rest of a checked file decoded as it is read, so what the decode holds is its image, however long
// the file.
TkPngStatus decode_checked(SDL_IOStream* file, Target& target, uint32_t* width, uint32_t* height) {
  return tk_png_decode_from(&read_stream, file, max_texture_dimension(), kMaxDecodedBytes, &into_target, &target,
                            width, height);
}

// The file opened for reading; empty (SDL's error text saying why) when it does not open.
fs::IoStream open_file(const std::filesystem::path& path) {
  try {
    return fs::open(path, "rb");
  } catch (const std::exception& e) { // a path that is no UTF-8 text
    SDL_SetError("%s", e.what());
    return {};
  }
}

} // namespace

std::optional<ConvertResult> decode_png(std::span<const uint8_t> bytes) {
  ConvertResult r;
  Target target{&r.data, {}};
  uint32_t width = 0, height = 0;
  const TkPngStatus status = tk_png_decode(bytes.data(), bytes.size(), max_texture_dimension(), kMaxDecodedBytes,
                                           &into_target, &target, &width, &height);
  if (!succeeded(status, target)) return std::nullopt;
  return as_result(std::move(r), width, height);
}

bool decode_png_into(std::span<const uint8_t> bytes, std::span<uint8_t> out) {
  Target target{nullptr, out};
  uint32_t width = 0, height = 0;
  return succeeded(tk_png_decode(bytes.data(), bytes.size(), max_texture_dimension(), kMaxDecodedBytes,
                                 &into_target, &target, &width, &height),
                   target);
}

std::optional<PngSize> probe_png(std::span<const uint8_t> bytes) {
  uint8_t head[kHeadBytes] = {};
  if (bytes.size() >= kHeadBytes) std::memcpy(head, bytes.data(), kHeadBytes);
  const std::optional<PngHead> h = bytes.size() >= kHeadBytes ? read_head(head) : std::nullopt;
  if (!h) {
    Log.report(EASEL_LOG_ERROR, "PNG data of {} bytes is not a PNG image", bytes.size());
    return std::nullopt;
  }
  if (!size_allowed("data", *h)) return std::nullopt;
  return PngSize{h->width, h->height};
}

bool encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> pixels, std::vector<uint8_t>& out) {
  out.clear();
  if (width == 0 || height == 0 || pixels.size() / 4 / width < height) return false;
  uint8_t* raw = nullptr;
  size_t size = 0;
  if (tk_png_encode(width, height, pixels.data(), &raw, &size) != TK_PNG_OK) return false;
  const std::unique_ptr<uint8_t, PngFree> file(raw);
  out.assign(raw, raw + size);
  return true;
}

bool save_png(const std::filesystem::path& path, uint32_t width, uint32_t height, std::span<const uint8_t> pixels) {
  std::vector<uint8_t> file;
  return encode_png(width, height, pixels, file) && fs::write_file_bytes(path, file);
}

std::optional<ConvertResult> load_png_file(const std::filesystem::path& path) {
  const std::string name = utf8_name(path);
  const fs::IoStream file = open_file(path);
  if (!check_stream(file.get(), name)) return std::nullopt;
  ConvertResult r;
  Target target{&r.data, {}};
  uint32_t width = 0, height = 0;
  if (!succeeded(decode_checked(file.get(), target, &width, &height), target)) return std::nullopt;
  return as_result(std::move(r), width, height);
}

std::optional<PngSize> probe_png_file(const std::filesystem::path& path) {
  return probe_png_stream(open_file(path).get(), utf8_name(path));
}

std::optional<PngSize> probe_png_stream(SDL_IOStream* file, const std::string& name) {
  const std::optional<PngHead> h = check_stream(file, name);
  if (!h) return std::nullopt;
  return PngSize{h->width, h->height};
}

bool load_png_file_into(const std::filesystem::path& path, std::span<uint8_t> out) {
  return load_png_stream_into(open_file(path).get(), utf8_name(path), out);
}

bool load_png_stream_into(SDL_IOStream* file, const std::string& name, std::span<uint8_t> out) {
  if (!check_stream(file, name)) return false;
  Target target{nullptr, out};
  uint32_t width = 0, height = 0;
  return succeeded(decode_checked(file, target, &width, &height), target);
}

} // namespace easel::gfx::png
