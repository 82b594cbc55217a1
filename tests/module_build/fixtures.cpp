#include "fixtures.h"

#include <sys/stat.h>

#include <cstdlib>

#include "port/data_dirs.h"
#include <cstdio>

#include "recompiler/ppc_builder.h"

namespace mbtest {

namespace {
void restore(const char* name, bool had, const std::string& old) {
    if (had) setenv(name, old.c_str(), 1);
    else unsetenv(name);
}
} // namespace

Sandbox::Sandbox() {
    if (const char* v = std::getenv("XDG_DATA_HOME")) hadXdg_ = true, oldXdg_ = v;
    if (const char* v = std::getenv("TK_LLVM_DIR")) hadLlvm_ = true, oldLlvm_ = v;
    fs::create_directories(dataHome());
    fs::create_directories(programDir());
    setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
    unsetenv("TK_LLVM_DIR");
    unsetenv("TK_KEEP_BUILD");
    port::testing::setProgramFolder(programDir());
}

Sandbox::~Sandbox() {
    restore("XDG_DATA_HOME", hadXdg_, oldXdg_);
    restore("TK_LLVM_DIR", hadLlvm_, oldLlvm_);
    unsetenv("TK_KEEP_BUILD");
    port::testing::setProgramFolder({});
}

void writeScript(const fs::path& path, const std::string& body) {
    tktest::writeFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

fs::path fakeToolchain(const fs::path& dir, const std::string& clangExtra, const std::string& lldExtra) {
    const std::string outArg = "out=\nprev=\nfor a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n";
    writeScript(dir / "clang++", outArg + clangExtra + "printf 'object' > \"$out\"\n");
    writeScript(dir / "ld.lld", outArg + lldExtra + "printf 'module bytes' > \"$out\"\n");
    return dir;
}

std::vector<uint8_t> smallDol(uint32_t seed) {
    using namespace rctest;
    return makeDol({{0x80003100, {li(3, int(seed & 0x7FFF)), blr(), li(3, 2), blr()}}});
}

std::string smallSymbolMap() {
    return rctest::sym("first", 0x80003100, 8) + rctest::sym("second", 0x80003108, 8);
}

void makeImage(setup::DiscImage& image, std::vector<uint8_t> dol, int release) {
    image.dol = std::move(dol);
    image.release = release;
}

} // namespace mbtest
