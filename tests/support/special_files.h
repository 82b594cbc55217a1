// Paths that are not regular files, given where a disc image is expected, a watch of named pipes that
// code must never open, and a call timed against blocking on them.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tktest {

struct SpecialFile {
    std::string kind; // as the refusal names it: "a named pipe", "a socket", "a character device"
    std::string path;
};

// A named pipe nothing writes to and a bound UNIX socket, made in `dir`, and /dev/null.
std::vector<SpecialFile> makeSpecialFiles(const std::filesystem::path& dir);

// Watches named pipes from a thread of its own while it lives, for code that must never open them: a call of
// this process that opens one (or waits in open() for the other end) is seen by the kernel's count of the
// pipe's readers and writers, not by how long it took. The watch then takes the other end at once, so the
// call goes on (a reader sees the end, a writer's bytes are drained), and notes the pipe. A path that no
// longer names the pipe it named at the start is passed by. SIGPIPE is ignored from then on, so a writer
// still writing when the watch ends gets an error, not the signal.
class PipeWatch {
public:
    explicit PipeWatch(const std::vector<std::string>& pipes);
    ~PipeWatch();
    PipeWatch(const PipeWatch&) = delete;
    PipeWatch& operator=(const PipeWatch&) = delete;

    // The pipes opened so far, each once.
    std::vector<std::string> used() const;

private:
    struct Pipe;
    void run();
    std::vector<Pipe> pipes_;
    mutable std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs fn on a thread of its own; how long it took when it returned within `limit`. Otherwise nothing:
// a writer and a reader open `pipe` (when not empty) and close it again, so a call blocked on opening,
// reading or writing that pipe goes on, and the thread is joined.
std::optional<std::chrono::duration<double>> timeUnblocked(const std::function<void()>& fn, const std::string& pipe,
                                                          std::chrono::milliseconds limit);
// The same for calls that may block on any of several pipes.
std::optional<std::chrono::duration<double>> timeUnblocked(const std::function<void()>& fn,
                                                          const std::vector<std::string>& pipes,
                                                          std::chrono::milliseconds limit);

} // namespace tktest
