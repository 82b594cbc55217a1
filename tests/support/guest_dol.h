// A DOL's sections copied into guest memory, as the program's loader places them, for tests that run
// recompiled fixtures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace tktest {

// A whole file's bytes (empty when it cannot be read).
std::vector<uint8_t> readBytes(const std::filesystem::path& path);
// Copies the DOL's text and data sections to their addresses in recomp::g_mem and clears its BSS.
void copyDolSections(const std::vector<uint8_t>& dol);

} // namespace tktest
