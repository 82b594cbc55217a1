// Outfit recolouring: when the game sets up a texture object over one of the hero's known outfit
// textures, the object gets a host copy of the texels in which the chosen parts' colours (or the
// compressed blocks' endpoint colours) are recoloured with their shading kept.
#pragma once

#include "recomp/ctx.h"

#include <string_view>
#include <vector>

namespace recomp {

// One known outfit texture: the FNV-1a 64 of its texel bytes, its model format code (7 RGB565,
// 10 CMPR), size and classifier mode.
struct OutfitTexture {
    u64 hash;
    u32 code;
    u32 width, height;
    int mode;
};
// The embedded table's rows; malformed rows are left out.
std::vector<OutfitTexture> parseOutfitTextures(std::string_view text);

// The part a colour belongs to in that mode, or -1.
int classifyOutfitColour(float r, float g, float b, int mode);
// A texel's colour given the part's picked colour and the part's average luminance.
void shadeOutfitColour(const float texel[3], u32 colour, float average, float out[3]);
// Writes recoloured endpoints into a CMPR block, keeping its mode (four colours when endpoint 0 is
// the greater, else three and transparent) by swapping the endpoints and remapping the indices.
void writeCmprEndpoints(u8* block, u16 new0, u16 new1);
// FNV-1a 64 of guest bytes.
u64 guestFnv1a64(u32 addr, u32 size);
// The colour key of the looks in force: every switch and colour changes it.
u64 outfitColourKey();

namespace outfit {
// The texels to set the texture object up over, or null for the game's own (gx_hle.h's
// recolourTexture answers with this unless a test installed its own). The bytes stay valid for the
// life of the process.
const void* recolourTexture(u32 image, u32 width, u32 height, u32 format);
} // namespace outfit

namespace testing {
// Replaces the known textures (tests' own rows) and empties both caches.
void setOutfitTextures(const std::vector<OutfitTexture>& rows);
// Empties both caches and the log count; the table goes back to the embedded one.
void resetOutfitRecolour();
// Recoloured copies made and whole textures hashed so far.
u32 outfitCopiesMade();
u32 outfitHashesComputed();
} // namespace testing

} // namespace recomp
