// The BP, CP and XF register handlers: register loads of the stream turned into GX state.
#pragma once

#include <cstdint>

namespace easel::gx::command_processor {

/// One handler-table entry: the decoder, the dirty bits a write that takes effect sets, and whether
/// the write bypasses the unchanged-value test.
struct RegisterHandler {
  void (*handler)(uint32_t reg, uint32_t value);
  uint8_t dirty;
  uint8_t always;
};

/// One BP load; the register is the top byte of the value.
void write_bp(uint32_t value);
/// One CP load.
void write_cp(uint8_t reg, uint32_t value);
/// One XF load of `count` big-endian words starting at `address` (memory or registers).
void load_xf(uint16_t address, const uint8_t* words, uint32_t count);
/// Stores XF memory words; false when the address is not XF memory. Words are byte-swapped first when
/// `swap` is set. XF memory is one linear array: words past the memory ranges are dropped.
bool write_xf_memory(uint32_t address, const void* data, uint32_t count, bool swap);
/// BP 0x52: the texture copy with the copy state of the extension commands.
void copy_execute(uint32_t value);

} // namespace easel::gx::command_processor
