// Host frame-buffer copies: the texture-copy setters and GXCopyTex, the copy clear, clamp and filter;
// display copies do nothing here.
#include "easel/gx/api/api_state.h"
#include "easel/gx/api/bits.h"
#include "easel/gx/api/gx_api.h"
#include "easel/gx/fifo.h"
#include "easel/gx/stream.h"
#include "easel/gx/writer.h"

using namespace easel::gx;

extern "C" {

// Each 16-bit argument is widened to a 32-bit word, so 16 bytes follow the command. Nothing is
// copied yet; the rectangle goes ahead of the GXCopyTex that starts the copy.
void GXSetTexCopySrc(uint16_t left, uint16_t top, uint16_t width, uint16_t height) {
  write_extension(GX_EASEL_COPY_SOURCE);
  for (uint32_t v : {left, top, width, height}) write_u32(v);
}

// The payload is three 32-bit words and one byte, 13 bytes in all, so a reader must not expect a
// padded last word.
void GXSetTexCopyDst(uint16_t width, uint16_t height, uint32_t format, uint8_t mipmap) {
  write_extension(GX_EASEL_COPY_DEST);
  write_u32(width);
  write_u32(height);
  write_u32(format);
  write_u8(mipmap);
}

// The address travels in its own 64-bit command ahead of the BP load, because a host pointer does
// not fit a 24-bit register value.
void GXCopyTex(void* dest, uint8_t clear) {
  GXApiState& a = g_apiState;
  write_extension(GX_EASEL_COPY_ADDRESS);
  write_u64(reinterpret_cast<uint64_t>(dest));
  // The mask clears the register byte, bit 14 and bit 11 but keeps the clamp bits that
  // GXSetCopyClamp stored. With a stored word of 3 and clear set, the result is 0x52000803.
  a.copyControl = (a.copyControl & 0x00FFB7FF) | 0x52000000 | uint32_t{clear != 0} << 11;
  write_bp_load(a.copyControl);
  // The copy is processed now, not at the next draw.
  fifo::publish();
}

// The clear colour is split over two registers and the depth takes a third. For r 0x10, g 0x20, b
// 0x30, a 0xFF the words are 0x4F00FF10 and 0x50002030.
void GXSetCopyClear(GXColor color, uint32_t z) {
  write_bp_load(bp_word(0x4F, uint32_t{color.a} << 8 | color.r));
  write_bp_load(bp_word(0x50, uint32_t{color.g} << 8 | color.b));
  write_bp_load(bp_word(0x51, z & 0xFFFFFF));
}

// The aa flag and the sample pattern are ignored; the seven vertical weights are what gets sent.
void GXSetCopyFilter(uint8_t aa, const uint8_t pattern[12][2], uint8_t vertical_filter, const uint8_t coefficients[7]) {
  static constexpr uint8_t kDefault[7] = {0, 0, 21, 22, 21, 0, 0};
  // The default weights add up to 64. They also stand in when the filter is on but no coefficients
  // are given, so a null pointer is never read.
  const uint8_t* c = vertical_filter && coefficients ? coefficients : kDefault;
  auto k = [c](int i) { return uint32_t{c[i]} & 0x3F; };
  // Six bits per weight put four in the first register and three in the second. The defaults give
  // 0x53595000 and 0x54000015.
  write_bp_load(bp_word(0x53, k(0) | k(1) << 6 | k(2) << 12 | k(3) << 18));
  write_bp_load(bp_word(0x54, k(4) | k(5) << 6 | k(6) << 12));
}

// Changes the stored word without sending it; the next GXCopyTex carries the clamp bits along.
void GXSetCopyClamp(uint32_t clamp) { g_apiState.copyControl = set_bits(g_apiState.copyControl, 0, 2, clamp & 3); }

void GXSetDispCopySrc(uint16_t, uint16_t, uint16_t, uint16_t) {}
void GXSetDispCopyDst(uint16_t, uint16_t) {}
uint32_t GXSetDispCopyYScale(float) { return 0; }
void GXSetDispCopyGamma(uint32_t) {}
void GXCopyDisp(void*, uint8_t) {}

// Works in place too: with in equal to out the copy is skipped, and each field is then read before
// it is overwritten.
void GXAdjustForOverscan(const easel::vi::GXRenderModeObj* in, easel::vi::GXRenderModeObj* out, uint16_t hor,
                         uint16_t ver) {
  if (in != out) *out = *in;
  out->fb_width = static_cast<uint16_t>(in->fb_width - 2 * hor);
  // Scales the vertical margin from XFB lines to EFB lines: 16 lines at each end of a 480-line XFB
  // take 16 lines from a 240-line EFB. This must run before xfb_height is reduced, since in and
  // out may be the same object. A zero XFB height leaves the EFB height alone instead of dividing
  // by zero.
  out->efb_height = static_cast<uint16_t>(in->efb_height - (in->xfb_height ? 2u * ver * in->efb_height / in->xfb_height : 0));
  // A single-field XFB on a mode without bit 1 of the TV mode loses one margin only.
  const bool single_field = in->xfb_mode == 0 && !(in->vi_tv_mode & 2);
  out->xfb_height = static_cast<uint16_t>(in->xfb_height - (single_field ? ver : 2 * ver));
  out->vi_width = static_cast<uint16_t>(in->vi_width - 2 * hor);
  out->vi_height = static_cast<uint16_t>(in->vi_height - 2 * ver);
  // The origin moves by one margin while the size lost two, which keeps the picture centred.
  out->vi_x_origin = static_cast<uint16_t>(in->vi_x_origin + hor);
  out->vi_y_origin = static_cast<uint16_t>(in->vi_y_origin + ver);
}

} // extern "C"
