/*
 * Builds the surroundings in which the module build can run without a real toolchain or a retail
 * disc, and runs the games it produces. Sandbox redirects the environment, and the fake toolchain
 * supplies scripts that the build starts as its compiler and linker. DiscGame goes further: it
 * writes a disc image, makes the program recognise it, and builds its module, which loadGame and
 * runGame then load and step frame by frame. Environment variables, embedded texts, digests and
 * guest memory are process-wide state, so the objects that override the first three undo that in
 * their destructors.
 */
#include "fixtures.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "port/data_dirs.h"
#include "recomp/core/frame_gate.h"
#include "recomp/core/guest_boot.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/time_base.h"
#include "recompiler/ppc_builder.h"
#include "setup/installed_module.h"
#include "setup/main_dol.h"
#include "setup/module_build.h"
#include "setup/module_key.h"
#include "support/captured_output.h"
#include "support/sdk_splits.h"

namespace mbtest {

namespace {
const char* const kSdk[] = {"OSInit",           "OSReport",           "OSCreateThread",   "OSResumeThread",
                            "OSInitMessageQueue", "OSSendMessage",    "OSReceiveMessage", "OSCreateAlarm",
                            "OSSetAlarm",         "VIInit",           "VISetNextFrameBuffer", "VIFlush",
                            "VIWaitForRetrace"};

// `had` tells a variable that was unset from one that was set but empty; the latter comes back as
// empty.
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
    // Cleared here and again in the destructor, so a value set by one test does not reach the
    // next. Unlike the other two variables, its earlier value is not remembered.
    unsetenv("TK_KEEP_BUILD");
    port::testing::setProgramFolder(programDir());
}

// The body runs before tmp_ is destroyed, so the variables no longer point into the folder when it
// is deleted.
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
    // The loop remembers the previous argument: for `-c a.cpp -o a.o` it reaches a.o with prev
    // equal to -o and sets out=a.o. The extra lines come after it and can use $out.
    const std::string outArg = "out=\nprev=\nfor a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n";
    writeScript(dir / "clang++", outArg + clangExtra + "printf 'object' > \"$out\"\n");
    writeScript(dir / "ld.lld", outArg + lldExtra + "printf 'module bytes' > \"$out\"\n");
    return dir;
}

// $! is the id of the sleep, not of the script. Opening the fifo for writing blocks until the test
// reads it, so no announcement is lost.
std::string announcedHelper(const fs::path& fifo) {
    return "sleep 60 &\necho $! > '" + fifo.string() + "'\nwait\n";
}

std::vector<int> readAnnouncedPids(const fs::path& fifo, const std::function<void()>& afterFirst) {
    std::vector<int> pids;
    std::ifstream in(fifo); // opens once a tool writes
    for (std::string line; std::getline(in, line);) {
        pids.push_back(std::atoi(line.c_str()));
        // The callback runs with the stream still open, so tools that announce themselves during a
        // cancel are not left without a reader.
        if (pids.size() == 1) afterFirst();
    }
    return pids;
}

ProcessWatch::ProcessWatch(const std::vector<int>& pids) {
    // A pidfd stays tied to its process even if the number is reused later. If the process is
    // already gone the call gives -1, which is stored and skipped afterwards.
    for (int pid : pids) fds_.emplace_back(pid, int(syscall(SYS_pidfd_open, pid, 0)));
}

ProcessWatch::~ProcessWatch() {
    for (auto& [pid, fd] : fds_)
        if (fd >= 0) close(fd);
}

std::vector<int> ProcessWatch::survivors(int ms) const {
    std::vector<int> alive;
    // One deadline serves all processes: of 20000 ms, a first process that takes 15000 leaves 5000
    // for the rest. Once it has passed, the timeout is 0 and poll only looks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (const auto& [pid, fd] : fds_) {
        if (fd < 0) continue; // already gone when the watch began
        int left = int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   deadline - std::chrono::steady_clock::now())
                                                   .count()));
        pollfd p{fd, POLLIN, 0};
        // A pidfd becomes readable when its process ends, so a result of 1 means ended; a timeout
        // or an error counts as alive.
        if (poll(&p, 1, left) != 1) alive.push_back(pid);
    }
    return alive;
}

std::vector<uint8_t> smallDol(uint32_t seed) {
    using namespace rctest;
    // li takes a signed 16-bit immediate, and the mask keeps the value from 0 to 0x7FFF. Seeds
    // that differ only in higher bits give the same image: 0x8001 and 1 both load 1.
    return makeDol({{0x80003100, {li(3, int(seed & 0x7FFF)), blr(), li(3, 2), blr()}}});
}

std::string smallSymbolMap() {
    // Each function is two 4-byte instructions, hence size 8 and the second one at 0x80003108.
    // These rows must follow any change to smallDol.
    return rctest::sym("first", 0x80003100, 8) + rctest::sym("second", 0x80003108, 8);
}

void makeImage(setup::DiscImage& image, std::vector<uint8_t> dol, int release) {
    image.dol = std::move(dol);
    image.release = release;
}

// The SDK stubs as one OS unit of the splits, from their symbol-map rows.
std::string sdkSplits(const std::string& map) { return sdkSplits(map, {std::begin(kSdk), std::end(kSdk)}); }

std::string sdkSplits(const std::string& map, const std::vector<std::string>& names) {
    return tktest::sdkSplits(map, names);
}

DiscGame::DiscGame(const fs::path& dir) : gameDir(dir), dolPath(dir / "game.dol") {
    const std::string dolText = tktest::readFile(dolPath);
    dol.assign(dolText.begin(), dolText.end());
    map = tktest::readFile(gameDir / "game.map");
    disc.dol = dol;
}

DiscGame::~DiscGame() {
    // Both overrides point at members of this object, so they are withdrawn before those members
    // die.
    setup::testing::overrideEmbeddedTexts(nullptr);
    setup::overrideRetailDolDigests(nullptr);
    setup::freeNodResult(image);
}

bool DiscGame::prepare(const fs::path& discPath, const std::vector<std::string>& sdk, std::string& error) {
    if (!tktest::writeGcm(discPath.string(), disc, &error)) return false;
    std::array<uint8_t, 20> sha{};
    setup::sha1Digest(sha.data(), dol.data(), dol.size());
    digests_[0] = sha;
    // This has to come before identifyDiscImage, which would otherwise not know this main.dol.
    // Slot 0 is the US release. After a failure further down, the override stays until the
    // destructor.
    setup::overrideRetailDolDigests(&digests_);
    if (!setup::identifyDiscImage(image, discPath.string(), error)) return false;
    texts_.symbolMap = map;
    texts_.splits = sdk.empty() ? sdkSplits(map) : sdkSplits(map, sdk);
    texts_.hooks = "";
    setup::testing::overrideEmbeddedTexts(&texts_);
    return true;
}

bool DiscGame::build(std::string& error, std::string& output) {
    setup::BuildProgress progress;
    tktest::captureStdout();
    // `progress` has neither callback nor cancel flag here. The output is collected on failure
    // too, so a test can print it.
    const bool built = setup::buildGameModule(image, progress, error);
    output = tktest::capturedStdout();
    return built;
}

fs::path DiscGame::module() const { return setup::modulePath(image.release); }

bool loadGame(const fs::path& dolPath, const fs::path& module, std::string& error) {
    const std::string dolText = tktest::readFile(dolPath);
    const std::vector<uint8_t> dol(dolText.begin(), dolText.end());
    recomp::g_mem = recomp::allocGuestMemory();
    recomp::resetTimeBase();
    if (!recomp::g_mem) {
        error = "no guest memory";
        return false;
    }
    // The module is loaded only if main.dol was, so `error` holds the cause of the first failure.
    return recomp::loadDol(dol, error) && setup::loadInstalledModule(module, error);
}

int runGame(int maxFrames) {
    recomp::frame::start(&recomp::bootGuest);
    int frames = 0;
    // Only frames that return true are counted: a game that ends on its third call gives 2. The
    // limit is tested after a frame, so at least one is attempted even with maxFrames 0.
    while (recomp::frame::runLockstepFrame() && ++frames < maxFrames) {}
    return frames;
}

std::vector<std::string> gameLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (l.starts_with("game: ")) lines.push_back(l);
    return lines;
}

std::string selfPath() {
    std::array<char, 4096> buf{};
    // readlink adds no terminating zero, so the string is built from the returned length; a
    // failure gives an empty string.
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), size_t(n)) : std::string();
}

} // namespace mbtest
