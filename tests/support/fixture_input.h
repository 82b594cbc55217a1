// A fixture's recompiler input for the US build: its main.dol and symbol map, from the fixture folder.
#pragma once

#include <filesystem>
#include <string>

#include "recompiler/recompiler.h"
#include "support/temp_dir.h"

namespace tktest {

// STEM.dol and STEM.map from DIR; the hook list is the caller's.
inline tkrc::Input usFixtureInput(const std::filesystem::path& dir, const std::string& stem) {
    tkrc::Input in;
    const std::string dol = readFile(dir / (stem + ".dol"));
    in.dol.assign(dol.begin(), dol.end());
    in.symbols = readFile(dir / (stem + ".map"));
    in.version = "GTKE52";
    return in;
}

} // namespace tktest
