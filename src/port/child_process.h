// Running another program from an argument vector, with its output in a file, a time limit and cancel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace port {

// What runChild returns when the cancel flag, the time limit or the output limit stopped the program.
inline constexpr int kChildCancelled = -2;
inline constexpr int kChildTimedOut = -3;
inline constexpr int kChildOutputTooLarge = -4;

struct ChildOptions {
    std::filesystem::path workingFolder; // empty: the caller's
    std::filesystem::path outputFile;    // standard output goes here (created or truncated); empty: the caller's
    int outputFd = -1;                   // or to this open descriptor (outputFile is then not used)
    bool errorsToOutput = false;         // standard error into the output file too (else the caller's)
    bool outputRequired = true;          // an output file that cannot be created fails the run (else output is lost)
    const std::atomic<bool>* cancel = nullptr; // set: the program and its process group are killed
    std::chrono::milliseconds timeLimit{0};    // 0: none; past it the program and its group are killed
    uint64_t outputLimit = 0;                  // 0: none; output past it (outputWritten) kills them too
    std::vector<std::string> environment;      // "NAME=value" entries set over the caller's environment
    int niceIncrement = 10;                    // runs below the program's own priority
    int* startError = nullptr;                 // set to the errno when the program could not be started
    int* endSignal = nullptr;                  // set to the signal that ended it, else 0
};

// Runs the program with the arguments passed unaltered (no shell) in its own process group, waits and
// returns its exit code (128 + signal when a signal ended it); -1 when it could not be started or the
// required output file could not be created; kChildCancelled or kChildTimedOut when it was killed;
// kChildOutputTooLarge when it wrote past outputLimit, killed or not.
int runChild(const std::filesystem::path& program, const std::vector<std::string>& args,
             const ChildOptions& options = {});

// How a program that startDetached started ended.
struct DetachedEnd {
    int exitCode = 0;   // its exit code, or 128 + the signal that ended it
    std::string output; // the first kDetachedOutputKept bytes of its standard output and error
};
// What is kept of what a detached program and those it leaves running write: enough for a failure's
// log line. Their writes past it fail, and take nothing however long they go on.
inline constexpr size_t kDetachedOutputKept = 4096;

// Starts the program (looked up in PATH when its name has no '/') with the arguments passed unaltered and
// does not wait for it: a thread of its own reaps it, then calls onEnd there, when given. Its standard
// output and error go to an output sink of kDetachedOutputKept bytes (openOutputSink), which is what onEnd
// reads; the programs it starts and leaves running keep writing there after its end and after ours, never
// into a pipe whose reader is gone, and never filling memory or a disk. Its input is the null device.
// False when it could not be started, with the errno in startError when given. Like runChild's, it starts
// with the signals this program ignores or blocks (SIGPIPE) at their defaults.
bool startDetached(const std::string& program, const std::vector<std::string>& args,
                   std::function<void(const DetachedEnd&)> onEnd = {}, int* startError = nullptr);

// Where a started program's output goes when it must never wait for a reader: a file in memory, without a
// name, that cannot grow past `cap` bytes. Writes past that fail, as on a full disk, without blocking or
// ending the writer; the file lives as long as a program holds it, ours or one it left running, and takes
// no more than `cap` all that time. Open for reading and writing, closed on exec. Where no such file can
// be made, the null device (kept false: what is written there is lost); -1 with errno set when neither
// opens.
int openOutputSink(uint64_t cap, bool& kept);
// How many bytes were written into the sink open at fd (its offset, which the writers share with it).
uint64_t outputWritten(int fd);
// At most the last `limit` bytes of what was written into the sink open at fd.
std::string outputTail(int fd, size_t limit);
// What a program wrote, on one line (line ends and other control characters as single blanks) and at
// most its last `kept` characters, "..." in front when cut.
std::string saidOnOneLine(const std::string& output, size_t kept);

} // namespace port
