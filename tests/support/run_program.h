// Running a tool with an argument vector (never a command string) for tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tktest {

struct ProgramResult {
    int exitCode = -1;  // exit status; -1 when it could not be started or died by a signal
    std::string output; // standard output and error, interleaved
};

// Runs argv[0] (a path) with the arguments, waits, and returns its exit code
// and output. The working folder is kept unless cwd is given.
ProgramResult runProgram(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// The environment ("NAME=value" entries) for the program started as on a new player's machine: this
// process's own without HOME, the XDG folders (XDG_RUNTIME_DIR stays) and the TK_ switches, then
// HOME=home, XDG_CACHE_HOME=home/.cache (the folder HOME gives it) and `extra`, each entry replacing any
// earlier one of its name.
std::vector<std::string> scratchEnvironment(const std::filesystem::path& home, const std::vector<std::string>& extra = {});

} // namespace tktest
