// Live vertex-array snapshots and the vertex race check: per-frame arenas of array copies, the
// patching of unpublished array commands, the display-list range cache, and the queue of ranges
// read live by draws the FIFO processor has not reached yet.
//
// [SECTION] State and switches
// [SECTION] Arenas
// [SECTION] Copies and array commands
// [SECTION] Batches
// [SECTION] Display lists
// [SECTION] Race check
// [SECTION] Frame end
#include "recomp/interp/live_snapshots.h"

#include "recomp/interp/be_fields.h"
#include "recomp/interp/capture.h"
#include "recomp/interp/snapshot_heap.h"
#include "recomp/interp/vertex_scan.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/log.h"

#include "port/settings/settings.h"

#include "easel/gx/api/gx_api.h"
#include "easel/gx/fifo.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace recomp::interp {

namespace fifo = easel::gx::fifo;

namespace {

// [SECTION] State and switches

constexpr u32 kChunkBytes = 0x100000;
// The chunk path of arenaAlloc does no size check of its own, so this threshold must not exceed
// kChunkBytes or a block could run past its chunk.
constexpr u32 kBigBlock = testing::kBigBlockThreshold;

// A bump allocator over fixed-size chunks. Chunks survive a reset and are reused; blocks in big
// are released on reset.
struct Arena {
    std::vector<u8*> chunks;
    u32 chunk = 0;
    u32 used = 0;
    bool started = false; // a chunk of the list is current
    std::vector<std::pair<u8*, u32>> big;
    u64 releasePosition = 0; // the stream position after the last command that may point into it
};

// bytes is the amount copied, which is what array commands announce; the block behind it is
// rounded up and may be larger.
struct Copy {
    u8* block;
    u32 bytes;
};

// The array ranges one display list reads under one vertex layout. formatMask is kept because the
// hash covers only the formats it names, so a lookup needs it to recompute the same hash.
struct Variant {
    u64 hash = 0;
    u32 formatMask = 0;
    bool unparsed = false;
    ArrayRange ranges[16];
};

// A list can be drawn under several layouts, so up to four parse results are kept; after that,
// replacements picks the slot to overwrite.
struct ListEntry {
    Variant variants[4];
    u32 used = 0;
    u32 replacements = 0;
};

// Half-open byte range, as offsets from the start of main memory with the address's upper bits
// removed.
struct LiveRange {
    u32 lo, hi;
};

// position is the stream position at queueing time; the range is dropped once the processor has
// reached it.
struct QueuedRange {
    u32 lo, hi;
    u64 position;
};

struct Live {
    // -1 means unset, 0 off and 1 on.
    int snapSwitch = -1, raceSwitch = -1, logSwitch = -1;
    bool snapshotsOn = true;
    // Non-null while the array's latest command points at a copy; null means it reads live memory.
    u8* livePointer[16] = {};
    u32 liveBytes[16] = {};
    // Buffer offset of the array command written for the current batch, or -1. It has no default
    // value, so both live() and the reset in testing fill it.
    s32 commandPosition[12];
    bool collecting = false;
    u32 format = 0, count = 0, vertexSize = 0;
    std::vector<u8> bytes;
    std::vector<Arena> arenas = std::vector<Arena>(3);
    u32 currentArena = 0;
    // Keyed by the array's full base address, so arrays sharing a base share one copy.
    absl::flat_hash_map<u32, Copy> frameCopies;
    absl::flat_hash_map<u64, ListEntry> lists;
    std::vector<LiveRange> pending;
    std::deque<QueuedRange> queue;
    // Bounds around the queued ranges for a quick reject. They only widen until the queue runs
    // empty; the start values make the bounds empty.
    u32 lower = 0xFFFFFFFF, upper = 0;
    // Statistics of the period.
    u32 frames = 0, draws = 0, cacheHits = 0, readLive = 0, loads = 0, raceHits = 0;
    u64 bytesCopied = 0, nanos = 0, raceTotal = 0;
    u64 frameBytes = 0; // copied since the last frame end
    u32 frameNumber = 0;
    u32 cacheHitsTotal = 0;
};

// Created on first use and never freed. The environment is read only then, and an unset snapshot
// switch falls back to the setting.
Live& live() {
    static Live* l = [] {
        auto* s = new Live;
        s->snapSwitch = envTristate("TK_VTX_SNAP");
        s->raceSwitch = envTristate("TK_VTX_RACE");
        s->logSwitch = envTristate("TK_VTX_SNAP_LOG");
        s->snapshotsOn = s->snapSwitch == -1 ? port::settings().rendering.vertex_snapshot.load() : s->snapSwitch != 0;
        std::fill(std::begin(s->commandPosition), std::end(s->commandPosition), -1);
        return s;
    }();
    return *l;
}

// Snapshot work stops during a capture or a FIFO recording, so neither sees pointers to copies.
bool noRecorder() { return !isCapturing() && !fifo::is_recording(); }
bool snapshotsWanted() { return live().snapshotsOn && noRecorder(); }

u64 nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// [SECTION] Arenas

u8* zeroedBlock(u32 bytes) {
    auto* p = static_cast<u8*>(snapshotAllocate(bytes));
    std::memset(p, 0, bytes);
    return p;
}

// Rounds to 32 bytes, so 33 becomes 64, then takes the space from the current chunk. Nothing is
// freed singly; a block lives until its arena is reset.
u8* arenaAlloc(u32 bytes) {
    Live& l = live();
    Arena& a = l.arenas[l.currentArena];
    bytes = (bytes + 31) & ~31u;
    if (bytes > kBigBlock) {
        u8* p = zeroedBlock(bytes);
        a.big.push_back({p, bytes});
        return p;
    }
    // A request that does not fit moves to the next chunk and leaves the tail unused: at used
    // 0xFFF00, 0x200 more bytes would pass 0x100000. chunk advances only once started, so the
    // first request after a reset lands in chunk 0.
    if (!a.started || a.used + bytes > kChunkBytes) {
        if (a.started) a.chunk++;
        a.started = true;
        if (a.chunk >= a.chunks.size()) a.chunks.push_back(zeroedBlock(kChunkBytes));
        a.used = 0;
    }
    u8* p = a.chunks[a.chunk] + a.used;
    a.used += bytes;
    return p;
}

// Call only once the processor has passed releasePosition, since the blocks are handed out again
// or released here.
void resetArena(Arena& a) {
    for (const auto& [p, n] : a.big) snapshotRelease(p, n);
    a.big.clear();
    a.chunk = 0;
    a.used = 0;
    a.started = false;
}

// The arena of the next frame: the next one in turn whose copies the FIFO processor has passed; a
// new one while the processor is behind them all, so no copy it may still read is reused.
void advanceArena() {
    Live& l = live();
    // Commands written so far end at or before this position, so passing it proves that none of
    // them still needs this arena.
    l.arenas[l.currentArena].releasePosition = fifo::stream_position();
    const u64 processed = fifo::processed_position();
    const u32 n = static_cast<u32>(l.arenas.size());
    // Starting at 1 leaves out the current arena. With three arenas and current 1, the order is 2,
    // then 0; an unused arena has position 0 and qualifies at once.
    for (u32 k = 1; k < n; k++) {
        const u32 i = (l.currentArena + k) % n;
        if (l.arenas[i].releasePosition <= processed) {
            l.currentArena = i;
            resetArena(l.arenas[i]);
            return;
        }
    }
    // Growing the vector can move the arenas, so references taken earlier are invalid; the current
    // one is therefore kept as an index.
    l.arenas.emplace_back();
    l.currentArena = static_cast<u32>(l.arenas.size() - 1);
}

// [SECTION] Copies and array commands

u32 arrayRangeBytes(u32 index, u32 max, u32 elementBytes) {
    // The highest element starts at max times stride. With max 9, stride 12 and 12-byte elements
    // that is 12 + 108 = 120 bytes.
    return elementBytes + max * arrayEntry(index).stride;
}

// A copy of the first `bytes` of array index's data for this frame; null when it is not copied.
const Copy* snapshotArray(u32 index, u32 bytes) {
    Live& l = live();
    const ArrayEntry& e = arrayEntry(index);
    if (!e.set || !isMem1Address(e.base) || (e.base & 0x1FFFFFF) >= 0x1800000) return nullptr;
    const u32 offset = e.base & 0x1FFFFFF;
    // Keeps the copy inside the 24 MiB of main memory: at offset 0x17FFF00 at most 0x100 bytes
    // remain.
    bytes = std::min(bytes, 0x1800000 - offset);
    auto it = l.frameCopies.find(e.base);
    // A copy at least as long serves shorter requests too. Its contents date from the first use,
    // so later stores do not show until the cache is cleared.
    if (it != l.frameCopies.end() && it->second.bytes >= bytes) return &it->second;
    // Blocks grow in powers of two from 256, so 300 bytes take 512. A longer request gets a new
    // block; the old one stays in the arena because earlier commands may point at it.
    u32 block = 256;
    while (block < bytes) block <<= 1;
    u8* p = arenaAlloc(block);
    std::memcpy(p, g_mem + offset, bytes);
    l.bytesCopied += bytes;
    l.frameBytes += bytes;
    // The result points into the hash map, and a later insertion may move it, so callers must
    // finish with it before the next snapshot.
    Copy& c = l.frameCopies[e.base];
    c = {p, bytes};
    return &c;
}

void writeArrayCommand(u32 index, const void* data, u32 bytes) {
    // Array index 0 is attribute 9. Callers pass a size of 0 for live memory and the copied size
    // for a snapshot.
    GXSetArray(index + 9, data, bytes, static_cast<u8>(arrayEntry(index).stride), 0);
}

void pointArrayAt(u32 index, const Copy& copy) {
    Live& l = live();
    // Skips the command when the array already points at this copy, as when several lists in a
    // frame share their arrays.
    if (l.livePointer[index] == copy.block && l.liveBytes[index] == copy.bytes) return;
    writeArrayCommand(index, copy.block, copy.bytes);
    l.livePointer[index] = copy.block;
    l.liveBytes[index] = copy.bytes;
    l.loads++;
}

// Only arrays now pointing at a copy get a command, which puts the game's own base back before the
// copy's arena can be reused.
void restoreLiveArrays() {
    Live& l = live();
    for (u32 i = 0; i < 16; i++) {
        if (!l.livePointer[i]) continue;
        writeArrayCommand(i, gxHostPtr(arrayEntry(i).base), 0);
        l.livePointer[i] = nullptr;
        l.liveBytes[i] = 0;
    }
}

void noteLiveRange(u32 index, const ArrayRange& r) {
    const ArrayEntry& e = arrayEntry(index);
    if (!e.set || !isMem1Address(e.base)) return;
    const u32 base = e.base & 0x1FFFFFF;
    // With base 0x1000, min 2, max 5, stride 12 and 12-byte elements the range is 0x1018 to
    // 0x1048. It waits in pending until noteArrayUse gives it a stream position.
    live().pending.push_back({base + r.min * e.stride, base + r.elementBytes + r.max * e.stride});
}

// Points the unpublished array command near offset at the copy, with the copy's size so the
// processor bounds its reads; false (nothing changed) when it is not found or already published.
bool patchFifoArrayPointer(u32 offset, u64 liveAddress, const Copy& copy) {
    const u32 size = fifo::buffer_size();
    // Rejects offsets so high that they could wrap, including a -1 cast to unsigned, before the
    // buffer is read.
    if (offset >= 0xFFFFFFF0u || u64{offset} + 8 > size) return false;
    const u8* b = fifo::buffer();
    // offset marks the start of the command and the pointer lies some bytes in, so 16 starting
    // points are tried. Twelve bytes must fit: the 8-byte pointer and the 4-byte size.
    for (u64 p = offset; p <= u64{offset} + 15 && p + 12 <= size; p++) {
        if (load_be64(b + p) != liveAddress) continue;
        // The buffer ends at the stream position: at position 5000 with 200 bytes buffered, offset
        // 40 is position 4840. Below the published position the processor may already be reading
        // the command.
        const u64 at = fifo::stream_position() - size + p;
        if (at < fifo::published_position()) return false;
        const u64 address = reinterpret_cast<u64>(copy.block);
        const u32 o = static_cast<u32>(p);
        return fifo::patch_u32(o, static_cast<u32>(address >> 32)) && fifo::patch_u32(o + 4, static_cast<u32>(address)) &&
               fifo::patch_u32(o + 8, copy.bytes);
    }
    return false;
}

// A 64-bit hash of a whole list and the vertex layout it is read with.
u64 hashDisplayList(const u8* bytes, u32 size, u32 mask) {
    // Room for 21 descriptors plus 21 attribute sizes for each of the 8 formats.
    u8 layout[21 + 8 * 21];
    u32 n = 0;
    for (u32 a = 0; a <= 20; a++) layout[n++] = gxVtxDescOf(a);
    for (u32 f = 0; f < 8; f++) {
        // Formats the list does not use stay out of the hash, so changing them does not cost a new
        // parse.
        if (!(mask & (1u << f))) continue;
        for (u32 a = 0; a <= 20; a++) layout[n++] = static_cast<u8>(gxAttrSize(f, a) + 1);
    }
    return XXH3_64bits_withSeed(bytes, size, XXH3_64bits(layout, n) ^ size);
}

} // namespace

// Unset or empty gives -1. Only the first character counts, so "0" and "01" give 0 and other text
// gives 1.
int envTristate(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !v[0]) return -1;
    return v[0] == '0' ? 0 : 1;
}

bool raceCheckOn() { return live().raceSwitch == 1; }

void forgetLivePointer(u32 index) {
    Live& l = live();
    l.livePointer[index & 15] = nullptr;
    l.liveBytes[index & 15] = 0;
}

// Forgets the copies but keeps their blocks, so later draws copy fresh data while commands already
// written stay valid.
void clearLiveSnapshotCache() { live().frameCopies.clear(); }

// [SECTION] Batches

void prepareDrawArrays(u32 format, u32 count) {
    Live& l = live();
    l.collecting = false;
    const bool wanted = snapshotsWanted();
    if (!(wanted || raceCheckOn()) || !noRecorder()) return;
    const u32 size = vertexSize(format);
    bool indexed = false;
    std::fill(std::begin(l.commandPosition), std::end(l.commandPosition), -1);
    for (u32 attr = 9; attr <= 20; attr++) {
        const u8 desc = gxVtxDescOf(attr);
        // Descriptors 2 and 3 are the 8-bit and 16-bit indexed forms; direct and absent attributes
        // read no array.
        if (desc != 2 && desc != 3) continue;
        indexed = true;
        if (!wanted) continue;
        const u32 index = attr - 9;
        const ArrayEntry& e = arrayEntry(index);
        if (size != 0 && e.set && isMem1Address(e.base)) {
            // Must be taken before the command is written, since it is the offset where the
            // command will begin.
            l.commandPosition[index] = static_cast<s32>(fifo::buffer_size());
            writeArrayCommand(index, gxHostPtr(e.base), 0);
            forgetLivePointer(index);
        } else if (l.livePointer[index]) {
            // No patchable command is possible here, but the array still points at an old copy and
            // must leave it.
            writeArrayCommand(index, gxHostPtr(e.base), 0);
            forgetLivePointer(index);
        }
    }
    if (!indexed || size == 0 || count == 0) return;
    l.bytes.clear();
    l.collecting = true;
    l.format = format;
    l.count = count;
    l.vertexSize = size;
}

void appendSnapshotBytes(u32 value, s32 bytes) {
    Live& l = live();
    if (!l.collecting) return;
    // Stores the value high byte first, as in the stream: 0x1234 with 2 bytes gives 0x12, 0x34.
    for (s32 i = 0; i < bytes; i++) l.bytes.push_back(static_cast<u8>(value >> (8 * (bytes - 1 - i))));
}

void snapshotDrawArrays() {
    Live& l = live();
    if (!l.collecting) return;
    l.collecting = false;
    const u64 start = nowNanos();
    clearArrayRanges();
    // An incomplete batch is not scanned, since the scan would read past the bytes; its array
    // commands keep pointing at live memory.
    if (l.bytes.size() < u64{l.count} * l.vertexSize) return;
    setRangeMode(true);
    scanVertexData(l.format, l.bytes.data(), l.count, l.vertexSize);
    setRangeMode(false);
    const bool wanted = snapshotsWanted();
    bool readLive = false;
    for (u32 i = 0; i < 12; i++) {
        const ArrayRange& r = drawRange(i);
        if (r.max == 0) continue;
        const s32 at = l.commandPosition[i];
        // Checked before copying so that no copy is made for a command that can no longer be
        // changed. The patch checks again with the exact pointer position.
        const bool patchable = wanted && at >= 0 &&
                               fifo::stream_position() - fifo::buffer_size() + static_cast<u32>(at) >= fifo::published_position();
        const Copy* copy = patchable ? snapshotArray(i, arrayRangeBytes(i, r.max, r.elementBytes)) : nullptr;
        if (copy && patchFifoArrayPointer(static_cast<u32>(at), reinterpret_cast<u64>(gxHostPtr(arrayEntry(i).base)), *copy)) {
            l.livePointer[i] = copy->block;
            l.liveBytes[i] = copy->bytes;
            continue;
        }
        // Without a patched copy the draw reads game memory, so its range goes to the race check.
        noteLiveRange(i, r);
        readLive = true;
    }
    if (readLive) l.readLive++;
    l.draws++;
    l.nanos += nowNanos() - start;
}

// [SECTION] Display lists

void snapshotDisplayList(const u8* bytes, u32 size) {
    Live& l = live();
    const bool wanted = snapshotsWanted();
    if (!(wanted || raceCheckOn()) || !noRecorder()) return;
    const u64 start = nowNanos();
    clearArrayRanges();
    // The key only narrows the search; the content hash decides, so a list rewritten at the same
    // address is parsed again.
    const u64 key = reinterpret_cast<u64>(bytes) ^ (u64{size} << 48);
    const Variant* use = nullptr;
    auto it = l.lists.find(key);
    if (it != l.lists.end()) {
        u64 hash = 0;
        u32 hashedMask = 0;
        bool hashed = false;
        for (u32 v = 0; v < it->second.used; v++) {
            const Variant& var = it->second.variants[v];
            // Rehashes only when the format mask differs from the previous variant's, as hashing
            // reads the whole list.
            if (!hashed || var.formatMask != hashedMask) {
                hash = hashDisplayList(bytes, size, var.formatMask);
                hashedMask = var.formatMask;
                hashed = true;
            }
            if (var.hash == hash) {
                use = &var;
                l.cacheHits++;
                l.cacheHitsTotal++;
                break;
            }
        }
    }
    if (!use) {
        // A change in the counter tells whether this parse failed to follow the list. The old
        // count is then put back so the attempt leaves no trace in it.
        const u32 unparsedBefore = unparsedStreams();
        setRangeMode(true);
        parseStream(bytes, size, false);
        setRangeMode(false);
        const bool unparsed = unparsedStreams() != unparsedBefore;
        setUnparsedStreams(unparsedBefore);
        if (it == l.lists.end()) {
            // The cache is dropped whole above 50000 lists. The lookup found nothing at this
            // point, so no entry in use is lost.
            if (l.lists.size() > 50000) l.lists.clear();
            it = l.lists.try_emplace(key).first;
        }
        ListEntry& entry = it->second;
        u32 slot;
        if (entry.used < 4) {
            slot = entry.used++;
        } else {
            // Slots are replaced in turn: 0, 1, 2, 3, then 0 again.
            slot = entry.replacements++ & 3;
        }
        Variant& var = entry.variants[slot];
        var.unparsed = unparsed;
        var.formatMask = formatMask();
        for (u32 i = 0; i < 16; i++) var.ranges[i] = drawRange(i);
        // The formats used are known only after the parse, so the hash is computed last, with the
        // mask a later lookup will use.
        var.hash = hashDisplayList(bytes, size, var.formatMask);
        use = &var;
    }
    if (use->unparsed) {
        // The indices are unknown, so no copy could be sized and the arrays go back to live
        // memory.
        if (wanted) restoreLiveArrays();
        for (u32 i = 0; i < 16; i++) {
            const ArrayEntry& e = arrayEntry(i);
            // Assumes about 64 KiB from the base: stride 12 gives 5461 elements, or 65532 bytes.
            // The minimum of 1 avoids dividing by a zero stride.
            if (e.set) noteLiveRange(i, {0, 65536 / std::max<u32>(e.stride, 1), 0});
        }
        l.readLive++;
    } else {
        bool readLive = false;
        for (u32 i = 0; i < 16; i++) {
            const ArrayRange& r = use->ranges[i];
            if (r.max == 0) continue;
            const Copy* copy = wanted ? snapshotArray(i, arrayRangeBytes(i, r.max, r.elementBytes)) : nullptr;
            if (copy) {
                pointArrayAt(i, *copy);
                continue;
            }
            // The array may still point at a copy made for an earlier draw, so the live base has
            // to be written before the list reads it.
            if (l.livePointer[i]) {
                writeArrayCommand(i, gxHostPtr(arrayEntry(i).base), 0);
                forgetLivePointer(i);
            }
            noteLiveRange(i, r);
            readLive = true;
        }
        if (readLive) l.readLive++;
    }
    l.draws++;
    l.nanos += nowNanos() - start;
}

// [SECTION] Race check

void noteArrayUse() {
    Live& l = live();
    if (!raceCheckOn() || l.pending.empty()) return;
    const u64 p = fifo::stream_position();
    for (const LiveRange& r : l.pending) {
        l.queue.push_back({r.lo, r.hi, p});
        l.lower = std::min(l.lower, r.lo);
        l.upper = std::max(l.upper, r.hi);
    }
    l.pending.clear();
}

bool findVtxRace(u32 address, u32 bytes) {
    Live& l = live();
    if (l.queue.empty()) return false;
    const u32 c = address & 0x1FFFFFF;
    // Most stores should end here cheaply, before the processor's position is asked for. The
    // 64-bit sum cannot wrap.
    if (u64{c} + bytes <= l.lower || c >= l.upper) return false;
    // Positions are queued in rising order, so removing finished ranges from the front is enough.
    const u64 q = fifo::processed_position();
    while (!l.queue.empty() && l.queue.front().position <= q) l.queue.pop_front();
    if (l.queue.empty()) {
        l.lower = 0xFFFFFFFF;
        l.upper = 0;
        return false;
    }
    for (const QueuedRange& r : l.queue) {
        // Half-open overlap: for the range 0x1018 to 0x1048, a 4-byte store at 0x1044 hits and one
        // at 0x1048 does not.
        if (!(r.lo < u64{c} + bytes && c < r.hi)) continue;
        // Hits beyond 40 are still counted but neither logged nor reported to the caller, until
        // the period's statistics are cleared.
        if (++l.raceHits > 40) return false;
        log("[vtxrace] frame %u: store to %08X, read by a draw %llu bytes ahead of Easel (range %08X-%08X)", l.frameNumber,
            address, static_cast<unsigned long long>(r.position - q), r.lo | 0x80000000u, r.hi | 0x80000000u);
        return true;
    }
    return false;
}

// [SECTION] Frame end

void vtxSnapFrameEnd() {
    Live& l = live();
    l.collecting = false;
    // Picks up a changed setting between frames, unless the environment or a test fixed the
    // switch.
    if (l.snapSwitch == -1) l.snapshotsOn = port::settings().rendering.vertex_snapshot.load();
    if (isCapturing()) {
        // During a capture the pointers are only forgotten, without writing commands into the
        // stream.
        for (u32 i = 0; i < 16; i++) forgetLivePointer(i);
    } else if (!fifo::is_recording()) {
        restoreLiveArrays();
    }
    // Must be cleared before the arena changes, or the next frame could find copies whose blocks
    // are being reused. The restoring commands above likewise come before the release position is
    // taken.
    l.frameCopies.clear();
    advanceArena();
    l.frameBytes = 0;
    l.frames++;
    l.frameNumber++;
    if (l.frames >= 300 && (raceCheckOn() || l.logSwitch == 1)) {
        // Folded into the total before raceHits is zeroed; liveSnapshotStats adds the two, so its
        // count does not drop here.
        l.raceTotal += l.raceHits;
        log("[vtxsnap] %s: %u frames, %u draws (%u parsed, %u read live), %u loads, %.1f KiB/frame copied, %.3f "
            "ms/frame; stores into unprocessed live arrays: %u (total %llu)",
            l.snapshotsOn ? "on" : "off", l.frames, l.draws, l.draws - l.cacheHits, l.readLive, l.loads,
            static_cast<double>(l.bytesCopied) / 1024.0 / l.frames, static_cast<double>(l.nanos) / 1e6 / l.frames,
            l.raceHits, static_cast<unsigned long long>(l.raceTotal));
        l.nanos = l.bytesCopied = 0;
        l.cacheHits = l.frames = l.loads = l.readLive = l.draws = l.raceHits = 0;
    }
}

LiveSnapshotStats liveSnapshotStats() {
    const Live& l = live();
    return {l.frameBytes, static_cast<u32>(l.arenas.size()), l.raceTotal + l.raceHits};
}

namespace testing {
void resetLiveSnapshots() {
    Live& l = live();
    for (Arena& a : l.arenas) {
        resetArena(a);
        // Arena has no destructor that returns chunks, so they are released by hand before the
        // state is destroyed.
        for (u8* c : a.chunks) snapshotRelease(c, kChunkBytes);
    }
    const int snap = l.snapSwitch, race = l.raceSwitch, log = l.logSwitch;
    // Rebuilt in place because live() keeps handing out this same address. The switches are saved
    // around it, while caches, queue and counters start over.
    l.~Live();
    new (&l) Live;
    l.snapSwitch = snap;
    l.raceSwitch = race;
    l.logSwitch = log;
    l.snapshotsOn = snap == -1 ? port::settings().rendering.vertex_snapshot.load() : snap != 0;
    std::fill(std::begin(l.commandPosition), std::end(l.commandPosition), -1);
}
void setLiveSnapshotSwitches(int snap, int race, int log) {
    Live& l = live();
    l.snapSwitch = snap;
    l.raceSwitch = race;
    l.logSwitch = log;
    l.snapshotsOn = snap == -1 ? port::settings().rendering.vertex_snapshot.load() : snap != 0;
}
u8* arenaAllocForTest(u32 bytes) { return arenaAlloc(bytes); }
bool arenaBlockIsBig(const u8* block) {
    const Live& l = live();
    // Looks through the arenas of earlier frames too, and matches only the start address of a
    // block.
    for (const Arena& a : l.arenas)
        for (const auto& [p, n] : a.big)
            if (p == block) return true;
    return false;
}
// Uses the running total, which the periodic report does not zero.
u32 displayListCacheHits() { return live().cacheHitsTotal; }
// Bypasses pending and the race switch. Positions must be given in rising order, as findVtxRace
// drops ranges only from the front.
void queueLiveRange(u32 lo, u32 hi, u64 position) {
    Live& l = live();
    l.queue.push_back({lo, hi, position});
    l.lower = std::min(l.lower, lo);
    l.upper = std::max(l.upper, hi);
}
} // namespace testing

} // namespace recomp::interp
