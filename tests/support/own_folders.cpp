// A test program's own per-user folders, in place of those of the account that runs it.
#include "own_folders.h"
#include "skip_code.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

namespace tktest {

namespace {

// Set by the process that made the folders, for the processes started from it.
constexpr const char* kMadeVariable = "TK_TEST_OWN_FOLDERS";

// The XDG base variables, each naming its usual folder in the own HOME: a library that finds no such
// variable may take the home of the account's entry in the user database rather than HOME (Mesa's shader
// cache does), which would be the account's own folder.
constexpr std::pair<const char*, const char*> kBaseFolders[] = {
    {"XDG_CONFIG_HOME", ".config"}, {"XDG_DATA_HOME", ".local/share"},
    {"XDG_CACHE_HOME", ".cache"},   {"XDG_STATE_HOME", ".local/state"}};
// The program's own folder switches (portable mode puts the data beside the program): unset.
constexpr const char* kFolderVariables[] = {"TK_CARD_DIR", "TK_CACHE_DIR", "TK_TEXPACK_DIR", "TK_PORTABLE"};

} // namespace

OwnFolders::OwnFolders() {
    // The X server of the account's session may want its cookie, which X's library looks for in HOME.
    if (const char* home = std::getenv("HOME"); home && *home && !std::getenv("XAUTHORITY")) {
        const std::filesystem::path cookie = std::filesystem::path(home) / ".Xauthority";
        std::error_code ec;
        if (std::filesystem::is_regular_file(cookie, ec)) setenv("XAUTHORITY", cookie.c_str(), 1);
    }
    setenv("HOME", dir_.path().c_str(), 1);
    for (const auto& [name, folder] : kBaseFolders) setenv(name, (dir_.path() / folder).c_str(), 1);
    for (const char* name : kFolderVariables) unsetenv(name);
    setenv(kMadeVariable, dir_.path().c_str(), 1);
}

bool ownFoldersInherited() { return std::getenv(kMadeVariable) != nullptr; }

void childrenMakeTheirOwnFolders() { unsetenv(kMadeVariable); }

int runTests(int argc, char** argv) {
    std::optional<OwnFolders> folders;
    if (!ownFoldersInherited()) folders.emplace();
    testing::InitGoogleTest(&argc, argv);
    return runAllTests();
}

} // namespace tktest
