// Build step of the audio tests: recompiles the stub audio driver's DOL with its symbol map, an
// SDK unit for its console stubs and the hook list of the audio code, and builds the game module
// the way the program does. Usage: build_driver_module DOL MAP OUT_DIR
#include "module_builder.h"
#include "sdk_splits.h"
#include "recompiler/recompiler.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The console SDK functions of the driver, replaced by the runtime through the splits.
const std::vector<std::string> kSdk = {"OSInit",        "OSReport",   "OSInitMessageQueue",
                                       "OSSendMessage", "OSReceiveMessage", "AIInit",
                                       "AIInitDMA",     "AIStartDMA", "AIRegisterDMACallback"};

// Driver and game functions the audio code replaces or hooks.
const char* const kHooks =
    "DSPSendCommands__FPUlUl\nDSPReleaseHalt__Fv\nSnc_imixcopy__FPsPsPsl\nAllocDSPchannel__FUlUl\n"
    "BreakLowerActiveDSPchannel__FUc\nfn_8018A70C\nfn_8005582C\nfn_800558C8\nSnq_SetSeqData_Limit\n"
    "playOneShot\nfn_8019754C\nfn_80191A1C\n";

std::string readText(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The functions placed at fixed addresses live in sections of their own; the map calls them code.
std::string codeSections(std::string map) {
    for (const char* s : {".jbstart:", ".jbresume:"})
        for (size_t at; (at = map.find(s)) != std::string::npos;) map.replace(at, std::string(s).size(), ".text:");
    return map;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DOL MAP OUT_DIR\n", argv[0]);
        return 2;
    }
    tkrc::Input in;
    const std::string dol = readText(argv[1]);
    in.dol.assign(dol.begin(), dol.end());
    in.version = "GTKE52";
    in.symbols = codeSections(readText(argv[2]));
    in.splits = tktest::sdkSplits(in.symbols, kSdk);
    in.hooks = kHooks;
    tkrc::Output out;
    std::string error;
    if (!tkrc::recompile(in, out, error)) {
        std::fprintf(stderr, "recompile: %s\n", error.c_str());
        return 1;
    }
    const fs::path dir = argv[3];
    std::vector<tktest::ModuleSource> sources;
    for (const auto& [file, text] : out.files) sources.push_back({file, text});
    tktest::ModuleBuildOptions options;
    options.jobs = 4;
    tktest::ModuleBuild b = tktest::buildGameModule(dir, sources, options);
    if (!b.ok) {
        std::fprintf(stderr, "%s\n", b.output.c_str());
        return 1;
    }
    return 0;
}
