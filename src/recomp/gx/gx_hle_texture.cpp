// Texture and TLUT object replacements: each guest object is bound to a host object in a table and
// stamped with a magic word and its slot index; a collection scans written guest memory for stamps
// and reuses the slots no stamp refers to any more.
#include "recomp/gx/gx_hle_texture.h"

#include "recomp/core/guest_memory.h"
#include "recomp/gx/gx_capture.h"
#include "recomp/log.h"

#include "easel/gx/api/gx_api.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_map>

namespace recomp {

namespace {

// Keeps host texture and palette objects in two slot tables and lets the replaced GX calls find
// them again through guest memory. The init calls bind a slot and stamp the guest object with it;
// the LOD and load calls follow that stamp back, so they need an object that was initialised
// first. When a table has no free slot after many allocations, a scan of the guest pages written
// so far decides which slots can be reused. Beside the tables lie the image address of each
// texture slot, the image bound to each map and a registry of texture copies for the diagnostics.
GxEnvSwitch gObjTableLog{"TK_OBJ_TABLE_LOG"};
GxEnvSwitch gIndLogSwitch{"TK_IND_LOG"};
GxEnvSwitch gHudTraceSwitch{"TK_HUD_TRACE"};

DirtyScanSource gScanSource = &forEachDirtyRange;

// The two magics differ, so a lookup in one table never accepts an object stamped by the other.
GuestObjectTable<GXTexObj> gTextures(0x41555458);
GuestObjectTable<GXTlutObj> gTluts(0x4155544C);

// Image address by texture slot, without the upper address bits: 0x80123456 is kept as 0x00123456.
// It grows in the init calls, so readers check its size before indexing.
std::vector<u32> gSlotImages;
u32 gBound[8] = {};
std::unordered_map<u32, u32> gDescriptions;
GXTexObj gFallback;
bool gFallbackReady = false;
u32 gUnknownObjects = 0;

struct CopyRecord {
    u32 dest, size, format, width, height, frame;
};
std::vector<CopyRecord> gCopyRegistry;

bool descriptionsActive() { return gIndLogSwitch.firstIsOne() || gHudTraceSwitch.isSet(); }

void copyOverlapDiag(const char* name, const Ctx& c, u32 image, u32 width, u32 height, u32 format) {
    if (!gxCopyLogSwitch()) return;
    const u32 size = GXGetTexBufferSize(static_cast<u16>(width), static_cast<u16>(height), format, 0, 0);
    const u32 img = image & 0x3FFFFFF;
    for (const CopyRecord& r : gCopyRegistry) {
        // Half-open ranges miss each other when one starts at or past the other's end: a copy at
        // 0x1000 of 0x200 bytes does not touch an image at 0x1200. The image is compared without
        // its upper address bits, so dest has to be recorded in the same form.
        if (r.dest >= img + size || img >= r.dest + size) continue;
        const bool same = img == r.dest && width == r.width && height == r.height && format == r.format;
        log("[copydiag] f%u %s obj=%08X img=%08X %ux%u fmt=%u size=%X lr=%08X  overlaps copy %08X %ux%u fmt=%u (f%u)%s",
            gxFrameCount(), name, c.r[3], image, width, height, format, size, c.lr, r.dest, r.width, r.height,
            r.format, r.frame, same ? " [same]" : " [DIFFERENT]");
    }
}

} // namespace

// ---- Table -------------------------------------------------------------------------------------

void scanStampedWords(const u8* base, u32 length, u32 magic, u32 slotCount, std::vector<u8>& marks) {
    const u32 stored = bswap32(magic); // the magic as its bytes lie in guest memory
    const u32 words = length / 4;
    // A stamp takes two words, so shorter input holds none. Leaving here also keeps words - 1 from
    // wrapping round when length is under four.
    if (words < 2) return;
    const u32* w = reinterpret_cast<const u32*>(base);
    u32 k = 0;
    // Blocks of 64 words: a quick any-match test first, the exact walk only for blocks that match.
    for (; k + 64 <= words - 1; k += 64) {
        u32 any = 0;
        for (u32 i = 0; i < 64; i++) any |= static_cast<u32>(w[k + i] == stored);
        if (!any) continue;
        for (u32 i = 0; i < 64; i++) {
            if (w[k + i] != stored) continue;
            const u32 index = bswap32(w[k + i + 1]);
            // Data that merely looks like a stamp can carry any index, hence the bound. A chance
            // match inside the bound only keeps a slot in use longer.
            if (index < slotCount) marks[index] = 1;
        }
    }
    // The last word cannot begin a stamp, as its index would lie outside the bytes. For 512 bytes,
    // words is 128: one block takes words 0 to 63, this loop takes 64 to 126, and word 127 is read
    // only as an index.
    for (; k < words - 1; k++) {
        if (w[k] != stored) continue;
        const u32 index = bswap32(w[k + 1]);
        if (index < slotCount) marks[index] = 1;
    }
}

void setDirtyScanSource(DirtyScanSource source) { gScanSource = source ? source : &forEachDirtyRange; }

// Mark and sweep with guest memory as the root set: stamps found in written pages mark their
// slots, and the free list is rebuilt from the unmarked ones. The host objects of freed slots stay
// as they are until bind hands the slot out again.
template <class T>
void GuestObjectTable<T>::collect() {
    const auto start = std::chrono::steady_clock::now();
    std::vector<u8> marks(slots.size(), 0);
    // Pages are remembered across collections: a page reported once is scanned every time after, so a
    // stamp stays reachable even when the write tracking answers only with pages written since its last
    // answer.
    if (scannedPages.size() != kHostMemSize / 4096) scannedPages.assign(kHostMemSize / 4096, 0);
    // The source takes a plain function pointer, so the lambda cannot capture and the page vector
    // travels through user.
    gScanSource(
        [](u32 offset, u32 length, void* user) {
            auto& pages = *static_cast<std::vector<u8>*>(user);
            const u64 end = std::min<u64>(u64(offset) + length, kHostMemSize);
            // Every page the range touches is marked, not just whole ones: offset 4000 with length
            // 200 ends at 4200 and marks pages 0 and 1.
            for (u64 p = offset / 4096; p * 4096 < end; p++) pages[p] = 1;
        },
        &scannedPages);
    u32 p = 0;
    const u32 pageCount = static_cast<u32>(scannedPages.size());
    while (p < pageCount) {
        if (!scannedPages[p]) {
            p++;
            continue;
        }
        // Neighbouring pages are scanned as one run, so a stamp with its magic in the last word of
        // one page and its index in the first word of the next is still found.
        u32 q = p;
        while (q < pageCount && scannedPages[q]) q++;
        scanStampedWords(g_mem + u64(p) * 4096, (q - p) * 4096, magic, static_cast<u32>(slots.size()), marks);
        p = q;
    }
    // Filled from the highest index down because bind takes from the back. With five slots and 0
    // and 3 marked, the list is 4, 2, 1 and slot 1 goes out first.
    freeList.clear();
    for (u32 i = static_cast<u32>(slots.size()); i-- > 0;)
        if (!marks[i]) freeList.push_back(i);
    live = static_cast<u32>(slots.size() - freeList.size());
    allocations = 0;
    collections++;
    slotCount = static_cast<u32>(slots.size());
    freeCount = static_cast<u32>(freeList.size());
    if (gObjTableLog.isSet()) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        log("[gx] object table %08X collection %u: %u entries, %u live, %u free (%.2f ms)", magic, collections,
            slotCount, live, freeCount, ms);
    }
}

template <class T>
T* GuestObjectTable<T>::bind(u32 guest, u32* slotOut) {
    const u32 w0 = rd32(guest), w1 = rd32(guest + 4);
    // The owner check separates an object from its copies. If an object with slot 5 is copied
    // elsewhere, initialising the copy finds another owner and takes a new slot, so the first
    // object's texture stays intact.
    if (w0 == magic && w1 < slots.size() && owners[w1] == guest) {
        if (slotOut) *slotOut = w1;
        return &slots[w1];
    }
    // A scan is costly, so it waits until nothing is free and at least 16384 allocations have
    // passed since the last one; until then the table simply grows.
    if (freeList.empty() && allocations > 0x3FFF) collect();
    allocations++;
    u32 index;
    if (freeList.empty()) {
        slots.emplace_back();
        owners.push_back(guest);
        index = static_cast<u32>(slots.size() - 1);
    } else {
        index = freeList.back();
        freeList.pop_back();
        // A reclaimed slot still holds its former object's state, so it is reset before the new
        // owner gets it.
        slots[index] = T{};
        owners[index] = guest;
    }
    wr32(guest, magic);
    wr32(guest + 4, index);
    slotCount = static_cast<u32>(slots.size());
    freeCount = static_cast<u32>(freeList.size());
    if (slotOut) *slotOut = index;
    return &slots[index];
}

// Unlike bind, this ignores the owner, so a guest object copied byte for byte resolves to the same
// host object as its source. It never allocates or writes guest memory.
template <class T>
T* GuestObjectTable<T>::lookUp(u32 guest, u32* slotOut) {
    if (rd32(guest) != magic) return nullptr;
    const u32 index = rd32(guest + 4);
    if (index >= slots.size()) return nullptr;
    if (slotOut) *slotOut = index;
    return &slots[index];
}

// The member templates are defined in this source file, so both table types have to be
// instantiated here for other files to link against them.
template struct GuestObjectTable<GXTexObj>;
template struct GuestObjectTable<GXTlutObj>;

GuestObjectTable<GXTexObj>& textureObjectTable() { return gTextures; }
GuestObjectTable<GXTlutObj>& tlutObjectTable() { return gTluts; }

u32 boundImage(u32 map) { return map < 8 ? gBound[map] : 0; }

// Reads the counts that bind and collect store after changing a table, not the containers
// themselves.
void gxObjectPoolStats(u32* tex, u32* texFree, u32* tlut, u32* tlutFree) {
    *tex = gTextures.slotCount;
    *texFree = gTextures.freeCount;
    *tlut = gTluts.slotCount;
    *tlutFree = gTluts.freeCount;
}

std::string describeTexture(u32 image) {
    char buf[48];
    auto it = gDescriptions.find(image & 0x3FFFFFF);
    if (it == gDescriptions.end()) {
        std::snprintf(buf, sizeof buf, "%08X", image);
    } else {
        const u32 v = it->second;
        std::snprintf(buf, sizeof buf, "%08X(%ux%u f%u)", image, v >> 20, (v >> 8) & 0xFFF, v & 0xFF);
    }
    return buf;
}

// The registry keeps one record per destination: a later copy to the same address replaces the
// earlier one, whatever its size or format.
void noteTextureCopyRecord(u32 dest, u32 size, u32 format, u32 width, u32 height, u32 frame) {
    bool matched = false;
    for (CopyRecord& r : gCopyRegistry) {
        if (r.dest != dest) continue;
        r = {dest, size, format, width, height, frame};
        matched = true;
    }
    if (!matched) gCopyRegistry.push_back({dest, size, format, width, height, frame});
}

// ---- Replacements ------------------------------------------------------------------------------

void gxInitTexObj(Ctx& c) {
    const u32 image = c.r[4];
    const u32 width = c.r[5] & 0xFFFF, height = c.r[6] & 0xFFFF, format = c.r[7];
    u32 slot = 0;
    GXTexObj* obj = gTextures.bind(c.r[3], &slot);
    // The costume option may draw an outfit texture with recoloured texels.
    const void* texels = recolourTexture(image, width, height, format);
    GXInitTexObj(obj, texels ? texels : gxHostPtr(image), static_cast<u16>(width), static_cast<u16>(height), format, c.r[8], c.r[9],
                 c.r[10] != 0);
    if (gSlotImages.size() <= slot) gSlotImages.resize(slot + 1, 0);
    // The guest's address is recorded even when recoloured texels are drawn, so boundImage still
    // names the game's own image.
    gSlotImages[slot] = image & 0x3FFFFFF;
    // Packs the size and format into one word for describeTexture: 640 x 480 with format 6 becomes
    // 0x2801E006.
    if (descriptionsActive())
        gDescriptions[image & 0x3FFFFFF] = width << 20 | (height & 0xFFF) << 8 | (format & 0xFF);
    copyOverlapDiag("INIT", c, image, width, height, format);
}

void gxInitTexObjCI(Ctx& c) {
    const u32 image = c.r[4];
    const u32 width = c.r[5] & 0xFFFF, height = c.r[6] & 0xFFFF, format = c.r[7];
    // The PowerPC calling convention passes eight integer arguments in r3 to r10; the TLUT name is
    // the ninth and lies on the caller's stack.
    const u32 tlutName = rd32(c.r[1] + 8);
    u32 slot = 0;
    GXTexObj* obj = gTextures.bind(c.r[3], &slot);
    GXInitTexObjCI(obj, gxHostPtr(image), static_cast<u16>(width), static_cast<u16>(height), format, c.r[8], c.r[9],
                   c.r[10] != 0, tlutName);
    if (gSlotImages.size() <= slot) gSlotImages.resize(slot + 1, 0);
    gSlotImages[slot] = image & 0x3FFFFFF;
    copyOverlapDiag("INITCI", c, image, width, height, format);
}

void gxInitTexObjLOD(Ctx& c) {
    gxAuditLog("GXInitTexObjLOD min=%u mag=%u lod=%.2f..%.2f bias=%.2f clamp=%u edge=%u aniso=%u", c.r[4], c.r[5],
               c.f[1], c.f[2], c.f[3], c.r[6], c.r[7], c.r[8]);
    if (GXTexObj* obj = gTextures.lookUp(c.r[3]))
        GXInitTexObjLOD(obj, c.r[4], c.r[5], static_cast<float>(c.f[1]), static_cast<float>(c.f[2]),
                        static_cast<float>(c.f[3]), c.r[6] != 0, c.r[7] != 0, c.r[8]);
}

void gxLoadTexObj(Ctx& c) {
    const u32 map = c.r[4];
    u32 slot = 0;
    interp::GxCapture& capture = interp::gxCapture();
    if (GXTexObj* obj = gTextures.lookUp(c.r[3], &slot)) {
        // The tape offset is taken before the load, so that the capture is told where the load's
        // own data begins.
        const u32 offset = capture.tapeOffset();
        GXLoadTexObj(obj, map);
        capture.noteTextureLoad(offset);
        if (map <= 7) gBound[map] = slot < gSlotImages.size() ? gSlotImages[slot] : 0;
        return;
    }
    // An object of 32 zero bytes was never initialised but may still be loaded. It gets a 1 x 1
    // fallback texture over the start of guest memory, built on first use, and the map then
    // reports image 0.
    bool zero = true;
    for (u32 i = 0; i < 32 && zero; i += 4) zero = rd32(c.r[3] + i) == 0;
    if (zero) {
        if (!gFallbackReady) {
            gFallbackReady = true;
            GXInitTexObj(&gFallback, g_mem, 1, 1, 0, 0, 0, 0);
            GXInitTexObjLOD(&gFallback, 0, 0, 0.0f, 0.0f, 0.0f, 0, 0, 0);
        }
        const u32 offset = capture.tapeOffset();
        GXLoadTexObj(&gFallback, map);
        capture.noteTextureLoad(offset);
        if (map <= 7) gBound[map] = 0;
        return;
    }
    if (gUnknownObjects++ < 16) log("[gx] GXLoadTexObj: unknown texture object %08X", c.r[3]);
}

void gxGetTexBufferSize(Ctx& c) {
    c.r[3] = GXGetTexBufferSize(static_cast<u16>(c.r[3]), static_cast<u16>(c.r[4]), c.r[5], c.r[6] != 0,
                                static_cast<u8>(c.r[7]));
}

void gxInitTexCacheRegion(Ctx&) {}

void gxInitTlutObj(Ctx& c) {
    GXTlutObj* obj = gTluts.bind(c.r[3]);
    GXInitTlutObj(obj, gxHostPtr(c.r[4]), c.r[5], static_cast<u16>(c.r[6]));
}

void gxLoadTlut(Ctx& c) {
    GXTlutObj* obj = gTluts.lookUp(c.r[3]);
    // A palette object without a valid stamp is ignored, and the previously loaded palette stays
    // in place.
    if (!obj) return;
    interp::GxCapture& capture = interp::gxCapture();
    const u32 offset = capture.tapeOffset();
    GXLoadTlut(obj, c.r[4]);
    // Palette bytes that came from an EFB copy are kept as the captured frame saw them.
    capture.noteTlutLoad(offset);
}

namespace testing {
// Stamps already in guest memory are not erased. While the new tables are empty, any old index is
// out of range and lookUp returns null.
void resetGuestObjectTables() {
    gTextures = GuestObjectTable<GXTexObj>(0x41555458);
    gTluts = GuestObjectTable<GXTlutObj>(0x4155544C);
    gSlotImages.clear();
    std::fill(std::begin(gBound), std::end(gBound), 0);
    gUnknownObjects = 0;
    gDescriptions.clear();
    gCopyRegistry.clear();
    gScanSource = &forEachDirtyRange;
}
} // namespace testing

} // namespace recomp
