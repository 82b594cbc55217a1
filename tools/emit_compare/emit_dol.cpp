// Recompiles one DOL with the symbol map beside it and writes the emitted
// sources, the summary and the outcome into a folder, for emit_compare.sh.
// Usage: emit_dol DOL OUT_DIR [--exact-nans]
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "recompiler/recompiler.h"

namespace fs = std::filesystem;

namespace {

bool readFile(const fs::path& p, std::string& text) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return false;
    text.assign(std::istreambuf_iterator<char>(f), {});
    return !f.bad();
}

bool writeFile(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    return !f.fail();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--exact-nans") != 0)) {
        std::fprintf(stderr, "usage: %s DOL OUT_DIR [--exact-nans]\n", argv[0]);
        return 2;
    }
    const fs::path dol = argv[1], map = fs::path(argv[1]).replace_extension(".map"), outDir = argv[2];
    std::string dolText;
    tkrc::Input in;
    if (!fs::is_regular_file(dol) || !fs::is_regular_file(map) || !readFile(dol, dolText) || !readFile(map, in.symbols)) {
        std::fprintf(stderr, "emit_dol: cannot read %s and the .map beside it\n", dol.c_str());
        return 1;
    }
    in.dol.assign(dolText.begin(), dolText.end());
    in.version = "GTKE52";
    in.exactNans = argc == 4;
    tkrc::Output out;
    std::string error;
    const bool ok = tkrc::recompile(in, out, error);
    std::error_code ec;
    fs::create_directories(outDir, ec);
    // A failed recompile is an outcome to compare too.
    bool written = !ec && writeFile(outDir / "outcome.txt", ok ? "ok\n" + out.summary + "\n" : "error: " + error + "\n");
    for (const auto& [name, text] : out.files) written = written && writeFile(outDir / name, text);
    if (!written) {
        std::fprintf(stderr, "emit_dol: cannot write into %s\n", outDir.c_str());
        return 1;
    }
    return 0;
}
