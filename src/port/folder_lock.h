// Locks on the data folders that one running copy of the game holds for its whole life.
#pragma once

#include <filesystem>

namespace port {

enum class FolderHold {
    Held,       // this process holds the folder now (or held it already)
    Busy,       // another process holds it
    Unlockable, // the folder cannot be opened or its file system keeps no locks: nothing is refused
};

// An exclusive flock on a descriptor of the folder itself, kept until the process ends: it writes
// nothing, ends with the process, and is neither passed to programs the game runs nor kept by
// processes it forks.
FolderHold holdFolder(const std::filesystem::path& folder);

namespace testing {
// Lets go of every folder held, as the end of the process would.
void releaseFolders();
} // namespace testing

} // namespace port
