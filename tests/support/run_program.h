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

} // namespace tktest
