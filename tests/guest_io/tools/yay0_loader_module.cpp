// Build step of the Yay0 hook tests: the loader fixture recompiled with the program's hook-list line
// for the unpacker and built into a module with the module build's own flags, once per build rather
// than in each test's process. Usage: yay0_loader_module FIXTURE_DIR OUT_DIR; OUT_DIR gets module.so.
#include <cstdio>
#include <exception>
#include <string>

#include "support/module_builder.h"
#include "yay0/yay0_loader_fixture.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FIXTURE_DIR OUT_DIR\n", argv[0]);
        return 2;
    }
    try {
        const tkrc::Input in = yay0loader::input(argv[1]);
        tkrc::Output out;
        std::string error;
        if (!tkrc::recompile(in, out, error)) {
            std::fprintf(stderr, "yay0_loader_module: recompile: %s\n", error.c_str());
            return 1;
        }
        const tktest::ModuleBuild build = tktest::buildGameModule(argv[2], tktest::moduleSources(out.files));
        if (!build.ok) {
            std::fprintf(stderr, "yay0_loader_module: module build: %s\n", build.output.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "yay0_loader_module: %s\n", e.what());
        return 1;
    }
    return 0;
}
