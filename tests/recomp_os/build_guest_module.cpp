// Build step: compiles the OS tests' guest code into a game module with the module build's own
// compiler and linker flags. Usage: build_guest_module OUT_DIR SOURCE_DIR
#include "module_builder.h"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUT_DIR SOURCE_DIR\n", argv[0]);
        return 2;
    }
    std::filesystem::path src(argv[2]);
    tktest::ModuleBuildOptions options;
    options.moduleName = "os_guest.so";
    options.extraCompileFlags = {"-I" + src.string()};
    tktest::ModuleBuild b = tktest::buildGameModuleFromFiles(argv[1], {src / "os_guest.cpp"}, options);
    if (!b.ok) {
        std::fprintf(stderr, "%s\n", b.output.c_str());
        return 1;
    }
    return 0;
}
