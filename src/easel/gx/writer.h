// The command writer: big-endian values into the calling thread's active recorder, else onto the FIFO.
#pragma once

#include "easel/gx/fifo.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace easel::gx {

namespace writer_detail {

// n bytes already in big-endian order.
inline void write_be(const uint8_t* bytes, uint32_t n) {
  fifo::Recorder& r = fifo::detail::current_recorder();
  if (r.active) {
    if (r.capacity - r.size >= n) {
      std::memcpy(r.data + r.size, bytes, n);
      r.size += n;
    } else {
      // A full recorder stays full: every later write overflows too.
      r.overflow = 1;
      r.size = r.capacity;
    }
    return;
  }
  fifo::detail::WriteBuffer& b = fifo::detail::g_buffer;
  const uint32_t length = b.length.load(std::memory_order_relaxed);
  if (b.capacity - length >= n) {
    std::memcpy(b.data + length, bytes, n);
    b.length.store(length + n, std::memory_order_relaxed);
  } else {
    fifo::write_data(bytes, n);
  }
}

} // namespace writer_detail

inline void write_u8(uint8_t v) {
  fifo::Recorder& r = fifo::detail::current_recorder();
  if (r.active) {
    if (r.size < r.capacity) r.data[r.size++] = v;
    else r.overflow = 1;
    return;
  }
  fifo::detail::WriteBuffer& b = fifo::detail::g_buffer;
  const uint32_t length = b.length.load(std::memory_order_relaxed);
  if (length < b.capacity) {
    b.data[length] = v;
    b.length.store(length + 1, std::memory_order_relaxed);
  } else {
    fifo::write_data(&v, 1);
  }
}

inline void write_u16(uint16_t v) {
  const uint16_t be = __builtin_bswap16(v);
  writer_detail::write_be(reinterpret_cast<const uint8_t*>(&be), 2);
}
inline void write_u32(uint32_t v) {
  const uint32_t be = __builtin_bswap32(v);
  writer_detail::write_be(reinterpret_cast<const uint8_t*>(&be), 4);
}
inline void write_u64(uint64_t v) {
  const uint64_t be = __builtin_bswap64(v);
  writer_detail::write_be(reinterpret_cast<const uint8_t*>(&be), 8);
}
inline void write_f32(float v) { write_u32(std::bit_cast<uint32_t>(v)); }
/// Bytes as they are (labels, display-list copies, host-order index arrays).
inline void write_bytes(const void* data, uint32_t n) { writer_detail::write_be(static_cast<const uint8_t*>(data), n); }

/// The register loads every setter is made of.
inline void write_bp_load(uint32_t word) {
  write_u8(0x61);
  write_u32(word);
}
inline void write_cp_load(uint8_t reg, uint32_t value) {
  write_u8(0x08);
  write_u8(reg);
  write_u32(value);
}
/// An XF load of one register word.
inline void write_xf_load(uint16_t address, uint32_t value) {
  write_u8(0x10);
  write_u32(address);
  write_u32(value);
}
/// The header of an XF load of `count` (1..65536) words; the words follow.
inline void write_xf_header(uint16_t address, uint32_t count) {
  write_u8(0x10);
  write_u32((count - 1) << 16 | address);
}
/// The opcode and subcommand of an extension command; the payload follows.
inline void write_extension(uint16_t subcommand) {
  write_u8(0x50);
  write_u16(subcommand);
}

/// Writes a label as a u16 length and that many bytes (cut to 65535 with a warning).
void write_debug_label(const char* text);

} // namespace easel::gx
