// The C entry points of recording and replay: thin wrappers over the FIFO.
#include "easel/gx/easel_gx.h"

#include "easel/gx/api/gx_api.h"
#include "easel/gx/fifo.h"
#include "easel/gx/writer.h"
#include "easel/window.h"

namespace fifo = easel::gx::fifo;

extern "C" {

// The caller owns the buffer and must keep it valid until easel_gx_end_record.
void easel_gx_begin_record(uint8_t* data, uint32_t capacity) { fifo::begin_record(data, capacity); }
uint32_t easel_gx_end_record(void) { return fifo::end_record(); }
uint32_t easel_gx_record_size(void) { return fifo::record_size(); }
void easel_gx_replay(const uint8_t* data, uint32_t count) { fifo::replay(data, count); }
// While a recording is open, the bytes are appended to it, so recordings can nest by value.
// Otherwise they are replayed at once.
void easel_gx_write_recorded(const uint8_t* data, uint32_t count) {
  if (!fifo::is_recording()) {
    fifo::replay(data, count);
    return;
  }
  easel::gx::write_bytes(data, count);
}
void easel_gx_share_recording(uint8_t join) { fifo::share_recording(join != 0); }
uint64_t easel_gx_stream_position(void) { return fifo::stream_position(); }

// The flush has to come first, so that whatever it adds to the stream is covered by the drain.
void easel_gx_drain(void) {
  GXFlush();
  fifo::drain();
}

// Reports the framebuffer size of the window, not a ratio. Either pointer may be null when the
// caller needs one dimension.
void easel_get_display_scale(uint32_t* width, uint32_t* height) {
  const EaselWindowSize size = easel::window::get_window_size();
  if (width) *width = static_cast<uint32_t>(size.fb_width);
  if (height) *height = static_cast<uint32_t>(size.fb_height);
}

} // extern "C"
