// The patch-line fixture's recompiler input, shared by the test and the build step that builds its
// module: the fixture's main.dol and map, and a hook list whose patch lines name its function bump.
#pragma once

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "recompiler/recompiler.h"
#include "support/fixture_input.h"

namespace patchlines {

// The address of a function in a symbol map; 0 when it is not there.
inline uint32_t mapAddress(const std::string& map, const std::string& name) {
    std::istringstream in(map);
    for (std::string line; std::getline(in, line);) {
        unsigned addr = 0;
        if (line.rfind(name + " = .text:", 0) == 0 && std::sscanf(line.c_str() + name.size(), " = .text:0x%x", &addr) == 1)
            return addr;
    }
    return 0;
}

// Two hooks, and two patch lines for bump's first instruction: switch 9 (+3) listed before switch 5 (+2).
inline std::string hooksText(uint32_t bump) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "wrapped\nstop_here\n"
                  "patch 9 %08X 38630003\n"
                  "patch 5 %08X 38630002\n",
                  bump, bump);
    return buf;
}

// The recompiler's input for the US build, from the fixture folder (patch_lines.dol and .map).
inline tkrc::Input input(const std::filesystem::path& dir) {
    tkrc::Input in = tktest::usFixtureInput(dir, "patch_lines");
    in.hooks = hooksText(mapAddress(in.symbols, "bump"));
    return in;
}

} // namespace patchlines
