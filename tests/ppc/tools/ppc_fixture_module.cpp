// Build step of the PowerPC differential tests: recompiles the fixtures' DOL and builds its module
// with the module build's own flags, once per build rather than in each test's process, where a busy
// machine made the build take most of a test's time. Usage: ppc_fixture_module exact|player
// FIXTURE_DIR OUT_DIR. "exact" takes the processor's NaN rule, so that NaNs compare bit for bit;
// "player" leaves it out, as the player's module does. OUT_DIR gets module.so and summary.txt, the
// recompiler's summary.
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "recompiler/recompiler.h"
#include "support/module_builder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A splits text that makes the named function's code a host-replaced SDK unit.
std::string splitsFor(const std::string& map, const std::string& name) {
    std::istringstream in(map);
    for (std::string line; std::getline(in, line);) {
        unsigned addr = 0, size = 0;
        if (line.rfind(name + " = .text:", 0) == 0 &&
            std::sscanf(line.c_str() + name.size(), " = .text:0x%x; // type:function size:0x%x", &addr, &size) == 2) {
            char buf[128];
            std::snprintf(buf, sizeof buf, "os/never.c:\n\t.text start:0x%08X end:0x%08X\n", addr, addr + size);
            return buf;
        }
    }
    return {};
}

int fail(const std::string& what) {
    std::fprintf(stderr, "ppc_fixture_module: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 4 ? argv[1] : "";
    if (mode != "exact" && mode != "player") {
        std::fprintf(stderr, "usage: %s exact|player FIXTURE_DIR OUT_DIR\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[2], out = argv[3];
    try {
        tkrc::Input in;
        const std::string dol = tktest::readFile(dir / "fixtures.dol");
        in.dol.assign(dol.begin(), dol.end());
        in.version = "GTKE52";
        in.symbols = tktest::readFile(dir / "fixtures.map");
        // One function host-replaced through the splits, one hooked without a registered
        // hook (its translated body runs through the hook wrapper).
        in.splits = splitsFor(in.symbols, "never_called");
        if (in.splits.empty()) return fail("no never_called in the fixtures' map");
        in.hooks = "double_it\n";
        in.exactNans = mode == "exact";
        tkrc::Output rc;
        std::string error;
        if (!tkrc::recompile(in, rc, error)) return fail("recompile: " + error);

        tktest::ModuleBuildOptions options;
        // Generated code must compile without a warning under the module's flags.
        options.extraCompileFlags = {"-Wall", "-Wextra", "-Werror"};
        options.jobs = 4;
        const tktest::ModuleBuild build = tktest::buildGameModule(out, tktest::moduleSources(rc.files), options);
        if (!build.ok) return fail("module build: " + build.output);
        tktest::writeFile(out / "summary.txt", rc.summary);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return 0;
}
