// Paths that are not regular files, given where a disc image is expected, and a call timed against
// blocking on them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tktest {

struct SpecialFile {
    std::string kind; // as the refusal names it: "a named pipe", "a socket", "a character device"
    std::string path;
};

// A named pipe nothing writes to and a bound UNIX socket, made in `dir`, and /dev/null.
std::vector<SpecialFile> makeSpecialFiles(const std::filesystem::path& dir);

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
