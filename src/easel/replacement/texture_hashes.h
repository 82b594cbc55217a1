// The texture and palette hashes that pack files are named by, computed from a texture object as the
// game loaded it.
#pragma once

#include "easel/gx/state.h"
#include "easel/replacement/replacement_key.h"

#include <cstdint>
#include <optional>

namespace easel::texture {

/// Bytes of the texture's first level, whole GX tiles or blocks.
uint32_t level0_byte_size(const gx::TexMapSlot& texture);
/// Width, height, format, has-TLUT flag and XXH64 of level 0 (0 without texels); TLUT hash 0.
ReplacementKey texture_hash(const gx::TexMapSlot& texture);
/// XXH64 of the palette entries from the smallest to the largest index level 0 uses; nothing for formats
/// without palette or when that range passes the palette's end.
std::optional<uint64_t> tlut_hash(const gx::TexMapSlot& texture, const uint8_t* palette, uint64_t palette_bytes);
/// tlut_hash with the palette of the GX state's slot the texture names.
std::optional<uint64_t> tlut_hash_from_slot(const gx::TexMapSlot& texture);
/// Smallest and largest palette index in `size` bytes of C4, C8 or C14X2 texels; false for other formats.
bool scan_palette_indices(uint32_t format, const uint8_t* texels, uint64_t size, uint32_t& smallest,
                          uint32_t& largest);

} // namespace easel::texture
