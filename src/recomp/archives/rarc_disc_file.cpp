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
    if (rounded > INT32_MAX) {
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
