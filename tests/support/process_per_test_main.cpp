// The main of test programs whose tests each need a process of their own (the scheduler, the
// frame gate, the drive thread or the audio device live for the process). ctest starts one
// process per test; run directly with several tests selected, the program starts itself once for
// each of them, with the same arguments, and fails when any of them failed; when every one of them skipped,
// it ends as a skipped run does (skip_code.h). Each process runs with per-user folders of its own (see
// own_folders.h).
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "own_folders.h"
#include "run_program.h"
#include "skip_code.h"

extern char** environ;

namespace {

constexpr const char* kChildVariable = "TK_TEST_ONE_PROCESS";

// The tests the arguments select, as gtest lists them ("Suite." lines, then indented names).
std::vector<std::string> selectedTests(const std::string& self, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {self};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--gtest_list_tests");
    const tktest::ProgramResult listed = tktest::runProgram(argv);
    std::vector<std::string> tests;
    if (listed.exitCode != 0) return tests;
    std::string suite;
    size_t at = 0;
    while (at < listed.output.size()) {
        size_t end = listed.output.find('\n', at);
        if (end == std::string::npos) end = listed.output.size();
        std::string line = listed.output.substr(at, end - at);
        at = end + 1;
        if (const size_t hash = line.find("  #"); hash != std::string::npos) line.resize(hash);
        if (line.empty()) continue;
        if (line[0] != ' ') {
            // "Suite." with its dot; any other line (a log line of a static initialiser) is none.
            suite = line.back() == '.' && line.find(' ') == std::string::npos ? line : std::string();
        } else if (!suite.empty()) {
            tests.push_back(suite + line.substr(line.find_first_not_of(' ')));
        }
    }
    return tests;
}

enum class Outcome { Passed, Skipped, Failed };

// Runs one test in a child process whose output goes where ours goes.
Outcome runAlone(const std::string& self, const std::vector<std::string>& args, const std::string& test) {
    std::vector<std::string> argv = {self};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--gtest_filter=" + test); // the last filter given wins
    std::vector<char*> av;
    for (std::string& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, av.data(), environ) != 0) return Outcome::Failed;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status)) return Outcome::Failed;
    if (WEXITSTATUS(status) == 0) return Outcome::Passed;
    return WEXITSTATUS(status) == tktest::kSkippedExitCode ? Outcome::Skipped : Outcome::Failed;
}

// Runs the selected tests here and leaves without static destructors: the threads a test started
// (game, timer, audio pacing) live for the process and would otherwise still run guest code against
// tables being torn down, failing a test that passed. The process's own folders go first.
[[noreturn]] void runHereAndLeave(std::optional<tktest::OwnFolders>& folders) {
    const int rc = tktest::runAllTests();
    folders.reset();
    std::fflush(nullptr);
    std::_Exit(rc);
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<tktest::OwnFolders> folders;
    if (!tktest::ownFoldersInherited()) folders.emplace();
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    if (std::getenv(kChildVariable)) runHereAndLeave(folders);

    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) runHereAndLeave(folders);
    const std::vector<std::string> tests = selectedTests(self, args);
    if (tests.size() <= 1) runHereAndLeave(folders);

    setenv(kChildVariable, "1", 1);
    // Each test's process makes folders of its own, as when ctest starts it.
    tktest::childrenMakeTheirOwnFolders();
    std::vector<std::string> failed;
    size_t skipped = 0;
    for (const std::string& test : tests) {
        const Outcome outcome = runAlone(self, args, test);
        if (outcome == Outcome::Failed) failed.push_back(test);
        if (outcome == Outcome::Skipped) ++skipped;
    }
    std::printf("[==========] %zu tests ran, each in a process of its own; %zu skipped, %zu failed\n", tests.size(),
                skipped, failed.size());
    for (const std::string& test : failed) std::printf("[  FAILED  ] %s\n", test.c_str());
    if (!failed.empty()) return 1;
    return skipped == tests.size() ? tktest::kSkippedExitCode : 0;
}
