// Build step of the tests that run a cross-compiled game: its disc identified, its main.dol
// recompiled and built into a module by the program's own module build, once per build rather than
// in each test's process, where a busy machine made the build take most of a test's time. Usage:
// cross_game_module GAME_DIR OUT_DIR [SDK,NAMES]: GAME_DIR holds game.dol and game.map, the named
// SDK stubs (the default set when none are named) become host-replaced units; OUT_DIR gets the
// installed module.so with its module.sha256, module.key and recompiler.log.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "fixtures.h"
#include "own_folders.h"
#include "setup/module_build.h"
#include "setup/module_key.h"

namespace {

namespace fs = std::filesystem;

int fail(const std::string& what) {
    std::fprintf(stderr, "cross_game_module: %s\n", what.c_str());
    return 1;
}

std::vector<std::string> names(const std::string& list) {
    std::vector<std::string> out;
    std::istringstream in(list);
    for (std::string name; std::getline(in, name, ',');)
        if (!name.empty()) out.push_back(name);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s GAME_DIR OUT_DIR [SDK,NAMES]\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[2];
    try {
        // The module build keeps its folders under the per-user ones: a build step makes none in the account's.
        const tktest::OwnFolders folders;
        mbtest::Sandbox box;
        mbtest::DiscGame game(argv[1]);
        std::string error;
        if (!game.prepare(box.root() / "game.iso", argc == 4 ? names(argv[3]) : std::vector<std::string>{}, error))
            return fail("preparing the disc: " + error);
        setup::BuildProgress progress;
        if (!setup::buildGameModule(game.image, progress, error)) return fail("module build: " + error);
        // A test that finds OUT_DIR whole finds the module of these inputs: an older one goes first.
        std::error_code ec;
        fs::remove_all(out, ec);
        fs::create_directories(out);
        // The module last: the build's output is whole once it is there.
        for (const char* name : {"module.sha256", "module.key", "recompiler.log", "module.so"})
            fs::copy_file(setup::moduleDir(game.image.release) / name, out / name);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return 0;
}
