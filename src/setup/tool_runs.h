// Running the toolchain: one tool with its output in a log file, the parallel
// compile of a module build's sources, and the build's file writer.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace setup {

namespace fs = std::filesystem;

// Handed in by the setup job.
struct BuildProgress {
    std::function<void(const std::string&, float)> progress; // step text, fraction of this build; may be empty
    const std::atomic<bool>* cancel = nullptr;                // the job's cancel flag; may be null
};

// What runTool returns when the cancel flag stopped the tool.
inline constexpr int kToolCancelled = -2;

// How much of a tool's output a failure shows.
inline constexpr size_t kToolOutputHead = 2000;

// What a tool run said: the head of its output and, when it could not be started, why.
struct ToolOutput {
    std::string head;   // the first kToolOutputHead bytes it printed
    int startError = 0; // errno of a failed start; 0 otherwise
};

// Runs the program with the arguments passed unaltered (an argument vector,
// no shell), at a lower priority, standard output and error into the log
// (created or truncated), standard input the caller's. Waits and returns the
// exit code (128 + signal when a signal ended it), -1 when it could not be
// started. When cancel is given and gets set, the tool and its children are
// killed and kToolCancelled is returned. `output`, when given, receives what
// the tool printed, also when the log could not be created or was removed
// while the tool ran.
int runTool(const fs::path& program, const std::vector<std::string>& args, const fs::path& log,
            const std::atomic<bool>* cancel = nullptr, ToolOutput* output = nullptr);

// The player's text for a failed tool run: step + " failed (exit N):\n" and the
// tool's output, or, when it printed nothing, what is known of why.
std::string toolFailure(const std::string& step, const fs::path& program, int code, const ToolOutput& output);

// UTF-8 to UTF-16; invalid bytes become U+FFFD. Empty for empty input.
std::u16string toWide(std::string_view utf8);

// Creates or truncates the file and writes the bytes exactly. False with the
// system's reason in `reason` when opening, writing or closing fails.
bool writeTextFile(const fs::path& path, std::string_view text, std::string* reason = nullptr);

// Compile order: true when b's size can be read and is smaller than a's; a
// file whose size cannot be read counts as the largest.
bool biggerFileFirst(const fs::path& a, const fs::path& b);

// Threads of a compile phase: the hardware threads, capped by the number of
// sources, at least 1.
unsigned compileWorkerCount(unsigned hardwareThreads, size_t sources);

namespace testing {
// Makes the module build see this many hardware threads (0 restores the machine's count).
void setHardwareThreads(unsigned n);
unsigned hardwareThreads();
} // namespace testing

// State the module build shares with its compile workers for one build.
struct CompileQueue {
    std::mutex mutex; // guards next, firstError, done and the progress calls
    size_t next = 0;
    std::vector<fs::path> sources; // sorted before the workers start, then only read
    std::string firstError;
    size_t done = 0;
    fs::path buildDir;
    fs::path clang;
    const BuildProgress* progress = nullptr;
};

// One compile worker: takes sources until none is left, a compile failed or
// the build is cancelled; objects and logs go to buildDir / "obj".
void compileWorker(CompileQueue& queue);

} // namespace setup
