// The C entry points through which other subsystems write, record and replay the GX command stream and
// set GX options.
#pragma once

#include <stdint.h>

extern "C" {

// Recording and replay (frame interpolation).
void easel_gx_begin_record(uint8_t* data, uint32_t capacity);
uint32_t easel_gx_end_record(void);
uint32_t easel_gx_record_size(void);
void easel_gx_replay(const uint8_t* data, uint32_t count);
/// Writes bytes recorded earlier to this thread's current stream: its active recording, else the FIFO
/// (published), where easel_gx_replay refuses a recording.
void easel_gx_write_recorded(const uint8_t* data, uint32_t count);
void easel_gx_share_recording(uint8_t join);
uint64_t easel_gx_stream_position(void);
/// The next GXBegin writes the whole vertex state (descriptor, formats, generation mode) again: a
/// stream that begins mid-frame (a frame capture cut at a retrace) then carries what its draws need.
void easel_gx_rewrite_vertex_state(void);
/// Bytes written so far of the draw begun and not yet ended in this thread's current stream (its
/// recording, else the FIFO), header and vertices; UINT32_MAX when that stream holds no such draw.
uint32_t easel_gx_open_draw_size(void);
/// Copies those bytes to out (which may be null) and takes the draw out of the stream unprocessed; its
/// batch ends without a GXEnd, and the next GXBegin writes the vertex state again.
void easel_gx_take_open_draw(uint8_t* out);
/// Writes the pending API state, then drains the FIFO.
void easel_gx_drain(void);

// Options read by the processing side.
void easel_gx_set_accuracy(uint32_t mask);
uint32_t easel_gx_get_accuracy(void);
void easel_gx_set_texgen_beyond(uint32_t option);
uint32_t easel_gx_get_texgen_beyond(void);
void easel_gx_set_viewport_policy(int32_t mode);
/// The window-size record's frame-buffer width and height; either pointer may be null.
void easel_get_display_scale(uint32_t* width, uint32_t* height);

// Host memory that stream commands may point into.
void easel_gx_register_memory(const void* base, uint64_t size);
void easel_gx_unregister_memory(const void* base);

// Extension commands of other subsystems.
void easel_gx_set_raw_viewport(float left, float top, float width, float height, float znear, float zfar);
void easel_gx_set_raw_scissor(uint32_t left, uint32_t top, uint32_t width, uint32_t height);
void easel_gx_set_raw_projection(const uint32_t* matrix);
void easel_gx_set_option50(uint8_t enable, uint32_t color);
void easel_gx_set_option51(uint8_t no_cull);
void easel_gx_set_option1000(float bias, float slope, float front_bias, float front_slope, float clamp);
void easel_gx_save_state(uint8_t slot);
void easel_gx_restore_state(uint8_t slot);
void easel_gx_set_efb_copy_mode(uint8_t mode);
void easel_gx_set_option68(uint32_t tag);
void easel_gx_set_option63(uint8_t flags);
void easel_gx_set_suppress(uint8_t suppress);
void easel_gx_begin_offscreen(uint32_t width, uint32_t height);
void easel_gx_end_offscreen(void);
void easel_gx_set_option52(uint8_t draw_class);
void easel_gx_set_option55(uint8_t mode);
void easel_gx_set_enhanced_lights(const uint32_t* records, uint32_t count);
void easel_gx_enhanced_scene_end(void);
}
