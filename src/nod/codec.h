// Decompression of one stored block by the methods the compressed image formats use.
#pragma once

#include <bzlib.h>
#include <cstddef>
#include <cstdint>
#include <lzma.h>
#include <string>
#include <zstd.h>

namespace nod {

enum class Method : uint32_t { None = 0, Purge = 1, Bzip2 = 2, Lzma = 3, Lzma2 = 4, Zstd = 5, Zlib = 100 };

const char* methodName(Method m);

// Decompresses one whole stream. Reuses its contexts between calls; one thread at a time.
class Decoder {
public:
  // `props` are the method's stored parameters (LZMA: 5 bytes, LZMA2: 1 byte).
  Decoder(Method method, const uint8_t* props, size_t propsLength);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Fills exactly `outLength` bytes from `in`; throws (naming `what`) on damage or a short result.
  void decode(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength, const std::string& what);

private:
  Method method_;
  uint8_t props_[8] = {};
  size_t propsLength_ = 0;
  ZSTD_DCtx* zstd_ = nullptr;
};

} // namespace nod
