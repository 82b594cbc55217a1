// Fuzzes the font decoder and the text layout on what it decoded.
#include "recomp/unused2/game_font.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace recomp::unused2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const GameFont f = decodeFont({data, size});
    if (f.atlas.size() > kMaxFontAtlas) __builtin_trap();
    if (!f.ready) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
    const TextRaster r = rasterGameText(f, text);
    if (r.rgba.size() != static_cast<size_t>(r.width) * r.height * 4) __builtin_trap();
    return 0;
}
