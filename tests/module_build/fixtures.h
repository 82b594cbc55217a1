// Shared pieces of the module-build tests: a data folder of the test's own,
// fake toolchains, and a small main.dol with its symbol map.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "setup/disc_image.h"
#include "setup/embedded_texts.h"
#include "support/gcm_writer.h"
#include "support/temp_dir.h"

namespace mbtest {

namespace fs = std::filesystem;

// Points the data folder (XDG_DATA_HOME) and TK_LLVM_DIR at the test's own
// temporary folder for the life of the object, and the program folder at an
// empty one so no bundled tools are found.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    const fs::path& root() const { return tmp_.path(); }
    fs::path dataHome() const { return tmp_ / "data"; }
    fs::path programDir() const { return tmp_ / "program"; }

private:
    tktest::TempDir tmp_{"tk-module-build"};
    std::string oldXdg_, oldLlvm_;
    bool hadXdg_ = false, hadLlvm_ = false;
};

// Writes an executable shell script.
void writeScript(const fs::path& path, const std::string& body);

// A folder holding clang++ and ld.lld scripts. The compiler writes its -o
// file and exits 0 unless the source's name contains `failing`; the linker
// writes its -o file with `moduleBytes`.
fs::path fakeToolchain(const fs::path& dir, const std::string& clangExtra = "", const std::string& lldExtra = "");

// Shell lines for a stand-in tool that starts a helper process (a minute's
// sleep, in the tool's process group), writes the helper's process id to
// `fifo` and waits for it: a cancel that kills only the tool leaves the helper
// running.
std::string announcedHelper(const fs::path& fifo);

// Reads the process ids that announcedHelper tools write to `fifo` until no
// tool holds it open; `afterFirst` runs once the first id has arrived (the
// fifo stays open meanwhile, so later announcements are read too).
std::vector<int> readAnnouncedPids(const fs::path& fifo, const std::function<void()>& afterFirst);

// Watches processes by id (through pidfds) so their end can be awaited without
// sleeping.
class ProcessWatch {
public:
    explicit ProcessWatch(const std::vector<int>& pids);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;
    // Ids of the watched processes still running after waiting up to `ms` for them.
    std::vector<int> survivors(int ms) const;

private:
    std::vector<std::pair<int, int>> fds_; // pid, pidfd
};

// A release's main.dol with two functions and its symbol map (for recompiling).
std::vector<uint8_t> smallDol(uint32_t seed = 0);
std::string smallSymbolMap();

// An identified image record without disc handles (enough for the key and the build).
void makeImage(setup::DiscImage& image, std::vector<uint8_t> dol, int release);

// The SDK stubs of the cross-compiled game as one OS unit of the splits, from its symbol map.
std::string sdkSplits(const std::string& map);
// The same for the named SDK stubs of another game (their rows must be contiguous).
std::string sdkSplits(const std::string& map, const std::vector<std::string>& names);

// A cross-compiled game (game.dol and game.map of its folder) on a disc image of its own, which the
// program takes for the US release: the digest table and the embedded texts stay overridden, and the
// identified image open, for the life of the object.
class DiscGame {
public:
    explicit DiscGame(const fs::path& gameDir);
    ~DiscGame();
    DiscGame(const DiscGame&) = delete;
    DiscGame& operator=(const DiscGame&) = delete;

    // Writes `disc` to `discPath`, makes the digest table know main.dol as the US release, identifies
    // the image into `image` and carries the game's symbol map and the splits of the named SDK stubs
    // (the default set when empty) as the embedded texts.
    bool prepare(const fs::path& discPath, const std::vector<std::string>& sdk, std::string& error);
    // Builds and installs the module of the prepared image with the program's module build; the
    // build's standard output goes to `output`. (The tests that only run a game take the module its
    // build step made: tk_add_cross_game's MODULE.)
    bool build(std::string& error, std::string& output);
    // Where the build installs the module.
    fs::path module() const;

    const fs::path gameDir;
    const fs::path dolPath;
    std::vector<uint8_t> dol;
    std::string map;
    tktest::GcmOptions disc; // main.dol set; add files before prepare()
    setup::DiscImage image;

private:
    setup::RetailDolDigests digests_{};
    setup::testing::EmbeddedTextOverride texts_;
};

// Loads main.dol and an installed module into fresh guest memory; false with the cause when either fails.
bool loadGame(const fs::path& dolPath, const fs::path& module, std::string& error);
// Boots the loaded game and runs lockstep frames until it ends or `maxFrames` have passed; the frames run.
int runGame(int maxFrames = 600);

// The lines the game printed (those starting "game: ").
std::vector<std::string> gameLines(const std::string& out);
// This test program's own path, for starting itself in a process of its own.
std::string selfPath();

} // namespace mbtest
