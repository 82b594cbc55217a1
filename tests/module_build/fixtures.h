// Shared pieces of the module-build tests: a data folder of the test's own,
// fake toolchains, and a small main.dol with its symbol map.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "setup/disc_image.h"
#include "setup/embedded_texts.h"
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

// A release's main.dol with two functions and its symbol map (for recompiling).
std::vector<uint8_t> smallDol(uint32_t seed = 0);
std::string smallSymbolMap();

// An identified image record without disc handles (enough for the key and the build).
void makeImage(setup::DiscImage& image, std::vector<uint8_t> dol, int release);

// The SDK stubs of the cross-compiled game as one OS unit of the splits, from its symbol map.
std::string sdkSplits(const std::string& map);

} // namespace mbtest
