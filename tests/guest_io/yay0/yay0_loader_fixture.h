// The Yay0 loader fixture's recompiler input, shared by the test and the build step that builds its
// module: the loader's main.dol and map, and the program's own hook-list line for the unpacker.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>

#include "recompiler/recompiler.h"
#include "setup/embedded_texts.h"
#include "support/fixture_input.h"

namespace yay0loader {

inline constexpr const char* kUnpacker = "fn_800071D0__18TKDvdFileInfoBlockFP18TKDvdFileInfoBlock";

// The hook-list lines the program carries for the unpacker.
inline std::string unpackerLines() {
    std::istringstream in{std::string(setup::embeddedHooks())};
    std::string out;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (name == kUnpacker) out += line + "\n";
    }
    return out;
}

// The recompiler's input, from the fixture folder (yay0_loader.dol and .map).
inline tkrc::Input input(const std::filesystem::path& dir) {
    tkrc::Input in = tktest::usFixtureInput(dir, "yay0_loader");
    in.hooks = unpackerLines();
    return in;
}

} // namespace yay0loader
