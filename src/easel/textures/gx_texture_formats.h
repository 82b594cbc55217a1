// GX texture and palette format numbers (console SDK numbering, plus the host formats of the texture
// extension) and the text form of palette formats.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

/// Texture formats: the sampled ones (0-14), the copy formats (17 and up) and the host formats (65 and up).
enum GXTexFmt : uint32_t {
  GX_TF_I4 = 0x0,
  GX_TF_I8 = 0x1,
  GX_TF_IA4 = 0x2,
  GX_TF_IA8 = 0x3,
  GX_TF_RGB565 = 0x4,
  GX_TF_RGB5A3 = 0x5,
  GX_TF_RGBA8 = 0x6,
  GX_TF_C4 = 0x8,
  GX_TF_C8 = 0x9,
  GX_TF_C14X2 = 0xA,
  GX_TF_CMPR = 0xE,
  GX_TF_Z8 = 0x11,
  GX_TF_Z16 = 0x13,
  GX_TF_Z24X8 = 0x16,
  GX_CTF_R4 = 0x20,
  GX_CTF_RA4 = 0x22,
  GX_CTF_RA8 = 0x23,
  GX_CTF_YUVA8 = 0x26,
  GX_CTF_A8 = 0x27,
  GX_CTF_R8 = 0x28,
  GX_CTF_G8 = 0x29,
  GX_CTF_B8 = 0x2A,
  GX_CTF_RG8 = 0x2B,
  GX_CTF_GB8 = 0x2C,
  GX_CTF_Z4 = 0x30,
  GX_CTF_Z8M = 0x39,
  GX_CTF_Z8L = 0x3A,
  GX_CTF_Z16L = 0x3C,
  GX_TF_R8_PC = 65,
  GX_TF_RG8_PC = 67,
  GX_TF_RGBA8_PC = 70,
  GX_TF_BC1_PC = 78,
};

/// Palette entry formats (16 bits each).
enum GXTlutFmt : uint32_t {
  GX_TL_IA8 = 0,
  GX_TL_RGB565 = 1,
  GX_TL_RGB5A3 = 2,
};

/// "GX_TL_IA8", "GX_TL_RGB565", "GX_TL_RGB5A3", else "GXTlutFmt(n)"; width and alignment apply to the text.
template <>
struct fmt::formatter<GXTlutFmt> : fmt::formatter<fmt::string_view> {
  template <typename Ctx>
  auto format(GXTlutFmt value, Ctx& ctx) const {
    switch (value) {
    case GX_TL_IA8: return fmt::formatter<fmt::string_view>::format("GX_TL_IA8", ctx);
    case GX_TL_RGB565: return fmt::formatter<fmt::string_view>::format("GX_TL_RGB565", ctx);
    case GX_TL_RGB5A3: return fmt::formatter<fmt::string_view>::format("GX_TL_RGB5A3", ctx);
    }
    const std::string text = fmt::format("GXTlutFmt({})", static_cast<uint32_t>(value));
    return fmt::formatter<fmt::string_view>::format(text, ctx);
  }
};
