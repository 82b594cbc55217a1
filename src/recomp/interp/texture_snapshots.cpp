// Texture snapshots: the load commands of a captured frame are pointed at copies of the texture and
// palette bytes; copies are found again by load key while their guest bytes are unchanged, shared by
// content, and kept while used at least once every 120 captured frames.
#include "recomp/interp/texture_snapshots.h"

#include "recomp/interp/be_fields.h"
#include "recomp/interp/capture.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/interp/markers.h"
#include "recomp/log.h"

#include "easel/gx/api/gx_api.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstring>

namespace recomp::interp {

namespace {

// 24 MiB. Offsets from mem1OffsetOf are below it, so kMem1 - offset cannot wrap.
constexpr u32 kMem1 = 0x1800000;
constexpr u32 kMaxRanges = 128;

struct CopyRange {
    u32 start, end; // MEM1 offsets, end exclusive
    // Hash of the guest bytes when the range was noted, or when refreshCopyRanges last took it
    // again; a different hash at a load means something else wrote there.
    u64 hash;
    u32 stamp;
};

using Bytes = std::shared_ptr<SnapshotBytes>;

// Used by both maps, which share one buffer per content. A buffer is filled once, when it is made;
// changed guest bytes get a new buffer, because frame lists handed out earlier may still hold the
// old one.
struct CopyEntry {
    Bytes bytes;
    u32 stamp = 0;
    u32 checked = 0xFFFFFFFF; // the frame counter at which its guest bytes were last found unchanged
};

// noteTextureCopy adds ranges, each load either finds itself covered by them or takes a copy
// through byKey and then byContent, and collectTextureCopies ends the frame by handing out
// frameList and advancing frameCounter.
struct Textures {
    u32 identity[8] = {};
    std::vector<CopyRange> ranges;
    absl::flat_hash_map<u64, CopyEntry> byKey;
    absl::flat_hash_map<u64, CopyEntry> byContent;
    std::vector<std::shared_ptr<const SnapshotBytes>> frameList;
    u32 loads = 0, copyBacked = 0, fromCopies = 0;
    u64 newBytes = 0;
    // Compared with the stamps above: advancing it makes every range hash and key check of the
    // last frame due again.
    u32 frameCounter = 0;
};

// Allocated once and not deleted, so no destructor runs at program exit.
Textures& tex() {
    static Textures* t = new Textures;
    return *t;
}


u64 hashGuestRange(u32 offset, u32 n) { return XXH3_64bits(g_mem + offset, n); }

// The payload of the first extension command 0x50 0x00 sub within 256 bytes from offset, in the tape
// being written; null when none.
u8* findExtCommand(u32 offset, u8 sub) {
    const u32 end = tapeOffset();
    // The limit 0xFFFFFF00 keeps offset + 256 from wrapping; the 64-bit sums do the same for the
    // three command bytes.
    if (offset == kNone || end == kNone || offset >= 0xFFFFFF00u || end < u64{offset} + 3) return nullptr;
    u8* b = captureBuffer();
    for (u32 p = offset; p < offset + 256 && u64{p} + 3 <= end; p++)
        if (b[p] == 0x50 && b[p + 1] == 0x00 && b[p + 2] == sub) return b + p + 3;
    return nullptr;
}

// Every valid copy range overlapping [offset, offset + size), their union covering all of it.
bool isCopyBacked(u32 offset, u32 size) {
    // A load of [0x1000, 0x3000) is covered by the ranges [0x1000, 0x2000) and [0x2000, 0x3000)
    // together, but not when the second starts at 0x2020.
    Textures& t = tex();
    const u64 end = u64{offset} + size;
    std::vector<std::pair<u32, u32>> valid;
    for (size_t i = 0; i < t.ranges.size();) {
        CopyRange& r = t.ranges[i];
        if (!(r.start < end && offset < r.end)) {
            i++;
            continue;
        }
        // A range is hashed at most once per captured frame here. One whose bytes changed is
        // erased without advancing i, since the next range slides into its place.
        if (r.stamp != t.frameCounter) {
            r.stamp = t.frameCounter;
            if (hashGuestRange(r.start, r.end - r.start) != r.hash) {
                t.ranges.erase(t.ranges.begin() + static_cast<long>(i));
                continue;
            }
        }
        valid.push_back({r.start, r.end});
        i++;
    }
    std::sort(valid.begin(), valid.end());
    // With the ranges sorted by start, covered is the end of the unbroken stretch from offset; a
    // range starting beyond it leaves a gap, which no later one can fill.
    u64 covered = offset;
    for (const auto& [s, e] : valid) {
        if (s > covered) break;
        covered = std::max<u64>(covered, e);
    }
    return !valid.empty() && covered >= end;
}

// The copy of n guest bytes at offset for a load key; its host address.
const u8* snapshotTexture(u64 key, u32 offset, u32 size) {
    Textures& t = tex();
    const u32 n = std::min(size, kMem1 - offset);
    const u8* guest = g_mem + offset;
    CopyEntry* chosen = nullptr;
    auto k = t.byKey.find(key);
    if (k != t.byKey.end() && k->second.bytes->size() >= n) {
        // Reused only while the guest bytes are those it copied (checked once per captured frame).
        CopyEntry& e = k->second;
        if (e.checked == t.frameCounter || std::memcmp(e.bytes->data(), guest, n) == 0) {
            e.checked = t.frameCounter;
            chosen = &e;
        }
    }
    if (!chosen) {
        // The length is mixed in as well, so a lookup depends on both the bytes and their count.
        const u64 contentKey = XXH3_64bits(guest, n) ^ (u64{n} << 40);
        CopyEntry& c = t.byContent[contentKey];
        // The entry is new and empty when operator[] has just made it.
        if (!c.bytes || c.bytes->size() < n) {
            c.bytes = std::make_shared<SnapshotBytes>();
            appendBytes(*c.bytes, guest, n);
            t.newBytes += n;
        }
        c.stamp = t.frameCounter;
        // This insertion may rehash byKey but not byContent, so the reference c stays valid.
        CopyEntry& e = t.byKey[key];
        e.bytes = c.bytes;
        e.checked = t.frameCounter;
        chosen = &e;
    }
    // Reuse by key renews only the key's entry. The content entry may expire earlier, which ends
    // sharing with new keys but not the buffer's life.
    chosen->stamp = t.frameCounter;
    // Only a repeat of the copy just listed is skipped; one used again after another is listed
    // twice.
    if (t.frameList.empty() || t.frameList.back() != chosen->bytes) t.frameList.push_back(chosen->bytes);
    return chosen->bytes->data();
}

} // namespace

u32 mem1OffsetOf(u64 host) {
    const u64 base = reinterpret_cast<u64>(g_mem);
    if (!g_mem || host < base || host >= base + kMem1) return kNone;
    return static_cast<u32>(host - base);
}

u32 textureByteSize(u32 width, u32 height, u32 format, bool mipmap) {
    const u32 largest = std::max(width, height);
    u32 levels = 1;
    if (mipmap && largest >= 2) {
        // One level per halving down to 1: 64x32 goes 64, 32, 16, 8, 4, 2, 1, which makes 7
        // levels.
        for (u32 v = largest; v > 1; v >>= 1) levels++;
    }
    return GXGetTexBufferSize(static_cast<u16>(width), static_cast<u16>(height), format, mipmap, static_cast<u8>(levels));
}

u32 textureIdentity(u32 map) { return tex().identity[map & 7]; }

void noteTextureLoad(u32 offset) {
    if (!isCapturing()) return;
    u8* p = findExtCommand(offset, 0x30);
    if (!p) return;
    Textures& t = tex();
    const u32 map = p[0];
    const u32 width = load_be32(p + 9), height = load_be32(p + 13), format = load_be32(p + 17);
    const bool mipmap = p[25] != 0;
    const u32 serial = load_be32(p + 26), word2 = load_be32(p + 30);
    const u32 mem = mem1OffsetOf(load_be64(p + 1));
    // Set before the checks below, so a load that gets no copy still changes the identity of its
    // map.
    t.identity[map & 7] = mem ^ format ^ (width << 20) ^ (height << 8);
    if (width == 0 || height == 0 || width > 1024 || height > 1024 || mem == kNone || serial == 0) return;
    const u32 size = textureByteSize(width, height, format, mipmap);
    t.loads++;
    // A size of 0 counts as backed, which leaves the command without a copy.
    const bool backed = size == 0 || isCopyBacked(mem, size);
    logDraw("texture %08X %ux%u fmt %u size %X%s", mem | 0x80000000u, width, height, format, size,
            size != 0 && backed ? " copy-backed" : "");
    if (backed) {
        t.copyBacked++;
        return;
    }
    t.fromCopies++;
    // The copy's address goes into a field of its own at payload byte 34; the address at byte 1
    // stays as recorded. noteTlutLoad instead overwrites the address at byte 1.
    if (const u8* copy = snapshotTexture((u64{serial} << 32) | word2, mem, size)) storeBe64(p + 34, reinterpret_cast<u64>(copy));
}

void noteTlutLoad(u32 offset) {
    if (!isCapturing()) return;
    u8* p = findExtCommand(offset, 0x31);
    if (!p) return;
    const u32 mem = mem1OffsetOf(load_be64(p + 1));
    const u32 count = (u32{p[13]} << 8) | p[14];
    const u32 serial = load_be32(p + 15), word2 = load_be32(p + 19);
    if (mem == kNone || serial == 0 || count == 0) return;
    const u32 bytes = count * 2;
    if (isCopyBacked(mem, bytes)) return;
    // Bit 31 separates palette keys from texture keys that have the same serial and a word2
    // without that bit.
    if (const u8* copy = snapshotTexture((u64{serial} << 32) | word2 | 0x80000000u, mem, bytes))
        storeBe64(p + 1, reinterpret_cast<u64>(copy));
}

void noteTextureCopy(u32 destination, u32 bytes) {
    if (!isCapturing()) return;
    // Drops the address bits above the low 25: 0x80400000 becomes offset 0x400000.
    const u32 start = destination & 0x1FFFFFF;
    if (bytes == 0 || start >= kMem1) return;
    Textures& t = tex();
    const u32 n = std::min(bytes, kMem1 - start);
    // Ranges wholly inside the new one are replaced by it; those that overlap in part stay and are
    // judged by their own hash.
    std::erase_if(t.ranges, [&](const CopyRange& r) { return r.start >= start && r.end <= start + n; });
    if (t.ranges.size() >= kMaxRanges) t.ranges.erase(t.ranges.begin());
    // Hashed before the host command runs; if the copy then writes guest memory, refreshCopyRanges
    // takes the hash again. The stamp spares the range a check for the rest of this frame.
    t.ranges.push_back({start, start + n, hashGuestRange(start, n), t.frameCounter});
}

void refreshCopyRanges(const void* host, u32 bytes) {
    const u32 offset = mem1OffsetOf(reinterpret_cast<u64>(host));
    if (offset == kNone) return;
    for (CopyRange& r : tex().ranges)
        if (offset < r.end && r.start < u64{offset} + bytes) r.hash = hashGuestRange(r.start, r.end - r.start);
}

void collectTextureCopies(std::vector<std::shared_ptr<const SnapshotBytes>>& out, u64& bytes) {
    Textures& t = tex();
    out = std::move(t.frameList);
    // A moved-from vector has no specified contents, so it is emptied explicitly.
    t.frameList.clear();
    bytes = t.newBytes;
    if (captureSwitches().trace)
        log("[interp] textures: %u loads, %u copy-backed, %u from copies (%llu bytes newly copied), %zu copy ranges",
            t.loads, t.copyBacked, t.fromCopies, static_cast<unsigned long long>(t.newBytes), t.ranges.size());
    t.loads = t.copyBacked = t.fromCopies = 0;
    t.newBytes = 0;
    t.frameCounter++;
    // Swept every 32 frames, so an entry goes after 121 to 152 idle frames. Erasing drops only the
    // map's share; lists handed out keep their bytes alive.
    if (t.frameCounter % 32 == 0) {
        const u32 now = t.frameCounter;
        absl::erase_if(t.byKey, [now](const auto& kv) { return now - kv.second.stamp > 120; });
        absl::erase_if(t.byContent, [now](const auto& kv) { return now - kv.second.stamp > 120; });
    }
}

namespace testing {
void resetTextureSnapshots() {
    Textures& t = tex();
    // Rebuilt at the same address, since tex() keeps its pointer.
    t.~Textures();
    new (&t) Textures;
}
u32 copyRangeCount() { return static_cast<u32>(tex().ranges.size()); }
u32 keyedCopyCount() { return static_cast<u32>(tex().byKey.size()); }
} // namespace testing

} // namespace recomp::interp
