// Build step of the runtime tests: compiles guest test code into a game module with the module
// build's own compiler and linker flags. Usage: build_guest_module OUT_DIR MODULE_NAME SOURCE...
// The folder of the first source is on the include path.
#include "module_builder.h"

#include <cstdio>
#include <filesystem>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s OUT_DIR MODULE_NAME SOURCE...\n", argv[0]);
        return 2;
    }
    std::vector<std::filesystem::path> sources(argv + 3, argv + argc);
    tktest::ModuleBuildOptions options;
    options.moduleName = argv[2];
    options.extraCompileFlags = {"-I" + sources.front().parent_path().string()};
    tktest::ModuleBuild b = tktest::buildGameModuleFromFiles(argv[1], sources, options);
    if (!b.ok) {
        std::fprintf(stderr, "%s\n", b.output.c_str());
        return 1;
    }
    return 0;
}
