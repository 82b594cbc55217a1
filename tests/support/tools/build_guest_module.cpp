// Build step of the runtime tests: compiles guest test code into a game module with the module
// build's own compiler and linker flags. Usage: build_guest_module [--tsan] OUT_DIR MODULE_NAME
// SOURCE... The folder of the first source is on the include path; --tsan instruments the module
// for ThreadSanitizer.
#include "module_builder.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

int main(int argc, char** argv) {
    tktest::ModuleBuildOptions options;
    const char* self = argv[0];
    if (argc > 1 && std::strcmp(argv[1], "--tsan") == 0) {
        options.threadSanitizer = true;
        argv++;
        argc--;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s [--tsan] OUT_DIR MODULE_NAME SOURCE...\n", self);
        return 2;
    }
    std::vector<std::filesystem::path> sources(argv + 3, argv + argc);
    options.moduleName = argv[2];
    options.extraCompileFlags = {"-I" + sources.front().parent_path().string()};
    tktest::ModuleBuild b = tktest::buildGameModuleFromFiles(argv[1], sources, options);
    if (!b.ok) {
        std::fprintf(stderr, "%s\n", b.output.c_str());
        return 1;
    }
    return 0;
}
