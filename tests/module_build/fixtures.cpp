#include "fixtures.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "port/data_dirs.h"
#include <cstdio>

#include "recompiler/ppc_builder.h"

namespace mbtest {

namespace {
const char* const kSdk[] = {"OSInit",           "OSReport",           "OSCreateThread",   "OSResumeThread",
                            "OSInitMessageQueue", "OSSendMessage",    "OSReceiveMessage", "OSCreateAlarm",
                            "OSSetAlarm"};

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

// The SDK stubs as one OS unit of the splits, from their symbol-map rows.
std::string sdkSplits(const std::string& map) {
    uint32_t lo = UINT32_MAX, hi = 0;
    std::istringstream in(map);
    for (std::string line; std::getline(in, line);) {
        for (const char* name : kSdk) {
            if (!line.starts_with(std::string(name) + " = .text:0x")) continue;
            unsigned addr = 0, size = 0;
            std::sscanf(line.c_str() + std::strlen(name) + 11, "%x; // type:function size:0x%x", &addr, &size);
            lo = std::min(lo, uint32_t(addr));
            hi = std::max(hi, uint32_t(addr + size));
        }
    }
    char text[128];
    std::snprintf(text, sizeof text, "os/OS.c:\n\t.text start:0x%08X end:0x%08X\n", lo, hi);
    return text;
}

} // namespace mbtest
