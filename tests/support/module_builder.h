// Builds a game module from C++ sources the way the program's module build
// does: the carried headers in include/recomp/, module_rt.cpp beside the
// sources, the same clang and lld flags, one shared object.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tktest {

// clang++ flags of every module source (besides -I and -c/-o).
const std::vector<std::string>& moduleCompileFlags();
// ld.lld flags of the module link (besides the objects and -o).
const std::vector<std::string>& moduleLinkFlags();

// A source given as text, written to src/<name> of the build folder. Only
// .cpp and .cc files are compiled; others (funcs.h) are written for inclusion.
struct ModuleSource {
    std::string name; // file name, e.g. "funcs_000.cpp"
    std::string text;
};

struct ModuleBuild {
    bool ok = false;
    std::filesystem::path path; // the module, when ok
    std::string output;         // the failing tool's command line and output, when not ok
};

struct ModuleBuildOptions {
    std::string moduleName = "module.so";
    bool withRuntimeSupport = true; // add the carried module_rt.cpp
    unsigned jobs = 2;              // compilers run at once
    std::vector<std::string> extraCompileFlags;
    // Instrumented for ThreadSanitizer: the module then imports the sanitizer's runtime from the
    // program that loads it, so it is linked without --no-undefined and -nostdlib.
    bool threadSanitizer = false;
    // Each object's compiler writes the files it read into obj/<stem>.d beside it (make's syntax).
    bool dependencyFiles = false;
    // Replacement texts for carried files ("ctx.h", "module_abi.h", "module_rt.cpp").
    std::map<std::string, std::string> textOverrides;
};

// Sources from (name, text) pairs, as the recompiler hands its files out.
std::vector<ModuleSource> moduleSources(const std::vector<std::pair<std::string, std::string>>& files);

// Builds in dir (created): dir/include/recomp/{ctx.h,module_abi.h},
// dir/src/..., dir/obj/... (with dependencyFiles, dir/obj/<stem>.d too), dir/<moduleName>.
ModuleBuild buildGameModule(const std::filesystem::path& dir, const std::vector<ModuleSource>& sources,
                            const ModuleBuildOptions& options = {});

// The same for source files that already exist (copied into dir/src).
ModuleBuild buildGameModuleFromFiles(const std::filesystem::path& dir,
                                     const std::vector<std::filesystem::path>& sources,
                                     const ModuleBuildOptions& options = {});

// The runtime's carried module texts, as the program would write them.
std::string carriedText(const std::string& name); // "ctx.h", "module_abi.h", "module_rt.cpp"

// Paths of the tools the module build uses.
std::filesystem::path clangPath();
std::filesystem::path lldPath();

} // namespace tktest
