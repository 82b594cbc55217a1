// Helpers of the host GX API tests: the bytes a call writes, split into commands, and the state they
// leave after the processor ran them.
#pragma once

#include "easel/gx/api/api_state.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/fifo.h"
#include "easel/gx/stream.h"
#include "gx_stream/gx_test_util.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace gxapi {

/// A fresh inline FIFO with nothing written.
inline void fresh_fifo() {
  setenv("EASEL_FIFO_INLINE", "1", 1);
  easel::gx::fifo::init();
}

/// What f writes to the FIFO (no frame is open, so nothing is processed).
inline std::vector<uint8_t> written_by(const std::function<void()>& f) {
  fresh_fifo();
  f();
  const uint8_t* b = easel::gx::fifo::buffer();
  return {b, b + easel::gx::fifo::buffer_size()};
}

/// Runs f inside a frame and drains: the processor turns what it wrote into GX state.
inline void processed(const std::function<void()>& f) {
  fresh_fifo();
  easel::gx::fifo::begin_frame();
  f();
  GXFlush();
  easel::gx::fifo::drain();
  easel::gx::fifo::end_frame();
}

/// One command of a stream without draws.
struct Command {
  uint8_t op;
  std::vector<uint8_t> body; ///< the bytes after the opcode
  uint32_t bp() const { return easel::gx::load_be32(body.data()); }
  uint32_t cp_value() const { return easel::gx::load_be32(body.data() + 1); }
  uint16_t xf_address() const { return static_cast<uint16_t>(easel::gx::load_be32(body.data()) & 0xFFFF); }
  uint32_t xf_word(size_t i) const { return easel::gx::load_be32(body.data() + 4 + 4 * i); }
  uint16_t subcommand() const { return easel::gx::load_be16(body.data()); }
};

/// Splits register loads, NOPs and extension commands (draws are not understood here).
inline std::vector<Command> split(const std::vector<uint8_t>& bytes) {
  std::vector<Command> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const uint8_t op = bytes[pos];
    size_t len = 0;
    switch (op & 0xF8) {
    case 0x00: len = 0; break;
    case 0x08: len = 5; break;
    case 0x10: len = 4 + 4 * ((easel::gx::load_be32(&bytes[pos + 1]) >> 16) + 1); break;
    case 0x20: case 0x28: case 0x30: case 0x38: len = 4; break;
    case 0x48: len = 0; break;
    case 0x50: {
      const int64_t n = easel::gx::command_size(easel::gx::load_be16(&bytes[pos + 1]), &bytes[pos + 3], bytes.size() - pos - 3);
      len = 2 + static_cast<size_t>(n < 0 ? 0 : n);
      break;
    }
    case 0x60: len = 4; break;
    default: len = bytes.size() - pos - 1; break; // a draw: the rest
    }
    out.push_back({op, std::vector<uint8_t>(bytes.begin() + pos + 1, bytes.begin() + pos + 1 + len)});
    pos += 1 + len;
  }
  return out;
}

/// The BP words among the commands, in order.
inline std::vector<uint32_t> bp_words(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> out;
  for (const Command& c : split(bytes)) {
    if ((c.op & 0xF8) == 0x60) out.push_back(c.bp());
  }
  return out;
}

/// The API shadow state zero-filled, as before GXInit.
inline void zero_api_state() {
  std::memset(&easel::gx::g_apiState, 0, sizeof easel::gx::g_apiState);
  std::memset(&easel::gx::g_vertexBatch, 0, sizeof easel::gx::g_vertexBatch);
}

/// A fresh GX state, an empty inline FIFO and the API shadow right after GXInit.
inline void fresh_initialised_api() {
  zero_api_state();
  gxtest::reset_gx();
  fresh_fifo();
  GXInit(nullptr, 0);
}

} // namespace gxapi
