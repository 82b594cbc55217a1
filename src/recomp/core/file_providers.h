// Host file providers: disc paths that host code serves itself (leftover room models, rebuilt
// restored-content files, converted maps, the hidden-mode overlay). The room provider is the room
// visits' own (room_swap.h); the subsystems that own the others install their functions, and until
// then those serve nothing.
#pragma once

#include "recomp/ctx.h"

#include <cstddef>

namespace recomp {

// One provider: open a disc path to a handle (or -1), whether a handle is its own, the size of a
// handle's file, and a read that copies what exists from the offset and zero-fills the rest of
// the length (bytes copied, or -1 for a negative length or offset, an offset past the end or a
// handle it does not own).
struct HostFileProvider {
    s32 (*open)(const char* path) = nullptr;
    bool (*owns)(s32 handle) = nullptr;
    u32 (*size)(s32 handle) = nullptr;
    s32 (*read)(s32 handle, void* dst, s32 length, s32 offset) = nullptr;
};

enum class ProviderKind { RebuiltFiles, ConvertedMaps, OverlayFiles };
void setHostFileProvider(ProviderKind kind, const HostFileProvider& provider);

// A provider's read over bytes in memory: copies from offset, zero-fills the rest of length.
s32 readServedBytes(const u8* data, size_t size, void* dst, s32 length, s32 offset);

// Hidden-mode overlay files: 0x40000000 plus an index.
s32 openOverlayFile(const char* path);
bool isOverlayFile(s32 handle);
u32 overlayFileSize(s32 handle);
s32 readOverlayFile(s32 handle, void* dst, s32 length, s32 offset);

namespace unused2 {
// Rebuilt restored-content files: 0x50000000, 0x50000001.
s32 serveRebuiltFile(const char* path);
bool isRebuiltFileHandle(s32 handle);
u32 rebuiltFileSize(s32 handle);
s32 readRebuiltFile(s32 handle, void* dst, s32 length, s32 offset);
// Converted maps: 0x4C000000, 0x4C000001.
s32 openConvertedMap(const char* path);
bool isConvertedMapHandle(s32 handle);
u32 convertedMapSize(s32 handle);
s32 readConvertedMap(s32 handle, void* dst, s32 length, s32 offset);
} // namespace unused2

} // namespace recomp
