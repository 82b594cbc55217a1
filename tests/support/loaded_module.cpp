// Loading a game module with a test's service table.
#include "support/loaded_module.h"

#include <dlfcn.h>

#include "recomp/core/module_loader.h"

namespace tktest {

std::string loadModuleWithApi(const std::filesystem::path& module, const recomp::RuntimeApi& api) {
    // RTLD_NOW makes an unresolved import fail here, not at a later call.
    void* lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return "the module did not load: " + std::string(dlerror());
    auto init = reinterpret_cast<recomp::ModuleInitFn>(dlsym(lib, TK_MODULE_INIT_SYMBOL));
    // A library without the init symbol ends in the same message as one whose entry returns null.
    const recomp::GameModule* m = init ? init(&api) : nullptr;
    if (!m) return "the module refused its service table";
    recomp::setGameModule(m);
    return {};
}

} // namespace tktest
