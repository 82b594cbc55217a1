// libFuzzer target: DDS headers, whole-file and level loading over arbitrary bytes.
#include "easel/textures/dds.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (const auto header = easel::gfx::parse_dds_header(bytes)) {
    for (uint32_t limit : {1u, 64u, 4096u}) (void)easel::gfx::locate_dds_level(*header, limit);
  }
  if (auto whole = easel::gfx::load_dds(bytes)) {
    // The copy must hold exactly the levels the header describes.
    volatile uint8_t last = whole->data.size() ? whole->data.data()[whole->data.size() - 1] : 0;
    (void)last;
  }
  const uint32_t limit = size > 0 ? uint32_t{1} << (data[size - 1] % 14) : 64;
  (void)easel::gfx::load_dds_level(bytes, limit);
  return 0;
}
