// Showing a folder or a web page in the player's own programs (xdg-open), and what came of it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace port {

// The opener of one button: it starts xdg-open with the folder or the address as its one argument, never
// waiting for it, and keeps why the last open failed (the start, or xdg-open's exit code, which a thread
// of its own collects), which the button shows and the run log gets.
class Opener {
public:
    // `what` names what is opened in the player's words: "the texture packs folder", "the download page".
    explicit Opener(std::string what);

    // Makes the folder (and those above it) and shows it; one that cannot be made is said, and nothing is
    // started. Main thread.
    void openFolder(const std::filesystem::path& folder);
    // Shows the page in the player's web browser. Main thread.
    void openPage(const std::string& address);
    // Why the last open failed, in the player's words; empty before any, while it runs and once it worked.
    std::string failure() const;
    // Whether the program of the last open still runs.
    bool busy() const;

private:
    void start(const std::string& target, bool page);

    struct State;
    std::string what_;
    std::shared_ptr<State> state_;
};

namespace detail {

// The program openers start: "xdg-open" (tests name a stand-in, a path or a name looked up in PATH).
void setOpenerProgram(const std::string& program);
// Why an open failed, in the player's words: startError is the errno of a start that failed (0: it
// started and ended with exitCode, 128 + a signal for one that a signal ended).
std::string openFailureText(const std::string& what, const std::string& target, bool page, int startError,
                            int exitCode);

} // namespace detail

} // namespace port
