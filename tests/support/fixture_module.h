// The body of a build step that makes a test fixture's module once per build: the fixture's recompiler
// input recompiled and built into a module with the module build's own flags.
#pragma once

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "recompiler/recompiler.h"
#include "support/module_builder.h"

namespace tktest {

// main() of such a step: `tool FIXTURE_DIR OUT_DIR`; `input` makes the recompiler's input from
// FIXTURE_DIR, and OUT_DIR gets module.so. A failure is said under the tool's name, exit code 1.
template <class MakeInput>
int fixtureModuleMain(int argc, char** argv, MakeInput input) {
    const std::string tool = std::filesystem::path(argv[0]).filename().string();
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FIXTURE_DIR OUT_DIR\n", tool.c_str());
        return 2;
    }
    try {
        const tkrc::Input in = input(std::filesystem::path(argv[1]));
        tkrc::Output out;
        std::string error;
        if (!tkrc::recompile(in, out, error)) {
            std::fprintf(stderr, "%s: recompile: %s\n", tool.c_str(), error.c_str());
            return 1;
        }
        const ModuleBuild build = buildGameModule(argv[2], moduleSources(out.files));
        if (!build.ok) {
            std::fprintf(stderr, "%s: module build: %s\n", tool.c_str(), build.output.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", tool.c_str(), e.what());
        return 1;
    }
    return 0;
}

} // namespace tktest
