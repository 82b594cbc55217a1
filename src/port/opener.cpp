// The folder and page opener of the menu's buttons: xdg-open started detached, its failure kept and logged.
#include "port/opener.h"

#include "port/child_process.h"
#include "port/data_dirs.h"
#include "port/log_line.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>

namespace port {

namespace {

// Hands a folder or web page to a separate program and returns without waiting for it. Each open
// takes a new serial and marks the shared state busy; the end callback, or a start that failed,
// then writes the outcome back under the same mutex if that serial is still the newest. failure()
// and busy() read this state, so they can be asked repeatedly while the program runs.
std::mutex g_programMutex;
std::string g_program = "xdg-open";

// Returns a copy made under the lock, so a name set at the same time cannot change the string
// while a start is reading it.
std::string openerProgram() {
    std::lock_guard lock(g_programMutex);
    return g_program;
}

// How much of what the opener wrote its log line keeps.
constexpr size_t kLogged = 400;

} // namespace

// The end callback holds a shared_ptr to this too, so it outlives an Opener destroyed while its
// program runs. The mutex guards all the other fields.
struct Opener::State {
    std::mutex mutex;
    uint64_t serial = 0; // of the open whose failure is kept
    std::string failure;
    bool busy = false;   // its program runs
};

Opener::Opener(std::string what) : what_(std::move(what)), state_(std::make_shared<State>()) {}

void Opener::openFolder(const std::filesystem::path& folder) {
    const std::string target = displayPath(fromLongPath(folder));
    std::error_code ec;
    std::filesystem::create_directories(toLongPath(folder), ec);
    // A folder that already exists leaves ec clear, so it goes straight on to the start.
    if (!ec) return start(target, false);
    const std::string text =
        "Could not open " + what_ + ": it could not be made (" + ec.message() + "). Open it yourself: " + target;
    detail::logLine("[menu] " + text);
    std::lock_guard lock(state_->mutex);
    // Counts as an open of its own: an earlier program that ends later finds another serial and
    // leaves this failure in place.
    ++state_->serial;
    state_->failure = text;
    state_->busy = false;
}

void Opener::openPage(const std::string& address) { start(address, true); }

std::string Opener::failure() const {
    std::lock_guard lock(state_->mutex);
    return state_->failure;
}

bool Opener::busy() const {
    std::lock_guard lock(state_->mutex);
    return state_->busy;
}

void Opener::start(const std::string& target, bool page) {
    uint64_t serial;
    {
        std::lock_guard lock(state_->mutex);
        serial = ++state_->serial;
        state_->failure.clear();
        state_->busy = true;
    }
    // Said where the button is and in the log; a later click's open replaces an earlier one's on the page.
    const auto ended = [state = state_, serial](const std::string& failure) {
        std::lock_guard lock(state->mutex);
        // If open 1 ends after open 2 began, the serial is 2, so open 1 neither clears busy nor
        // replaces the failure of open 2.
        if (state->serial != serial) return;
        state->failure = failure;
        state->busy = false;
    };
    // A local copy for the callback to capture by value, as the Opener may be gone when the
    // program ends.
    const std::string what = what_;
    const auto onEnd = [ended, what, target, page](const DetachedEnd& end) {
        if (end.exitCode == 0) return ended({});
        const std::string text = detail::openFailureText(what, target, page, 0, end.exitCode);
        const std::string said = saidOnOneLine(end.output, kLogged);
        // Logged before ended() compares serials, so a replaced open still leaves its failure in
        // the log.
        detail::logLine("[menu] " + text + (said.empty() ? "" : " (xdg-open said: " + said + ")"));
        ended(text);
    };
    int error = 0;
    if (startDetached(openerProgram(), {target}, onEnd, &error)) return;
    const std::string text = detail::openFailureText(what, target, page, error, 0);
    detail::logLine("[menu] " + text);
    ended(text);
}

namespace detail {

void setOpenerProgram(const std::string& program) {
    std::lock_guard lock(g_programMutex);
    g_program = program;
}

// startError is tested first, as exitCode means nothing without a start. With startError 0,
// exitCode 143 gives "ended by signal 15", while 1 or 128 reaches the last branch.
std::string openFailureText(const std::string& what, const std::string& target, bool page, int startError,
                            int exitCode) {
    const char* kind = page ? "web pages" : "folders";
    const char* program = page ? "web browser" : "file manager";
    std::string why;
    if (startError == ENOENT)
        why = std::string("this system has no program to open ") + kind + " with (xdg-open is not installed)";
    else if (startError != 0)
        why = "xdg-open could not be started (" + std::generic_category().message(startError) + ")";
    else if (exitCode == 3)
        why = std::string("no ") + program + " is set up to open it (xdg-open found none)";
    else if (exitCode == 4)
        why = std::string("the ") + program + " xdg-open started for it failed";
    else if (exitCode == 2)
        why = "xdg-open did not find it";
    else if (exitCode == 5)
        why = "xdg-open may not read it";
    else if (exitCode > 128)
        why = "xdg-open was ended by signal " + std::to_string(exitCode - 128);
    else
        why = "xdg-open ended with exit code " + std::to_string(exitCode);
    return "Could not open " + what + ": " + why + ". " +
           (page ? "Open it in your web browser: " : "Open it yourself: ") + target;
}

} // namespace detail

} // namespace port
