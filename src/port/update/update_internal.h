// The updater's process-wide state and the helpers its sources share.
#pragma once

#include "port/update/updater.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

namespace port::update::detail {

namespace fs = std::filesystem;

// Every field but cancel is guarded by mutex.
struct UpdaterState {
    std::mutex mutex;
    std::condition_variable jobEnded; // notified whenever busy is cleared
    State state = State::Idle;
    std::string message;
    Release shown;
    LatestRelease latest;
    uint64_t bytesDone = 0;
    uint64_t bytesTotal = 0;
    bool manualCheck = false;
    bool inPlaceAllowed = true;
    bool busy = false;
    bool later = false;
    std::atomic<bool> cancel{false};
    fs::path stagedRoot;
};

UpdaterState& updater();
// The program file's path, fixed at start-up.
fs::path programPath();

// Clears busy (the caller holds the mutex) and wakes anyone waiting for the job's end.
void endJobLocked(UpdaterState& u);

// The program file's name in a release folder and the files a staged tree must hold.
inline constexpr const char* kProgramName = "tamros-korvath";
inline constexpr const char* kEssentialFiles[] = {"tamros-korvath", "pipelines.bin", "llvm/bin/clang++",
                                                  "llvm/bin/ld.lld"};
// The files of a staged tree that are run: the program, then the bundled compiler and linker that the
// first start after an update builds the game module with.
struct ProgramFile {
    const char* name; // its path in a release folder
    const char* role; // what the player is told it is; null for the game's program
};
inline constexpr ProgramFile kProgramFiles[] = {
    {kProgramName, nullptr}, {"llvm/bin/clang++", "compiler"}, {"llvm/bin/ld.lld", "linker"}};
// The package file's fixed local name in the work folder; the feed's name never becomes a path.
inline constexpr const char* kPackageFile = "package.zip";

// Checks that each program file of the staged tree is a program of this system and gives it the exec mode
// its read bits allow (a zip made without Unix modes has none); the refusal as a sentence, or empty.
std::string readyProgramFiles(const fs::path& root);

// Removes a file or a folder with everything in it; errors ignored. Never follows a link.
void removeTree(const fs::path& path);
// strerror text of an error code.
std::string systemMessage(int error);

} // namespace port::update::detail
