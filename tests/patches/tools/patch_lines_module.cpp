// Build step of the patch-line tests: the fixture recompiled with its hook list and built into a
// module with the module build's own flags, once per build rather than in each test's process.
// Usage: patch_lines_module FIXTURE_DIR OUT_DIR; OUT_DIR gets module.so.
#include <cstdio>
#include <exception>
#include <string>

#include "patch_lines_fixture.h"
#include "support/module_builder.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FIXTURE_DIR OUT_DIR\n", argv[0]);
        return 2;
    }
    try {
        const tkrc::Input in = patchlines::input(argv[1]);
        tkrc::Output out;
        std::string error;
        if (!tkrc::recompile(in, out, error)) {
            std::fprintf(stderr, "patch_lines_module: recompile: %s\n", error.c_str());
            return 1;
        }
        const tktest::ModuleBuild build = tktest::buildGameModule(argv[2], tktest::moduleSources(out.files));
        if (!build.ok) {
            std::fprintf(stderr, "patch_lines_module: module build: %s\n", build.output.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "patch_lines_module: %s\n", e.what());
        return 1;
    }
    return 0;
}
