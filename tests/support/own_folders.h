// A test program's own per-user folders, in place of those of the account that runs it.
#pragma once

#include "temp_dir.h"

#include <filesystem>

namespace tktest {

// Made at the start of a test program's main: the settings, run state, caches, cards and screenshots that the
// program and its parts write into the per-user folders (and the caches of the libraries below them) go into a
// fresh temporary folder, removed at the end, never into the account's. HOME names that folder and the XDG base
// variables their usual folders in it; the program's variables that name other folders are unset.
class OwnFolders {
public:
    OwnFolders();
    OwnFolders(const OwnFolders&) = delete;
    OwnFolders& operator=(const OwnFolders&) = delete;

    const std::filesystem::path& home() const { return dir_.path(); }

private:
    TempDir dir_{"tk-test-home"};
};

// True when a test program this process was started from made the folders (its environment says so): this one
// uses them, as a process that ends in an exit of its own (a death test, a test's run of its own program)
// would leave folders of its own behind.
bool ownFoldersInherited();
// The processes started from here on make folders of their own.
void childrenMakeTheirOwnFolders();

// Runs the tests the arguments select, as gtest's own main does, with folders of the program's own unless
// it inherited them; ends with kSkippedExitCode (skip_code.h) when every test that ran was skipped.
int runTests(int argc, char** argv);

} // namespace tktest
