// Debug groups and markers of the host GX API, carried by extension commands.
#include "easel/gx/api/gx_api.h"

#include "easel/gx/stream.h"
#include "easel/gx/writer.h"
#include "easel/log.h"

#include <cstring>

namespace easel::gx {

void write_debug_label(const char* text) {
  size_t length = std::strlen(text);
  if (length > 0xFFFF) {
    LogModule{"easel::gx"}.report(EASEL_LOG_WARNING, "Debug marker size over u16 max, truncating");
    length = 0xFFFF;
  }
  write_u16(static_cast<uint16_t>(length));
  write_bytes(text, static_cast<uint32_t>(length));
}

} // namespace easel::gx

using namespace easel::gx;

extern "C" {

void GXPushDebugGroup(const char* label) {
  write_extension(GX_EASEL_PUSH_DEBUG_GROUP);
  write_debug_label(label);
}

void GXPopDebugGroup(void) { write_extension(GX_EASEL_POP_DEBUG_GROUP); }

void GXInsertDebugMarker(const char* text) {
  write_extension(GX_EASEL_DEBUG_MARKER);
  write_debug_label(text);
}

} // extern "C"
