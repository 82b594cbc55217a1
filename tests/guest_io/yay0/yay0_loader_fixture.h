// The Yay0 loader fixture's recompiler input, shared by the test and the build step that builds its
// module: the loader's main.dol and map, and the program's own hook-list line for the unpacker.
#pragma once

#include <filesystem>
#include <string>

#include "recompiler/recompiler.h"
#include "support/fixture_input.h"
#include "support/hook_lines.h"

namespace yay0loader {

inline constexpr const char* kUnpacker = "fn_800071D0__18TKDvdFileInfoBlockFP18TKDvdFileInfoBlock";

// The hook-list lines the program carries for the unpacker.
inline std::string unpackerLines() {
    return tktest::embeddedHookLines([](const std::string& name) { return name == kUnpacker; });
}

// The recompiler's input, from the fixture folder (yay0_loader.dol and .map).
inline tkrc::Input input(const std::filesystem::path& dir) {
    tkrc::Input in = tktest::usFixtureInput(dir, "yay0_loader");
    in.hooks = unpackerLines();
    return in;
}

} // namespace yay0loader
