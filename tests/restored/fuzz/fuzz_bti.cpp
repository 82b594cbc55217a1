// Fuzzes the BTI decoder: any accepted file gives a whole image of its stated size.
#include "recomp/unused2/bti.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    recomp::BtiImage img;
    if (!recomp::decodeBti({data, size}, img)) return 0;
    if (img.width < 1 || img.width > 2048 || img.height < 1 || img.height > 2048) __builtin_trap();
    if (img.rgba.size() != size_t{img.width} * img.height * 4) __builtin_trap();
    return 0;
}
