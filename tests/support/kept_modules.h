// Game modules that tests built with the program's module build, kept in the build folder under
// their module key, so that each test game is built once per build folder: a later test (in a
// process of its own) that needs the same module copies it instead of compiling it again. The key
// decides, as it does for players: the program version, the recompiler, the carried runtime texts,
// the toolchain, the compiler options, the processor and the game data all enter it.
#pragma once

#include <filesystem>
#include <string>

namespace tktest {

// Copies the module kept under `key` (module.so, module.sha256, module.key, recompiler.log) into
// `moduleFolder`; false when none is kept or it cannot be copied. The caller then checks that the
// installed module is current, as the program's start-up does.
bool restoreKeptModule(const std::string& key, const std::filesystem::path& moduleFolder);

// Keeps the module installed in `moduleFolder` under the key its module.key holds (a module kept
// already stays as it is).
void keepModule(const std::filesystem::path& moduleFolder);

} // namespace tktest
