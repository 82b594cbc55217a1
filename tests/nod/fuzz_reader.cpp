// libFuzzer entry: any bytes as an image through open, table walk and reads.
#include "exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bounded reads keep each input fast even when a header claims gigabytes of zeros.
  nodtest::exercise(data, size, 1 << 20, 4 << 20);
  return 0;
}
