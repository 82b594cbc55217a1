// The extension-command entry points of other subsystems: one command each, in stream order with GX work.
#include "easel/gx/easel_gx.h"

#include "easel/gx/fifo.h"
#include "easel/gx/stream.h"
#include "easel/gx/writer.h"

#include <algorithm>

using namespace easel::gx;

extern "C" {

// Six floats follow in parameter order, unconverted. The API's own state block is not touched
// here, so it does not learn of this viewport.
void easel_gx_set_raw_viewport(float left, float top, float width, float height, float znear, float zfar) {
  write_extension(GX_EASEL_SET_VIEWPORT);
  for (float f : {left, top, width, height, znear, zfar}) write_f32(f);
}

// The values go out as plain pixels, without the 342 offset that GXSetScissor adds for the console
// registers.
void easel_gx_set_raw_scissor(uint32_t left, uint32_t top, uint32_t width, uint32_t height) {
  write_extension(GX_EASEL_SET_SCISSOR);
  for (uint32_t v : {left, top, width, height}) write_u32(v);
}

// The matrix is passed as 16 raw words, so the bit patterns reach the stream unchanged; the caller
// must supply all 16.
void easel_gx_set_raw_projection(const uint32_t* matrix) {
  write_extension(GX_EASEL_SET_PROJECTION);
  for (int i = 0; i < 16; i++) write_u32(matrix[i]);
}

void easel_gx_set_option50(uint8_t enable, uint32_t color) {
  write_extension(GX_EASEL_WIREFRAME);
  write_u8(enable);
  write_u32(color);
}

void easel_gx_set_option51(uint8_t no_cull) {
  write_extension(GX_EASEL_NO_CULL);
  write_u8(no_cull);
}

void easel_gx_set_option1000(float bias, float slope, float front_bias, float front_slope, float clamp) {
  write_extension(GX_EASEL_DEPTH_BIAS);
  for (float f : {bias, slope, front_bias, front_slope, clamp}) write_f32(f);
}

// Shared form of the commands with a one-byte payload: the extension header, then the value as
// given, with no range check.
static void write_byte_command(uint16_t subcommand, uint8_t value) {
  write_extension(subcommand);
  write_u8(value);
}

void easel_gx_save_state(uint8_t slot) { write_byte_command(GX_EASEL_SAVE_STATE, slot); }
void easel_gx_restore_state(uint8_t slot) { write_byte_command(GX_EASEL_RESTORE_STATE, slot); }
void easel_gx_set_efb_copy_mode(uint8_t mode) { write_byte_command(GX_EASEL_COPY_SLOT, mode); }
void easel_gx_set_option63(uint8_t flags) { write_byte_command(GX_EASEL_DRAW_FLAGS, flags); }
void easel_gx_set_suppress(uint8_t suppress) { write_byte_command(GX_EASEL_SUPPRESS, suppress); }
void easel_gx_set_option52(uint8_t draw_class) { write_byte_command(GX_EASEL_DRAW_CLASS, draw_class); }
void easel_gx_set_option55(uint8_t mode) { write_byte_command(GX_EASEL_MATERIAL_MODE, mode); }

void easel_gx_set_option68(uint32_t tag) {
  write_extension(GX_EASEL_DRAW_TAG);
  write_u32(tag);
}

void easel_gx_begin_offscreen(uint32_t width, uint32_t height) {
  write_extension(GX_EASEL_BEGIN_OFFSCREEN);
  write_u32(width);
  write_u32(height);
  // In thread mode the processor starts the pass without waiting for the next draw.
  fifo::publish();
}

// Published at once like the begin command, so the end of the pass does not wait for a later draw.
void easel_gx_end_offscreen(void) {
  write_extension(GX_EASEL_END_OFFSCREEN);
  fifo::publish();
}

// Records beyond kMaxLightRecords are dropped. The count byte holds the clamped number, which
// keeps it in step with the words that follow; a reader trusting a larger count would run into the
// next command. A count of zero sends an empty list and never reads the records pointer.
void easel_gx_set_enhanced_lights(const uint32_t* records, uint32_t count) {
  const uint32_t n = std::min(count, kMaxLightRecords);
  write_extension(GX_EASEL_LIGHT_LIST);
  write_u8(static_cast<uint8_t>(n));
  // Records are flat runs of kLightRecordWords words each, so the loop counts words, not records.
  for (uint32_t i = 0; i < n * kLightRecordWords; i++) write_u32(records[i]);
}

void easel_gx_enhanced_scene_end(void) { write_extension(GX_EASEL_SCENE_END); }

} // extern "C"
