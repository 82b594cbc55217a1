// The vertex layout the command stream holds for the next draw, decoded from the host API's words.
#include "easel/gx/api/stream_layout.h"

#include "easel/gx/api/api_state.h"
#include "easel/gx/stream.h"
#include "easel/gx/vertex_layout.h"

#include <algorithm>
#include <iterator>

namespace easel::gx {

namespace {

// The last layout decoded per format, with the words and knowledge it came from.
struct Decoded {
  bool valid = false;
  uint32_t words[6] = {};
  StreamLayout layout{};
};
Decoded g_decoded[8];

} // namespace

const StreamLayout& stream_layout(uint32_t format) {
  const GXApiState& a = g_apiState;
  format &= 7;
  // Pending words are written by the draw's own flush, before its header.
  const bool descriptor = (a.layoutInStream & kLayoutDescriptor) || (a.dirtyGroups & kGroupVertexDescriptor);
  const bool formats =
      (a.layoutInStream >> format & 1) || ((a.dirtyGroups & kGroupVertexFormats) && (a.dirtyVtxFmts >> format & 1));
  const uint32_t known = (descriptor ? 1u : 0u) | (formats ? 2u : 0u);
  const uint32_t words[6] = {a.vtxDescLo, a.vtxDescHi, a.vtxFmtA[format], a.vtxFmtB[format], a.vtxFmtC[format], known};
  Decoded& d = g_decoded[format];
  if (d.valid && std::equal(std::begin(words), std::end(words), d.words)) return d.layout;
  std::copy(std::begin(words), std::end(words), d.words);
  StreamLayout& l = d.layout;
  l = StreamLayout{};
  l.descriptor_known = descriptor;
  l.format_known = formats;
  decode_vertex_descriptor_lo(words[0], l.desc);
  decode_vertex_descriptor_hi(words[1], l.desc);
  decode_vertex_format_a(words[2], l.fmt);
  decode_vertex_format_b(words[3], l.fmt);
  decode_vertex_format_c(words[4], l.fmt);
  l.size = descriptor && formats ? layout_vertex_size(l.desc, l.fmt) : kInvalidVertexSize;
  d.valid = true;
  return l;
}

void forget_stream_layout() { g_apiState.layoutInStream = 0; }

} // namespace easel::gx
