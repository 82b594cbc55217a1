// The vertex layout the command stream holds for the next draw, as far as the host API knows it: the
// descriptor and formats it wrote (or writes with the draw), unless a display list or raw command bytes
// may have changed them since.
#pragma once

#include "easel/gx/state.h"

#include <cstdint>

namespace easel::gx {

/// One vertex format's layout, attributes in GX numbering (GX_VA_NBT's vectors in GX_VA_NRM's slot).
struct StreamLayout {
  bool descriptor_known; ///< the stream holds this descriptor
  bool format_known;     ///< the stream holds this format's words
  uint32_t desc[26];
  VtxAttrFmt fmt[26];
  /// Bytes of one vertex; kInvalidVertexSize unless both parts are known and every type and count used
  /// has a size.
  uint32_t size;
};

/// The layout a draw of `format` (0..7) begun now reads from the stream. Valid until the next call.
const StreamLayout& stream_layout(uint32_t format);
/// Raw command bytes were written: the stream's layout may have changed behind the API.
void forget_stream_layout();

} // namespace easel::gx
