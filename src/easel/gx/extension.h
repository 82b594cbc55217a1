// Execution of the Easel extension commands: state changes, forwarded requests and the state save slots.
#pragma once

#include "easel/gx/reader.h"

#include <cstdint>

namespace easel::gx {

/// Why an extension command whose size rule passed must still be refused (a host pointer outside the
/// registered ranges), or null when it may run. `payload` holds `size` bytes.
const char* check_extension(uint16_t subcommand, const uint8_t* payload, uint64_t size);

/// Runs one extension command; the reader stands just after the opcode byte and is left after the
/// command (after the two subcommand bytes for an unknown subcommand).
void execute_extension(Reader& reader);

/// Removes the entries of a guest address from the copy-map save slots.
void forget_cached_address(uint64_t address);

/// The draw tag of extension 0x0068 (0xFFFFFFFF until set).
uint32_t draw_tag();

/// Empties the save slots and resets the draw tag (start-up state, for tests).
void reset_extension_state();

} // namespace easel::gx
