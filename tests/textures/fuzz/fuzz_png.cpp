// libFuzzer target: PNG decoding over arbitrary bytes, and encoding what decodes.
#include "easel/log.h"
#include "easel/textures/png.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  easel::set_log_level(EASEL_LOG_FATAL); // every refused input logs a line
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto image = easel::gfx::png::decode_png({data, size});
  if (image && image->width * image->height <= 256 * 256) {
    std::vector<uint8_t> out;
    (void)easel::gfx::png::encode_png(image->width, image->height, {image->data.data(), image->data.size()}, out);
  }
  return 0;
}
