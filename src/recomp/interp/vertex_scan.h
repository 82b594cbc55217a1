// The vertex scan of the captured GX stream: every draw's identity, direct vertex batches recorded
// as blendable vertex blocks, display-list centres and colour writes, and the vertex arrays the
// frame reads copied into snapshots that the tape's array commands point at. Its command parser
// and vertex-data scanner also serve the live snapshots in range mode.
#pragma once

#include "recomp/interp/tape.h"

namespace recomp::interp {

// GXSetArray: after the host command; offset is the tape offset read before it.
void noteArray(u32 offset, u32 attr, u32 base, u32 stride);
// GXInvalidateVtxCache: after the host command.
void noteInvalidateVtxCache();
// GXBegin while capturing, before the host GXBegin.
void scanBegin(u8 primitive, u32 format, u32 count, bool perspective);
// A gather-pipe write of 1, 2 or 4 bytes while capturing (after it went into the stream).
void scanFifoWrite(u32 value, s32 bytes);
// A held batch was finally written; offset is the tape offset after its GXBegin.
void noteHeldOffset(u32 offset);
// GXCallDisplayList while capturing, after the list's bytes went into the tape.
void scanDisplayList(u32 address, const u8* bytes, u32 size);
// The start of a frame capture, once the recording points at the new tape.
void beginVertexScan();
// The end of a frame capture: the snapshots (moved out, the tape's commands patched to point at
// them), their byte count and the records of arrays with a known position format.
void scanFrameVertices(u8* tape, u32 length, std::vector<SnapshotBytes>& snapshots, u64& snapshotBytes,
                       std::vector<TapeArrayRef>& refs);
// Draws scanned so far (GXBegin and display-list calls); never reset.
u32 drawCount();

// [SECTION] Shared with the live snapshots

// One array's index range read by a draw (max 0: not read).
struct ArrayRange {
    u32 min = 0, max = 0, elementBytes = 0;
};
// The array table the GX replacements keep.
struct ArrayEntry {
    u32 base = 0;
    u32 stride = 0;
    bool set = false;
    u64 tagKey = 0;
    s32 record = -1;
};
const ArrayEntry& arrayEntry(u32 index);
// Range mode: the parser and the scanner fill the draw range table instead of the capture.
void setRangeMode(bool on);
// Empties the draw range table and the format mask.
void clearArrayRanges();
const ArrayRange& drawRange(u32 index);
// Bit n: the parser met a primitive of vertex format n since the last clearArrayRanges.
u32 formatMask();
// The count of streams the parser could not follow (the live snapshots set it back after a parse).
u32 unparsedStreams();
void setUnparsedStreams(u32 count);

// Walks GX commands; the bytes consumed (raw: stops at a command that is not complete yet).
u32 parseStream(const u8* bytes, u32 length, bool raw);
// The index ranges of the arrays a draw's vertex bytes read.
void scanVertexData(u32 format, const u8* bytes, u32 count, u32 vertexSize);
void noteArrayRange(u32 index, u32 min, u32 max, u32 elementBytes);
// Bytes of one vertex of a format (0 when an attribute is invalid).
u32 vertexSize(u32 format);
// The top four bits of the address are 0x8 or 0xC.
bool isMem1Address(u32 address);

namespace testing {
void resetVertexScan();
} // namespace testing

} // namespace recomp::interp
