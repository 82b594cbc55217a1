// SHA-1 of a byte buffer (checks of WIA/RVZ headers and purge blocks).
#pragma once

#include <cstddef>
#include <cstdint>

namespace nod {

void sha1(const void* data, size_t length, uint8_t digest[20]);

} // namespace nod
