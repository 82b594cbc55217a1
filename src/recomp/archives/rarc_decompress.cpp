// Picks the decoder for a disc file by its magic.
#include <cstring>

#include "recomp/archives/rarc.h"

namespace recomp::rarc {

// Both decoders need a 16-byte header, so shorter data is copied through even when it starts with
// a magic, where calling a decoder directly would give empty output. The one-argument overloads
// below forward default rules.
std::vector<uint8_t> decompress(std::span<const uint8_t> in, const DecodeRules& rules) {
    if (in.size() >= 16 && std::memcmp(in.data(), "Yaz0", 4) == 0) return decodeYaz0(in, rules);
    if (in.size() >= 16 && std::memcmp(in.data(), "Yay0", 4) == 0) return decodeYay0(in, rules);
    return {in.begin(), in.end()};
}

std::vector<uint8_t> decompress(std::span<const uint8_t> in) { return decompress(in, DecodeRules{}); }
std::vector<uint8_t> decodeYaz0(std::span<const uint8_t> in) { return decodeYaz0(in, DecodeRules{}); }
std::vector<uint8_t> decodeYay0(std::span<const uint8_t> in) { return decodeYay0(in, DecodeRules{}); }

}  // namespace recomp::rarc
