// Menu textures of the restored content's windows, made by the graphics layer unless a test
// installs its own maker.
#include "recomp/unused2/restored.h"

#include "easel/imgui_glue.h"

namespace recomp::unused2 {

namespace {
u64 (*gMake)(int, int, const u8*) = nullptr;
} // namespace

u64 makeMenuTexture(int width, int height, const u8* rgba) {
    return gMake ? gMake(width, height, rgba) : easel_imgui_add_texture(width, height, rgba);
}

namespace testing {
void setTextureMaker(u64 (*make)(int width, int height, const u8* rgba)) { gMake = make; }
} // namespace testing

} // namespace recomp::unused2
