// The guest object tables of the texture and TLUT replacements.
#pragma once

#include "recomp/gx/gx_hle.h"

#include "easel/gx/api/gx_api.h"

#include <deque>
#include <vector>

namespace recomp {

// Host objects bound to stamped guest objects (word 0 the magic, word 1 the slot index).
template <class T>
struct GuestObjectTable {
    explicit GuestObjectTable(u32 m) : magic(m) {}
    u32 magic;
    std::deque<T> slots; // elements never move
    std::vector<u32> owners;
    std::vector<u32> freeList; // taken from the back
    u32 allocations = 0;       // since the last collection
    u32 collections = 0;
    u32 live = 0;
    u32 slotCount = 0;
    u32 freeCount = 0;
    std::vector<u8> scannedPages; // pages of the window reported written by any collection so far

    // The host object for an initialiser, creating or reclaiming a slot when needed.
    T* bind(u32 guest, u32* slot = nullptr);
    // The host object of a stamped guest object, or null.
    T* lookUp(u32 guest, u32* slot = nullptr);
    // Frees every slot no stamp in written guest memory refers to.
    void collect();
};

// Where a collection learns which guest pages were written: forEachDirtyRange unless a test replaces it.
using DirtyScanSource = void (*)(void (*fn)(u32 offset, u32 length, void* user), void* user);
void setDirtyScanSource(DirtyScanSource source);
// Marks every slot index that a stamp (magic, index) in the bytes refers to.
void scanStampedWords(const u8* base, u32 length, u32 magic, u32 slotCount, std::vector<u8>& marks);

GuestObjectTable<::GXTexObj>& textureObjectTable();
GuestObjectTable<::GXTlutObj>& tlutObjectTable();
void noteTextureCopyRecord(u32 dest, u32 size, u32 format, u32 width, u32 height, u32 frame);
bool gxCopyLogSwitch();

namespace testing {
void resetGuestObjectTables();
} // namespace testing

} // namespace recomp
