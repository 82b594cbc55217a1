// A built game module loaded with a service table of the test's own (the
// runtime's with some entries replaced: the poll's flag and slow path, the
// hardware-register reads), made the current module.
#pragma once

#include <filesystem>
#include <string>

#include "recomp/module_abi.h"

namespace tktest {

// Loads the module and hands it api, which must outlive it (the module keeps
// what it reads at its entry). Empty, or what failed.
std::string loadModuleWithApi(const std::filesystem::path& module, const recomp::RuntimeApi& api);

} // namespace tktest
