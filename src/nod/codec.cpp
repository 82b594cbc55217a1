// Decompression of one stored block: zstd, LZMA, LZMA2, bzip2, zlib and WIA's purge method.
#include "nod/codec.h"

#include "nod/nod_internal.h"
#include "nod/sha1.h"

#include <cstdlib>
#include <zlib.h>

namespace nod {

const char* methodName(Method m) {
  switch (m) {
  case Method::None: return "none";
  case Method::Purge: return "purge";
  case Method::Bzip2: return "bzip2";
  case Method::Lzma: return "LZMA";
  case Method::Lzma2: return "LZMA2";
  case Method::Zstd: return "zstd";
  case Method::Zlib: return "zlib";
  }
  return "unknown";
}

// Checks the parameter length once, so decodeLzma can rely on having 5 bytes for LZMA and 1 for
// LZMA2. The zstd context is made last: a constructor that throws gets no destructor call, and the
// earlier checks would otherwise leak it.
Decoder::Decoder(Method method, const uint8_t* props, size_t propsLength) : method_(method) {
  if (propsLength > sizeof props_)
    damaged(std::string("bad ") + methodName(method) + " parameters");
  if (propsLength)
    std::memcpy(props_, props, propsLength);
  propsLength_ = propsLength;
  if (method == Method::Lzma && propsLength < 5)
    damaged("LZMA parameters are missing");
  if (method == Method::Lzma2 && propsLength < 1)
    damaged("LZMA2 parameters are missing");
  if (method == Method::Zstd) {
    zstd_ = ZSTD_createDCtx();
    if (!zstd_)
      throw std::bad_alloc();
  }
}

Decoder::~Decoder() { ZSTD_freeDCtx(zstd_); }

namespace {

// Does not return, because damaged throws. Whatever the C libraries hold must therefore be
// released before it is called.
[[noreturn]] void bad(Method m, const std::string& what, const std::string& why) {
  damaged(std::string(methodName(m)) + " decompression failed in " + what + ": " + why);
}

void decodeLzma(Method m, const uint8_t* props, size_t propsLength, const uint8_t* in, size_t inLength,
                uint8_t* out, size_t outLength, const std::string& what) {
  lzma_filter filters[2] = {};
  // The stored blocks are raw LZMA data without a container header, so the filter chain is built
  // by hand from the parameters and closed by LZMA_VLI_UNKNOWN.
  filters[0].id = m == Method::Lzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2;
  filters[1].id = LZMA_VLI_UNKNOWN;
  if (lzma_properties_decode(&filters[0], nullptr, props, m == Method::Lzma ? 5 : 1) != LZMA_OK)
    bad(m, what, "bad parameters");
  auto* opts = static_cast<lzma_options_lzma*>(filters[0].options);
  // Nothing reaches further back than the block's own output: a damaged or huge
  // dictionary size need not be allocated in full.
  uint64_t dictCap = std::max<uint64_t>(outLength, LZMA_DICT_SIZE_MIN);
  if (opts->dict_size > dictCap)
    opts->dict_size = uint32_t(dictCap);
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_ret r = lzma_raw_decoder(&strm, filters);
  // lzma_properties_decode allocated the options with malloc, as it was given no allocator. They
  // are freed before the result is tested, so the failing path does not leak them.
  std::free(filters[0].options);
  if (r != LZMA_OK)
    bad(m, what, "cannot start the decoder");
  strm.next_in = in;
  strm.avail_in = inLength;
  strm.next_out = out;
  strm.avail_out = outLength;
  // Stops as soon as the block is full; input left over after that is not looked at.
  while (strm.avail_out) {
    // The sum drops whenever a byte is consumed or produced. If the input is used up with 100
    // bytes still to come, lzma_code first returns LZMA_OK with the sum unchanged; without this
    // test that would go unnoticed as progress.
    size_t before = strm.avail_in + strm.avail_out;
    r = lzma_code(&strm, LZMA_RUN);
    if (r == LZMA_STREAM_END)
      break;
    if (r != LZMA_OK) {
      lzma_end(&strm);
      bad(m, what, "corrupt data");
    }
    if (strm.avail_in + strm.avail_out == before)
      break; // input exhausted
  }
  // Worked out before lzma_end, then compared with the full size, so a short block is an error and
  // not a partly filled buffer.
  size_t produced = outLength - strm.avail_out;
  lzma_end(&strm);
  if (produced != outLength)
    bad(m, what, "the data ends early (" + std::to_string(produced) + " of " + std::to_string(outLength) + " bytes)");
}

void decodeZlib(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength, const std::string& what) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK)
    bad(Method::Zlib, what, "cannot start the decoder");
  zs.next_in = const_cast<Bytef*>(in);
  zs.avail_in = uInt(inLength);
  zs.next_out = out;
  zs.avail_out = uInt(outLength);
  // The whole input and output are at hand, so one call with Z_FINISH is enough. Z_BUF_ERROR then
  // means that one of the two ran out, and the produced count tells which case is acceptable.
  int r = inflate(&zs, Z_FINISH);
  size_t produced = outLength - zs.avail_out;
  // Released before either check below can throw.
  inflateEnd(&zs);
  // A full output buffer is fine even when the stream holds more (padding of the last block).
  if (r != Z_STREAM_END && !(produced == outLength && (r == Z_OK || r == Z_BUF_ERROR)))
    bad(Method::Zlib, what, zs.msg ? zs.msg : "corrupt data");
  if (produced != outLength)
    bad(Method::Zlib, what, "the data ends early (" + std::to_string(produced) + " of " + std::to_string(outLength) + " bytes)");
}

// Purge: segments {offset, size, bytes} over a zero-filled block, then the SHA-1 of all bytes before it.
void decodePurge(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength, const std::string& what) {
  if (inLength < 20)
    bad(Method::Purge, what, "no checksum");
  size_t dataLength = inLength - 20;
  uint8_t digest[20];
  // Verified before `out` is touched and before a segment header is believed.
  sha1(in, dataLength, digest);
  if (std::memcmp(digest, in + dataLength, 20) != 0)
    bad(Method::Purge, what, "checksum mismatch");
  // Segments hold only the stored parts; whatever they leave out has to read as zeros.
  std::memset(out, 0, outLength);
  size_t pos = 0;
  uint64_t lastEnd = 0;
  while (pos < dataLength) {
    if (dataLength - pos < 8)
      bad(Method::Purge, what, "truncated segment header");
    // Widened to 64 bits, so off + size below cannot wrap: two 32-bit values always fit.
    uint64_t off = be32(in + pos);
    uint64_t size = be32(in + pos + 4);
    pos += 8;
    // Segments must come in ascending order without overlap, and stay inside both block and input.
    // In a block of 0x20 bytes, a segment at 0x10 of size 8 sets lastEnd to 0x18, so a following
    // one at 0x14 is refused.
    if (off < lastEnd || off + size > outLength || size > dataLength - pos)
      bad(Method::Purge, what, "segment out of range");
    std::memcpy(out + off, in + pos, size);
    pos += size;
    lastEnd = off + size;
  }
}

} // namespace

// Each method must yield exactly `outLength` bytes or throw. `what` names the block in the error
// text. After a throw `out` may be partly written.
void Decoder::decode(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength, const std::string& what) {
  switch (method_) {
  case Method::None:
    if (inLength < outLength)
      damaged(what + " is shorter than its size (" + std::to_string(inLength) + " of " +
              std::to_string(outLength) + " bytes)");
    // Longer input is accepted and its tail ignored.
    std::memcpy(out, in, outLength);
    return;
  case Method::Purge:
    decodePurge(in, inLength, out, outLength, what);
    return;
  case Method::Bzip2: {
    // Goes in as the room in `out` and comes back as the number of bytes written.
    unsigned int produced = unsigned(outLength);
    int r = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &produced,
                                       const_cast<char*>(reinterpret_cast<const char*>(in)), unsigned(inLength), 0, 0);
    if (r == BZ_OUTBUFF_FULL)
      bad(method_, what, "more data than the block holds");
    if (r != BZ_OK)
      bad(method_, what, "corrupt data (" + std::to_string(r) + ")");
    if (produced != outLength)
      bad(method_, what, "the data ends early (" + std::to_string(produced) + " of " + std::to_string(outLength) + " bytes)");
    return;
  }
  case Method::Lzma:
  case Method::Lzma2:
    decodeLzma(method_, props_, propsLength_, in, inLength, out, outLength, what);
    return;
  case Method::Zstd: {
    size_t r = ZSTD_decompressDCtx(zstd_, out, outLength, in, inLength);
    // zstd returns either a size or an error code in the same value, so this test must come before
    // the comparison with `outLength`.
    if (ZSTD_isError(r))
      bad(method_, what, ZSTD_getErrorName(r));
    if (r != outLength)
      bad(method_, what, "the data ends early (" + std::to_string(r) + " of " + std::to_string(outLength) + " bytes)");
    return;
  }
  case Method::Zlib:
    decodeZlib(in, inLength, out, outLength, what);
    return;
  }
  // Reached only by a value outside the enumerators, since each case above returns or throws.
  fail(NOD_RESULT_ERR_UNSUPPORTED, "unsupported compression method");
}

} // namespace nod
