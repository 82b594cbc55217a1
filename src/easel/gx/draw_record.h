// A recorded GX draw: what draw submission leaves in the frame and the render worker executes.
#pragma once

#include "easel/gx/shader/shader_gen.h"
#include "easel/gx/state.h"

#include <cstddef>
#include <cstdint>

namespace easel::gx {

/// The shader's per-draw immediate data.
using Immediate = gfx::GxImmediate;

/// The payload of a GX draw command (120 bytes).
struct DrawRecord {
  uint64_t pipeline; ///< pipeline id (0: none)
  uint64_t textures; ///< texture bind-group key (0: the shader samples no texture)
  StorageRange vertices;
  StorageRange indices; ///< size 0: the draw has no index data
  StorageRange uniforms;
  Immediate immediate;
  uint32_t vertexCount;
  uint32_t indexCount; ///< 0: not indexed
  uint32_t instanceCount;
  int32_t dstAlpha; ///< -1: constant destination alpha off
};
static_assert(sizeof(DrawRecord) == 120);
static_assert(offsetof(DrawRecord, immediate) == 40);

/// A draw command's 128 bytes: the record, then where the Immediate block lies in the uniform region when
/// the device reads it from a uniform binding (this Dawn build grants 16 bytes of immediates, not 64).
struct GxDrawPayload {
  DrawRecord record;
  uint32_t immediateOffset;
  uint32_t reserved;
};
static_assert(sizeof(GxDrawPayload) == 128);

inline const GxDrawPayload& payload_of(const DrawRecord& record) {
  return *reinterpret_cast<const GxDrawPayload*>(&record);
}

} // namespace easel::gx
