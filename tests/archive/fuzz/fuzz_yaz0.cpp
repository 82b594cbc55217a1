// Fuzzes both Yaz0 decoders on the same input and checks they agree where the checked one succeeds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "recomp/archives/rarc.h"
#include "setup/archive_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> in(data, data + size);
    if (in.size() >= 4) std::memcpy(in.data(), "Yaz0", 4);
    std::vector<uint8_t> quiet = recomp::rarc::decodeYaz0(in);
    try {
        std::vector<uint8_t> checked = setup::decodeYaz0(in);
        // A stream the checked decoder accepts is decoded identically by the runtime.
        if (checked != quiet) __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
