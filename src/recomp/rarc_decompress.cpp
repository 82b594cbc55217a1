// Picks the decoder for a disc file by its magic.
#include <cstring>

#include "recomp/rarc.h"

namespace recomp::rarc {

std::vector<uint8_t> decompress(std::span<const uint8_t> in) {
    if (in.size() >= 16 && std::memcmp(in.data(), "Yaz0", 4) == 0) return decodeYaz0(in);
    if (in.size() >= 16 && std::memcmp(in.data(), "Yay0", 4) == 0) return decodeYay0(in);
    return {in.begin(), in.end()};
}

}  // namespace recomp::rarc
