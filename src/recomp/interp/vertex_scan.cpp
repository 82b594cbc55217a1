// The vertex scan: array commands and their snapshots, draw identities and vertex blocks, the
// command parser and the vertex-data scanner, display-list bounds, raw gather-pipe writes, and the
// hand-over of the frame's snapshots to its tape.
//
// [SECTION] State
// [SECTION] Array commands
// [SECTION] Draws and vertex blocks
// [SECTION] Command parser and vertex data
// [SECTION] Display lists
// [SECTION] End of a captured frame
#include "recomp/interp/vertex_scan.h"

#include "recomp/interp/be_fields.h"
#include "recomp/interp/capture.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/interp/live_snapshots.h"
#include "recomp/interp/markers.h"
#include "recomp/interp/texture_snapshots.h"
#include "recomp/interp/values.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/log.h"

#include "easel/gx/api/gx_api.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace recomp::interp {

namespace {

// [SECTION] State

struct ArrayRecord {
    // Where the array command starts on the tape; scanFrameVertices searches from here for the
    // pointer it replaces.
    s32 tapeOffset;
    // Index into Scan::snapshots, -1 until a draw reads the array. Records with the same base can
    // share one snapshot.
    s32 snapshot = -1;
    u64 tagKey;
    // Vertex format of the first indexed position draw through this record; stays -1 for the other
    // arrays.
    s32 format = -1;
    s32 stride;
    // A posType of 255 means unknown and keeps the record out of the tape's array references,
    // which need a type up to 4.
    u8 posCount = 0, posType = 255, posFrac = 0;
};

struct Snapshot {
    u32 base;
    // Copy of guest memory from base on, extended as draws reach higher indices.
    SnapshotBytes bytes;
};

struct PendingBlock {
    bool active = false;
    // Tape offset of the first vertex byte, -1 until a FIFO write or noteHeldOffset supplies it.
    s32 start = -1;
    // Must equal count times vertexSize at the flush, otherwise the block is dropped.
    u32 bytesSeen = 0;
    u32 count = 0, vertexSize = 0, posOffset = 0;
    u64 key = 0;
    u32 colorOffset = 0xFFFF, colorBytes = 0;
    u32 posSize = 0, posFormat = 0;
    u32 texOffset = 0xFFFF, texSize = 0;
    s32 projection = -1;
};

struct Box {
    float lo[3], hi[3];
    bool valid = false;
    void widen(const float p[3]) {
        for (int k = 0; k < 3; k++) {
            // lo and hi hold no usable values until valid is set, so the first point initialises
            // both.
            lo[k] = valid ? std::min(lo[k], p[k]) : p[k];
            hi[k] = valid ? std::max(hi[k], p[k]) : p[k];
        }
        valid = true;
    }
};

// The single state behind all functions here. The array entries outlive a frame, while records,
// snapshots and raw bytes are cleared for each captured one.
struct Scan {
    ArrayEntry arrays[16];
    std::vector<ArrayRecord> records;
    std::vector<Snapshot> snapshots;
    absl::flat_hash_map<u32, s32> snapshotOfBase;
    PendingBlock block;
    std::vector<u8> drawBytes;
    bool collecting = false;
    u32 collectFormat = 0, collectCount = 0, collectSize = 0;
    std::vector<u8> raw;
    u32 rawPos = 0;
    Box listBox;
    // One box per position matrix slot; a slot's box counts only when its bit in slotMask is set.
    Box slotBoxes[10];
    u16 slotMask = 0;
    s32 listTapeOffset = -1;
    bool inList = false;
    u32 currentFormat = 0;
    u32 unparsed = 0, unparsedExt = 0, cpLayout = 0, matrixLoads = 0, indexedLoads = 0, lastBadOp = 0;
    u32 reports = 0, statLines = 0;
    u32 drawCount = 0;
    u32 formatMask = 0;
    bool rangeMode = false;
    ArrayRange ranges[16];
};

Scan& scan() {
    // Allocated once and not deleted, so references from scan() stay valid; resetVertexScan
    // rebuilds the object at the same address.
    static Scan* s = new Scan;
    return *s;
}


s32 attrSize(u32 format, u32 attr) { return gxAttrSize(format, attr); }

// Sum of the positive sizes of attributes [0, upTo].
u32 sizesThrough(u32 format, u32 upTo) {
    // Attributes are stored in ascending order, so the sum through attribute 8 is the offset of
    // the position, attribute 9.
    u32 sum = 0;
    for (u32 a = 0; a <= upTo; a++) sum += static_cast<u32>(std::max(attrSize(format, a), 0));
    return sum;
}

// The upper limit also keeps the subtraction 0x1800000 - offset in noteArrayRange above zero.
bool inMem1Window(u32 base) { return isMem1Address(base) && (base & 0x1FFFFFF) < 0x1800000; }

void reportUnparsed(bool raw, u32 position, const u8* bytes, u32 length) {
    Scan& s = scan();
    if (!captureSwitches().trace || s.reports >= 3) return;
    s.reports++;
    std::string hex;
    char two[3];
    for (u32 i = 0; i < std::min<u32>(length, 96); i++) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        hex += two;
    }
    log("[interp] unparsed %s stream at +%u: %s", raw ? "raw" : "list", position, hex.c_str());
}

// [SECTION] Array commands

void reissueArray(u32 index) {
    Scan& s = scan();
    ArrayEntry& e = s.arrays[index];
    // Taken before GXSetArray appends to the tape, so the record points at the start of the new
    // command.
    const u32 offset = tapeOffset();
    GXSetArray(index + 9, gxHostPtr(e.base), 0, static_cast<u8>(e.stride), 0);
    // The entry moves on to a new record; the earlier record keeps its snapshot for the draws that
    // came before.
    e.record = static_cast<s32>(s.records.size());
    s.records.push_back({static_cast<s32>(offset), -1, e.tagKey, -1, static_cast<s32>(e.stride)});
}

} // namespace

bool isMem1Address(u32 address) {
    const u32 top = address >> 28;
    return top == 0x8 || top == 0xC;
}

const ArrayEntry& arrayEntry(u32 index) { return scan().arrays[index & 15]; }

void noteArray(u32 offset, u32 attr, u32 base, u32 stride) {
    Scan& s = scan();
    // Attribute 25 (normal, binormal, tangent) shares slot 1 with the plain normal, attribute 10.
    // Attributes below 9 wrap to huge unsigned values and are rejected by the next check.
    const u32 index = attr == 25 ? 1 : attr - 9;
    if (index > 15) return;
    const bool capturing = isCapturing();
    ArrayEntry& e = s.arrays[index];
    // Resetting record to -1 detaches the entry from the previous array. Only positions set during
    // a capture get an identity key.
    e = {base, stride, base != 0, attr == 9 && capturing ? arrayKey() : 0, -1};
    forgetLivePointer(index);
    if (capturing && offset != kNone && e.set) {
        e.record = static_cast<s32>(s.records.size());
        s.records.push_back({static_cast<s32>(offset), -1, e.tagKey, -1, static_cast<s32>(stride)});
    }
}

namespace {
void flushVertexBlock();
void scanRawWrites();
} // namespace

void noteInvalidateVtxCache() {
    clearLiveSnapshotCache();
    if (!isCapturing()) return;
    Scan& s = scan();
    // Pending vertices and raw commands belong to the memory contents before the invalidation, so
    // they are scanned before the base map is cleared.
    flushVertexBlock();
    scanRawWrites();
    s.snapshotOfBase.clear();
    for (u32 i = 0; i < 16; i++) {
        const ArrayEntry& e = s.arrays[i];
        // An array that already has a snapshot needs a new command and record, so that later draws
        // get a fresh copy. One without a snapshot gets its copy at first use anyway.
        if (e.set && e.record >= 0 && s.records[static_cast<size_t>(e.record)].snapshot >= 0) reissueArray(i);
    }
}

void beginVertexScan() {
    Scan& s = scan();
    s.records.clear();
    s.snapshots.clear();
    s.snapshotOfBase.clear();
    s.raw.clear();
    s.rawPos = 0;
    s.block = PendingBlock{};
    s.collecting = false;
    for (u32 i = 0; i < 16; i++) {
        // Old record indices point into the vector just cleared. Arrays set in an earlier frame
        // are reissued so that this tape has a command to patch for them.
        s.arrays[i].record = -1;
        if (s.arrays[i].set) reissueArray(i);
    }
}

u32 drawCount() { return scan().drawCount; }

// [SECTION] Draws and vertex blocks

namespace {

void flushVertexBlock() {
    Scan& s = scan();
    s.collecting = false;
    PendingBlock& b = s.block;
    if (!b.active) return;
    // Cleared before the checks, so a block is recorded at most once and an incomplete one is
    // discarded.
    b.active = false;
    // Four vertices of 16 bytes need exactly 64 bytes seen; a short or long count would make the
    // recorded layout wrong.
    if (b.start < 0 || b.vertexSize == 0 || u64{b.bytesSeen} != u64{b.count} * b.vertexSize) return;
    recordVertices({static_cast<u32>(b.start), b.count, b.vertexSize, b.posOffset, b.key, b.colorOffset, b.colorBytes,
                    b.posSize, b.posFormat, b.texOffset, b.texSize, b.projection});
}

void scanRawWrites() {
    Scan& s = scan();
    if (s.rawPos < s.raw.size()) {
        const u32 pending = static_cast<u32>(s.raw.size()) - s.rawPos;
        const u32 used = parseStream(s.raw.data() + s.rawPos, pending, true);
        s.rawPos += used;
        // An incomplete command stays in the buffer until more bytes arrive. Consumed bytes are
        // erased only once rawPos passes 1 MiB, which avoids moving the rest on every call.
        if (used < pending && s.rawPos <= 0x100000) return;
        s.raw.erase(s.raw.begin(), s.raw.begin() + s.rawPos);
        s.rawPos = 0;
    }
    if (s.rawPos >= s.raw.size()) {
        s.raw.clear();
        s.rawPos = 0;
    }
}

// Colour formats 1 RGB8, 2 RGBX8 and 5 RGBA8 have one byte per channel; the packed 16 and 24 bit
// formats are excluded.
bool colorKind(u8 type) { return type == 1 || type == 2 || type == 5; }

} // namespace

void scanBegin(u8 primitive, u32 format, u32 count, bool perspective) {
    Scan& s = scan();
    s.drawCount++;
    // The previous block must be recorded before s.block is replaced, and earlier raw commands
    // parsed before openDraw starts a new draw identity.
    flushVertexBlock();
    scanRawWrites();
    const u32 vsize = vertexSize(format);
    const u8 posDesc = gxVtxDescOf(9);
    // Descriptors 2 and 3 are 8 and 16 bit indices. Direct vertices have no array, so their draw
    // hash contains no address.
    const u64 base = posDesc == 2 || posDesc == 3 ? s.arrays[0].base : 0;
    // The top byte holds primitive and format, so 0x90 with format 2 gives 0x92; the vertex size
    // starts at bit 40 and the base fills the low 32 bits. The vertex count is left out here and
    // enters only the block keys.
    u64 h = base | (((u64{primitive & 0xF8u} | (format & 7)) << 56) ^ (u64{vsize} << 40));
    for (u32 a = 0; a <= 20; a++) h = mix(h ^ gxVtxDescOf(a));
    openDraw(h);
    openDrawSpan(tapeOffset());
    logDraw("begin prim %02X fmt %u n %u vsize %u %s pos desc %u size %d tex0 desc %u size %d clr0 desc %u",
            primitive & 0xF8u, format, count, vsize, perspective ? "persp" : "ortho", posDesc, attrSize(format, 9),
            gxVtxDescOf(13), attrSize(format, 13), gxVtxDescOf(11));
    u8 cnt = 0, posType = 0, posFrac = 0, colCnt = 0, colType = 0, colFrac = 0;
    const bool posKnown = gxVtxAttrFmtOf(format, 9, &cnt, &posType, &posFrac);
    gxVtxAttrFmtOf(format, 11, &colCnt, &colType, &colFrac);
    PendingBlock b;
    b.count = count;
    b.vertexSize = vsize;
    b.posOffset = sizesThrough(format, 8);
    const bool colorDirect = gxVtxDescOf(11) == 1 && colorKind(colType);
    if (perspective) {
        // Perspective draws are recorded only with direct positions of 12 bytes, three floats.
        if (posDesc == 1 && attrSize(format, 9) == 12) {
            b.active = true;
            b.key = mix(u64{count} ^ h);
            if (colorDirect) {
                b.colorOffset = sizesThrough(format, 10);
                // The unused fourth byte of RGBX8 is not counted as colour.
                b.colorBytes = colType == 5 ? 4 : 3;
            }
            s.block = b;
            prepareVertexRecord(false);
        }
    } else if (posDesc == 1 && colorDirect && count <= 64 && attrSize(format, 9) > 0) {
        const bool tex = gxVtxDescOf(13) == 1 && attrSize(format, 13) > 0;
        // The texture identity separates 2D draws of equal layout. The shift by 8 leaves room for
        // the count, which is at most 64 here.
        const u64 t = tex ? u64{textureIdentity(0)} << 8 : 0;
        b.active = true;
        b.key = mix((u64{count} | t) ^ h ^ 0x2D00);
        b.colorOffset = sizesThrough(format, 10);
        b.colorBytes = colType == 5 ? 4 : 3;
        b.posSize = static_cast<u32>(attrSize(format, 9));
        // Type in bits 0 to 2, frac in bits 3 to 7, and 0x100 to mark the format as known: s16 (3)
        // with frac 4 gives 0x123.
        b.posFormat = posKnown && posType < 5 ? (posType | (u32{posFrac} << 3) | 0x100) : 0;
        if (tex) {
            b.texOffset = sizesThrough(format, 12);
            b.texSize = static_cast<u32>(attrSize(format, 13));
        }
        s.block = b;
        prepareVertexRecord(true);
    }
    // Vertex bytes are collected even when no block is recorded, because indexed attributes still
    // have to report which array elements they use.
    if (count != 0 && vsize != 0) {
        s.drawBytes.clear();
        s.collecting = true;
        s.collectFormat = format;
        s.collectCount = count;
        s.collectSize = vsize;
    } else if (count != 0) {
        s.unparsed++;
    }
}

void scanFifoWrite(u32 value, s32 bytes) {
    Scan& s = scan();
    const u32 n = static_cast<u32>(bytes);
    PendingBlock& b = s.block;
    if (b.active) {
        if (b.start < 0) {
            const u32 at = tapeOffset();
            // The write is already on the tape, so the data starts n bytes back: a 4-byte write
            // ending at 104 starts at 100.
            b.start = at == kNone ? -1 : static_cast<s32>(at - n);
            b.projection = lastProjectionIndex();
        }
        b.bytesSeen += n;
    }
    std::vector<u8>& out = s.collecting ? s.drawBytes : s.raw;
    // Unpacks the value high byte first, as the FIFO receives it: 0x1234 with 2 bytes appends 12,
    // 34.
    for (u32 i = 0; i < n; i++) out.push_back(static_cast<u8>(value >> (8 * (n - 1 - i))));
    if (s.collecting) {
        // Scanning waits for the last vertex; afterwards writes go to the raw buffer again.
        if (s.drawBytes.size() >= u64{s.collectCount} * s.collectSize) {
            scanVertexData(s.collectFormat, s.drawBytes.data(), s.collectCount, s.collectSize);
            s.collecting = false;
        }
    } else if (s.raw.size() - s.rawPos > 4095) {
        // Raw bytes are parsed in batches once 4096 are waiting; the next draw, list, invalidation
        // or frame end parses what is left.
        scanRawWrites();
    }
}

void noteHeldOffset(u32 offset) {
    PendingBlock& b = scan().block;
    if (offset == kNone || !b.active) return;
    // Replaces a start taken from tapeOffset, while bytesSeen keeps counting as before.
    b.start = static_cast<s32>(offset);
    b.projection = lastProjectionIndex();
}

// [SECTION] Command parser and vertex data

u32 vertexSize(u32 format) { return gxVertexSize(format); }

// While on, noteArrayRange gathers index ranges and takes no snapshots.
void setRangeMode(bool on) { scan().rangeMode = on; }

void clearArrayRanges() {
    Scan& s = scan();
    for (ArrayRange& r : s.ranges) r = {};
    s.formatMask = 0;
}

const ArrayRange& drawRange(u32 index) { return scan().ranges[index & 15]; }
u32 formatMask() { return scan().formatMask; }
u32 unparsedStreams() { return scan().unparsed; }
void setUnparsedStreams(u32 count) { scan().unparsed = count; }

void noteArrayRange(u32 index, u32 min, u32 max, u32 elementBytes) {
    Scan& s = scan();
    if (index > 15) return;
    if (s.rangeMode) {
        ArrayRange& r = s.ranges[index];
        // A max of 0 marks an empty range, which is why the next line stores at least 1. Ranges 5
        // to 9 and 2 to 4 merge to 2 to 9.
        r.min = r.max != 0 ? std::min(r.min, min) : min;
        r.max = std::max(r.max, std::max<u32>(max, 1));
        r.elementBytes = std::max(r.elementBytes, elementBytes);
        return;
    }
    const ArrayEntry& e = s.arrays[index];
    if (!e.set || e.record < 0 || !inMem1Window(e.base)) return;
    const u32 offset = e.base & 0x1FFFFFF;
    // Bytes up to the end of the highest element, cut at the end of MEM1. With max 13, stride 12
    // and 36 element bytes this is 36 + 156 = 192.
    const u64 needed = std::min<u64>(0x1800000 - offset, elementBytes + u64{max} * e.stride);
    ArrayRecord& rec = s.records[static_cast<size_t>(e.record)];
    // The first draw fixes the position format; later draws through the same record do not change
    // it.
    if (index == 0 && rec.format < 0) {
        rec.format = static_cast<s32>(s.currentFormat);
        u8 cnt = 0, type = 0, frac = 0;
        if (gxVtxAttrFmtOf(s.currentFormat, 9, &cnt, &type, &frac)) {
            rec.posCount = cnt;
            rec.posType = type;
            rec.posFrac = frac;
        } else {
            rec.posType = 255;
        }
    }
    if (rec.snapshot < 0) {
        // The map value is the index the new snapshot will have, so the push must follow directly
        // when the base was not yet present.
        auto [it, inserted] = s.snapshotOfBase.try_emplace(e.base, static_cast<s32>(s.snapshots.size()));
        if (inserted) s.snapshots.push_back({e.base, {}});
        rec.snapshot = it->second;
    }
    SnapshotBytes& bytes = s.snapshots[static_cast<size_t>(rec.snapshot)].bytes;
    // Only the missing tail is copied. Bytes taken by an earlier draw stay as they were until
    // noteInvalidateVtxCache forces a new snapshot.
    if (bytes.size() < needed) {
        appendBytes(bytes, g_mem + offset + bytes.size(), needed - bytes.size());
    }
}

namespace {

// Positions of a few vertices of a display-list draw widen the list box and the slot boxes.
void sampleListBounds(const u8* bytes, u32 count, u32 vertexSize, u32 indexOffset, u32 indexWidth) {
    Scan& s = scan();
    const ArrayEntry& pos = s.arrays[0];
    u8 cnt = 0, type = 0, frac = 0;
    if (!pos.set || !isMem1Address(pos.base) || pos.stride == 0) return;
    if (!gxVtxAttrFmtOf(s.currentFormat, 9, &cnt, &type, &frac) || type > 4) return;
    const u32 comp = type <= 1 ? 1 : type <= 3 ? 2 : 4;
    // A count of 1 means xyz and otherwise xy, with z left at 0.
    const u32 comps = cnt == 1 ? 3 : 2;
    const bool matrixDirect = gxVtxDescOf(0) == 1;
    // Limits the work on long draws: 200 vertices give step 3 and 67 samples, while fewer than 128
    // are all visited.
    const u32 step = std::max<u32>(1, count / 64);
    for (u32 v = 0; v < count; v += step) {
        const u8* vertex = bytes + u64{v} * vertexSize;
        const u8* ip = vertex + indexOffset;
        const u32 index = indexWidth == 1 ? ip[0] : load_be16(ip);
        // An index of all ones tells the hardware to skip the vertex, so it refers to no element.
        if (index == (indexWidth == 1 ? 0xFFu : 0xFFFFu)) continue;
        const u64 at = (pos.base & 0x1FFFFFF) + u64{pos.stride} * index;
        if (at + u64{comp} * comps > 0x1800000) continue;
        float p[3] = {0, 0, 0};
        for (u32 k = 0; k < comps; k++) p[k] = decodeComponent(g_mem + at + k * comp, type, frac);
        // A non-finite position ends the sampling of this draw; points already added stay in the
        // boxes.
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return;
        s.listBox.widen(p);
        // The matrix index counts rows, three to a matrix, so 0 to 29 map to slots 0 to 9 and 27
        // gives slot 9.
        if (matrixDirect && vertex[0] <= 29) {
            s.slotBoxes[vertex[0] / 3].widen(p);
            s.slotMask |= static_cast<u16>(1u << (vertex[0] / 3));
        }
    }
}

} // namespace

void scanVertexData(u32 format, const u8* bytes, u32 count, u32 vsize) {
    Scan& s = scan();
    // noteArrayRange and sampleListBounds read the format from here, so it must be set before
    // either is called.
    s.currentFormat = format;
    u32 offset = 0;
    for (u32 a = 0; a <= 20; a++) {
        const s32 size = attrSize(format, a);
        const u8 desc = gxVtxDescOf(a);
        if (a >= 9 && (desc == 2 || desc == 3) && size > 0) {
            const u32 w = desc == 2 ? 1 : 2;
            const u32 none = w == 1 ? 0xFF : 0xFFFF;
            u32 lo = 0xFFFFFFFF, hi = 0;
            bool any = false;
            for (u32 v = 0; v < count; v++) {
                const u8* p = bytes + u64{v} * vsize + offset;
                // One attribute can hold several indices, such as separate ones for normal,
                // binormal and tangent, so the loop steps through its whole size.
                for (u32 k = 0; k + w <= static_cast<u32>(size); k += w) {
                    const u32 index = w == 1 ? p[k] : load_be16(p + k);
                    if (index == none) continue;
                    lo = std::min(lo, index);
                    hi = std::max(hi, index);
                    any = true;
                }
            }
            if (any) {
                // Bounds are gathered only inside display lists; range mode wants indices alone
                // and reads no positions.
                if (a == 9 && s.inList && !s.rangeMode) sampleListBounds(bytes, count, vsize, offset, w);
                noteArrayRange(a - 9, lo, hi + 3, 36);
            }
        }
        // Absent attributes take no space, and the order of the loop must match the order in the
        // vertex.
        offset += static_cast<u32>(std::max(size, 0));
    }
}

// Returns the bytes consumed. For raw input this can stop at the start of an incomplete command so
// the caller can resume there; a list that cannot be continued generally returns its full length.
u32 parseStream(const u8* bytes, u32 length, bool raw) {
    Scan& s = scan();
    u32 p = 0;
    // A command of known length that runs past the end: a list gives up, raw bytes wait for more.
    auto pastEnd = [&](u64 need) {
        if (u64{p} + need <= length) return false;
        if (!raw) s.unparsed++;
        return true;
    };
    while (p < length) {
        const u8 op = bytes[p];
        if (op == 0x00 || op == 0x48) {
            p += 1;
        } else if (op == 0x08) {
            if (pastEnd(6)) return raw ? p : length;
            // Writes to the vertex layout registers are counted but not applied; attribute sizes
            // keep coming from the GX state.
            if (bytes[p + 1] >= 0x50 && bytes[p + 1] <= 0xBF) s.cpLayout++;
            p += 6;
        } else if (op == 0x10) {
            if (length - p < 5) return p;
            // The command stores the word count minus one.
            const u32 n = load_be16(bytes + p + 1) + 1;
            const u32 address = load_be16(bytes + p + 3);
            // Colour words are recorded only if the whole command lies inside the list.
            const bool whole = u64{p} + 5 + 4 * u64{n} <= length;
            if (address < 0x600) {
                s.matrixLoads++;
                invalidateJudderSlots(address, n);
            } else if (s.inList && whole && s.listTapeOffset >= 0) {
                for (u32 k = 0; k < n; k++) {
                    const u32 reg = address + k;
                    // 0x100A to 0x100D are the ambient and material colours. The mask drops the
                    // light number, so 0x623, the colour of light 2, becomes 0x603.
                    if ((reg >= 0x100A && reg <= 0x100D) || (reg & 0x7FFFFF8F) == 0x603)
                        recordColorWrite(static_cast<u32>(s.listTapeOffset) + p + 5 + 4 * k, reg, 3);
                }
            }
            if (pastEnd(5 + 4 * u64{n})) return raw ? p : length;
            p += 5 + 4 * n;
        } else if (op == 0x20 || op == 0x28 || op == 0x30 || op == 0x38) {
            if (pastEnd(5)) return raw ? p : length;
            const u32 index = load_be16(bytes + p + 1);
            // The top four bits hold the word count minus one: 0xB means 12 words, or 48 bytes per
            // element.
            const u32 words = (bytes[p + 3] >> 4) + 1u;
            // Opcodes 0x20, 0x28, 0x30 and 0x38 use arrays 12 to 15, behind the vertex attribute
            // arrays.
            noteArrayRange(12 + (op - 0x20u) / 8, index, index, 4 * words);
            s.indexedLoads++;
            if (op == 0x20) invalidateJudderSlots(((u32{bytes[p + 3]} << 8) | bytes[p + 4]) & 0xFFF, words);
            p += 5;
        } else if (op == 0x40) {
            if (pastEnd(9)) return raw ? p : length;
            // A nested list call is stepped over; its contents are not parsed here.
            p += 9;
        } else if (op == 0x50) {
            // The extension's length is not determined here, so the next command cannot be found
            // and the rest is abandoned.
            s.unparsed++;
            s.unparsedExt++;
            return length;
        } else if (op == 0x61) {
            if (pastEnd(5)) return raw ? p : length;
            const u32 reg = bytes[p + 1];
            if (s.inList && s.listTapeOffset >= 0) {
                // The recorded offset skips the opcode and points at the register byte, followed
                // by three data bytes.
                if (reg >= 0xE0 && reg <= 0xE7) recordColorWrite(static_cast<u32>(s.listTapeOffset) + p + 1, reg, 1);
                else if (reg == 0xF2) recordColorWrite(static_cast<u32>(s.listTapeOffset) + p + 1, reg, 2);
            }
            p += 5;
        } else if (op >= 0x80 && op <= 0xBF) {
            const u32 format = op & 7;
            s.formatMask |= 1u << format;
            if (length - p < 3) return p;
            const u32 n = load_be16(bytes + p + 1);
            const u32 size = vertexSize(format);
            // With no vertex size the end of the draw is unknown, so parsing cannot go on.
            if (size == 0 && n != 0) {
                s.unparsed++;
                return length;
            }
            if (pastEnd(3 + u64{n} * size)) return raw ? p : length;
            scanVertexData(format, bytes + p + 3, n, size);
            p += 3 + n * size;
        } else {
            s.unparsed++;
            // Packs the opcode in the low byte, the raw flag in bit 8 and the position from bit
            // 12: raw opcode 0x13 at 2 gives 0x2113.
            s.lastBadOp = (u32{raw} << 8) | (p << 12) | op;
            reportUnparsed(raw, p, bytes, length);
            return length;
        }
    }
    return p;
}

// [SECTION] Display lists

void scanDisplayList(u32 address, const u8* bytes, u32 size) {
    Scan& s = scan();
    s.drawCount++;
    flushVertexBlock();
    scanRawWrites();
    // The identity comes from address and size, so a list whose contents change in place keeps it.
    openDraw(mix((u64{address} << 24) ^ size ^ (u64{0xD15B} << 48)));
    logDraw("dlist %08X size %u", address, size);
    const u32 end = tapeOffset();
    // The list body is already at the end of the tape, so it starts size bytes back; -1 turns off
    // the recording of colour writes.
    s.listTapeOffset = end == kNone || end < size ? -1 : static_cast<s32>(end - size);
    if (s.listTapeOffset >= 0) setDrawSpan(static_cast<u32>(s.listTapeOffset), end);
    // Turns on colour recording and bounds sampling for the parse below; boxes and mask must be
    // reset first or they would include the previous list.
    s.inList = true;
    s.listBox.valid = false;
    for (Box& b : s.slotBoxes) b.valid = false;
    s.slotMask = 0;
    parseStream(bytes, size, false);
    s.inList = false;
    if (s.listBox.valid) {
        const Box& b = s.listBox;
        // The centre is in the array's own coordinates, before any matrix is applied.
        setDrawCenter((b.lo[0] + b.hi[0]) * 0.5f, (b.lo[1] + b.hi[1]) * 0.5f, (b.lo[2] + b.hi[2]) * 0.5f);
    }
    if (s.slotMask != 0) {
        float centres[10][3] = {};
        for (int i = 0; i < 10; i++) {
            if (!(s.slotMask & (1u << i))) continue;
            for (int k = 0; k < 3; k++) centres[i][k] = (s.slotBoxes[i].lo[k] + s.slotBoxes[i].hi[k]) * 0.5f;
        }
        addListBounds(centres, s.slotMask);
    }
    s.listTapeOffset = -1;
}

// [SECTION] End of a captured frame

void scanFrameVertices(u8* tape, u32 length, std::vector<SnapshotBytes>& snapshots, u64& snapshotBytes,
                       std::vector<TapeArrayRef>& refs) {
    Scan& s = scan();
    // No later draw will flush the frame's last block, so it is done here before the snapshots are
    // handed over.
    flushVertexBlock();
    scanRawWrites();
    snapshots.clear();
    refs.clear();
    snapshotBytes = 0;
    std::vector<u32> bases;
    for (Snapshot& snap : s.snapshots) {
        snapshotBytes += snap.bytes.size();
        bases.push_back(snap.base);
        // Order is kept, so the snapshot indices in the records stay valid. Data pointers are
        // taken only after this loop, and the caller must keep these buffers alive and unchanged
        // while the tape refers to them.
        snapshots.push_back(std::move(snap.bytes));
    }
    if (!captureSwitches().arraysOff) {
        for (const ArrayRecord& r : s.records) {
            if (r.snapshot < 0 || r.tapeOffset < 0) continue;
            const SnapshotBytes& bytes = snapshots[static_cast<size_t>(r.snapshot)];
            const u64 at = static_cast<u32>(r.tapeOffset);
            if (bytes.empty() || at + 12 > length) continue;
            const u64 live = reinterpret_cast<u64>(gxHostPtr(bases[static_cast<size_t>(r.snapshot)]));
            // The pointer follows the command's header, so up to 16 start positions are tried,
            // each with room for 8 pointer bytes and 4 size bytes.
            for (u64 p = at; p <= at + 15 && p + 12 <= length; p++) {
                if (load_be64(tape + p) != live) continue;
                // The live host pointer becomes the snapshot's address and the size field its
                // length, so a replay reads the captured bytes and not current memory.
                storeBe64(tape + p, reinterpret_cast<u64>(bytes.data()));
                storeBe32(tape + p + 8, static_cast<u32>(bytes.size()));
                // References are kept only for keyed arrays with a known position format; the
                // others are patched but not listed.
                if (r.tagKey != 0 && r.format >= 0 && r.posType <= 4)
                    refs.push_back({r.tagKey, static_cast<u32>(r.snapshot), static_cast<u32>(p), static_cast<u16>(r.stride),
                                    r.posCount, r.posType, r.posFrac});
                break;
            }
        }
    }
    s.records.clear();
    s.snapshots.clear();
    s.snapshotOfBase.clear();
    if (s.unparsed || s.cpLayout || s.matrixLoads || s.indexedLoads) {
        if (s.statLines < 20) {
            s.statLines++;
            log("[interp] vertex scan: %u unparsed streams (%u with Easel commands), %u CP layout writes, %u matrix loads "
                "and %u indexed loads in lists/raw writes (last bad op %X)",
                s.unparsed, s.unparsedExt, s.cpLayout, s.matrixLoads, s.indexedLoads, s.lastBadOp);
        }
        // Counters restart even when the limit of 20 log lines has been reached.
        s.unparsed = s.unparsedExt = s.cpLayout = s.matrixLoads = s.indexedLoads = 0;
    }
}

namespace testing {
void resetVertexScan() {
    Scan& s = scan();
    const u32 reports = s.reports, lines = s.statLines;
    // Destroying and rebuilding in place keeps the address that scan() returns. The two log
    // counters are carried over so that a reset does not lift the log limits.
    s.~Scan();
    new (&s) Scan;
    s.reports = reports;
    s.statLines = lines;
}
} // namespace testing

} // namespace recomp::interp
