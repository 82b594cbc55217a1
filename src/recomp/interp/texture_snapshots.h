// Texture snapshots: copies of the guest bytes behind every texture and palette load of a captured
// frame, pointed at by the tape's load commands and held by the tape, except for memory an EFB
// texture copy wrote and nothing changed since.
#pragma once

#include "recomp/interp/snapshot_heap.h"

#include <memory>
#include <vector>

namespace recomp::interp {

// GXLoadTexObj and GXLoadTlut: the tape offset read before the host command.
void noteTextureLoad(u32 offset);
void noteTlutLoad(u32 offset);
// GXCopyTex, before the host command: its guest destination and byte size.
void noteTextureCopy(u32 destination, u32 bytes);
// An EFB copy to RAM wrote guest memory (runs whether or not a frame is captured).
void refreshCopyRanges(const void* host, u32 bytes);
// The frame's copies, in order of use, and the bytes newly copied (once per captured frame).
void collectTextureCopies(std::vector<std::shared_ptr<const SnapshotBytes>>& out, u64& bytes);
// The identity word of the texture last loaded into map & 7.
u32 textureIdentity(u32 map);
// The MEM1 offset of a host pointer into guest memory's first 24 MiB, else 0xFFFFFFFF.
u32 mem1OffsetOf(u64 host);
// GXGetTexBufferSize with every mipmap level of a mipmapped texture.
u32 textureByteSize(u32 width, u32 height, u32 format, bool mipmap);

namespace testing {
void resetTextureSnapshots();
// Copy ranges held and the copies the key and content maps hold.
u32 copyRangeCount();
u32 keyedCopyCount();
} // namespace testing

} // namespace recomp::interp
