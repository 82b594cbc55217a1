// Reads a whole disc file through the disc layer's own DVD API, beneath the host
// file providers, so host code always sees the file as the disc has it.
#include <cstdint>

#include "easel/dvd/dvd.h"
#include "recomp/archives/rarc.h"

namespace recomp::rarc {

std::vector<uint8_t> readDiscFile(const char* path) {
    DVDFileInfo info{};
    if (!DVDOpen(path, &info)) return {};
    const uint32_t length = info.length;
    const uint32_t rounded = (length + 31u) & ~31u;  // 32-bit, as the console's reads are sized
    // The table's length is a claim: it is held to the budget, and its last byte must lie inside the
    // image, before anything of that size is allocated.
    uint8_t last = 0;
    if (length > kMaxDiscFile ||
        (length > 0 && DVDReadPrio(&info, &last, 1, static_cast<int32_t>(length - 1), 2) < 0)) {
        DVDClose(&info);
        return {};
    }
    std::vector<uint8_t> buffer(rounded, 0);
    const int32_t got = DVDReadPrio(&info, buffer.data(), static_cast<int32_t>(rounded), 0, 2);
    DVDClose(&info);
    if (got <= 0) return {};
    // A short read still yields `length` bytes, zero beyond what arrived.
    buffer.resize(length);
    return buffer;
}

}  // namespace recomp::rarc
