// Value recording: where in the frame being captured the GX replacements and the vertex scan just
// wrote something the replay may blend (matrices, lights, colours, light blocks, vertex data), with
// its identity key, camera view and markers; and the readers of recorded data.
#pragma once

#include "recomp/ctx.h"
#include "recomp/interp/be_fields.h"

namespace recomp::interp {

// An XF load at offset of `words` data words after `skip` others (kind: ValueKind 0 to 4).
void recordMatrixLoad(u32 offset, u32 kind, u32 src, u32 slot, u32 words, u32 skip);
// The colour registers a replacement wrote from offset on (lightObject: the light just loaded, or 0).
void recordColorRegisters(u32 offset, u32 lightObject);
// A colour register written inside a display list (code 2 fog, 3 XF colour, else TEV colour).
void recordColorWrite(u32 offset, u32 reg, u32 code);
// An enhanced-lighting light block (extension 0x0053) of count lights at offset.
void recordExtraLights(u32 offset, u32 count);
// Notes the identity of the next vertex record at the start of a scanned draw.
void prepareVertexRecord(bool fallback);

// A draw's complete vertex data.
struct VertexBlock {
    u32 offset;          // tape offset of the first vertex
    u32 count;
    u32 stride;
    u32 posOffset;
    u64 drawHash;
    u32 colorOffset;     // 0xFFFF none
    u32 colorSize;
    u32 posSize;         // 2D draws; 0 for 3D
    u32 posFormat;
    u32 texOffset;       // 0xFFFF none
    u32 texSize;
    s32 projectionIndex; // the projection value in force when the data began
};
void recordVertices(const VertexBlock& block);

// The identity of a position array set now (0 when not capturing or locked).
u64 arrayKey();
// The GX current matrix id.
void setCaptureIndex(u32 matrixId);
s32 lastProjectionIndex();
// A raw XF write of count words at address (the judder log's per-draw matrix slots).
void invalidateJudderSlots(u32 address, u32 count);
void setShadowCamera(const float camera[12], const float shadowA[12], const float shadowB[12]);

// Blends colour word a toward b (4 big-endian bytes each) by alpha into out; false when the pair
// is not blendable (true without writing when they are equal).
bool blendColorWord(u32 role, const u8* a, const u8* b, float alpha, u8* out);

} // namespace recomp::interp
