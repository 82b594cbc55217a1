// The host file providers' entry points over the installed provider functions.
#include "recomp/core/file_providers.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace recomp {

namespace {

// Routes open, ownership, size and read requests to the functions installed for each kind of
// provider. A request picks the kind's slot, loads one pointer and calls it; with nothing
// installed, opens and reads give -1, sizes 0 and ownership false. The public calls check the
// handle first, so a foreign handle does not reach a provider's size or read function.
struct Slot {
    std::atomic<s32 (*)(const char*)> open{nullptr};
    std::atomic<bool (*)(s32)> owns{nullptr};
    std::atomic<u32 (*)(s32)> size{nullptr};
    std::atomic<s32 (*)(s32, void*, s32, s32)> read{nullptr};
};
// Indexed by ProviderKind's value, so a new kind needs a larger array.
Slot gSlots[3];

Slot& slot(ProviderKind k) { return gSlots[static_cast<int>(k)]; }

s32 openWith(ProviderKind k, const char* path) {
    auto fn = slot(k).open.load();
    return fn && path ? fn(path) : -1;
}
bool ownsWith(ProviderKind k, s32 h) {
    auto fn = slot(k).owns.load();
    return fn && fn(h);
}
u32 sizeWith(ProviderKind k, s32 h) {
    auto fn = slot(k).size.load();
    return fn ? fn(h) : 0;
}
s32 readWith(ProviderKind k, s32 h, void* dst, s32 length, s32 offset) {
    auto fn = slot(k).read.load();
    return fn ? fn(h, dst, length, offset) : -1;
}

bool inRange(s32 h, u32 first, u32 count) {
    // The unsigned subtraction tests both ends at once: with first 0x50000000, handle 0x4FFFFFFF
    // wraps to 0xFFFFFFFF and fails, as does -1.
    return static_cast<u32>(h) - first < count;
}

} // namespace

void setHostFileProvider(ProviderKind kind, const HostFileProvider& p) {
    Slot& s = slot(kind);
    s.open.store(p.open);
    s.owns.store(p.owns);
    s.size.store(p.size);
    s.read.store(p.read);
}

s32 readServedBytes(const u8* data, size_t size, void* dst, s32 length, s32 offset) {
    // An offset equal to size passes: it copies nothing, zero-fills the whole length and returns
    // 0.
    if (length < 0 || offset < 0 || static_cast<size_t>(offset) > size) return -1;
    // With 100 bytes of data, offset 90 and length 32, 10 bytes are copied, 22 are zeroed and 10
    // is returned.
    size_t n = std::min(static_cast<size_t>(length), size - static_cast<size_t>(offset));
    auto* out = static_cast<u8*>(dst);
    std::memcpy(out, data + offset, n);
    std::memset(out + n, 0, static_cast<size_t>(length) - n);
    return static_cast<s32>(n);
}

s32 openOverlayFile(const char* path) { return openWith(ProviderKind::OverlayFiles, path); }
// The lower bound turns away negative and small handles without a call. Handles of the higher
// ranges pass it too, so the provider's owns function has the last word.
bool isOverlayFile(s32 h) { return h >= 0x40000000 && ownsWith(ProviderKind::OverlayFiles, h); }
u32 overlayFileSize(s32 h) { return isOverlayFile(h) ? sizeWith(ProviderKind::OverlayFiles, h) : 0; }
s32 readOverlayFile(s32 h, void* dst, s32 length, s32 offset) {
    return isOverlayFile(h) ? readWith(ProviderKind::OverlayFiles, h, dst, length, offset) : -1;
}

namespace unused2 {
s32 serveRebuiltFile(const char* path) { return openWith(ProviderKind::RebuiltFiles, path); }
bool isRebuiltFileHandle(s32 h) { return inRange(h, 0x50000000, 2); }
u32 rebuiltFileSize(s32 h) { return isRebuiltFileHandle(h) ? sizeWith(ProviderKind::RebuiltFiles, h) : 0; }
s32 readRebuiltFile(s32 h, void* dst, s32 length, s32 offset) {
    return isRebuiltFileHandle(h) ? readWith(ProviderKind::RebuiltFiles, h, dst, length, offset) : -1;
}
s32 openConvertedMap(const char* path) { return openWith(ProviderKind::ConvertedMaps, path); }
bool isConvertedMapHandle(s32 h) { return inRange(h, 0x4C000000, 2); }
u32 convertedMapSize(s32 h) { return isConvertedMapHandle(h) ? sizeWith(ProviderKind::ConvertedMaps, h) : 0; }
s32 readConvertedMap(s32 h, void* dst, s32 length, s32 offset) {
    return isConvertedMapHandle(h) ? readWith(ProviderKind::ConvertedMaps, h, dst, length, offset) : -1;
}
} // namespace unused2

} // namespace recomp
