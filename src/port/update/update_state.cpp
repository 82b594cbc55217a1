// The updater's shared state, its job runner, versions, the release-folder test and the notice rules.
#include "port/update/update_internal.h"

#include "port/data_dirs.h"
#include "port/log_line.h"
#include "port/settings/settings.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace port::update {

namespace detail {

// The state is built on the first call, and C++ makes that construction thread-safe, so any thread
// may call first. The mutex inside it guards the fields; a job's outcome reaches the menu only
// through them, by way of status().
UpdaterState& updater() {
    static UpdaterState state;
    return state;
}

namespace {

// Reads the link Linux keeps to the running program file. A failed read gives an empty path, which
// installFolder() passes on and isReleaseFolder() answers with false.
fs::path readProgramPath() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : fromLongPath(exe);
}

// Set during static initialization, before any updater thread exists.
const fs::path g_realProgramPath = readProgramPath();
std::mutex g_programPathMutex;
// Empty means no override; setProgramPath writes it and programPath() reads it, both under
// g_programPathMutex.
fs::path g_programPathOverride;

} // namespace

// Returns a copy made under the lock, so a later setProgramPath cannot change a path the caller
// already holds.
fs::path programPath() {
    std::lock_guard lock(g_programPathMutex);
    return g_programPathOverride.empty() ? g_realProgramPath : g_programPathOverride;
}

void endJobLocked(UpdaterState& u) {
    u.busy = false;
    u.jobEnded.notify_all();
}

// The error_code form keeps remove_all from throwing on a file system error, so callers can use
// this on cleanup paths.
void removeTree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(toLongPath(path), ec);
}

std::string systemMessage(int error) { return std::generic_category().message(error); }

} // namespace detail

using namespace detail;

namespace {

struct VersionOverride {
    std::mutex mutex;
    // Kept apart from value because a set override can be empty: "v" gives set = true and value
    // "".
    bool set = false;
    std::string value;
};
VersionOverride& versionOverride() {
    static VersionOverride v;
    return v;
}

// Drops a single leading letter: "v1.1.7" becomes "1.1.7", while "vv1" becomes "v1".
std::string stripV(std::string v) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
    return v;
}

} // namespace

// An override from setRunningVersion wins. Otherwise the environment is read on the first call
// that gets past the override, and that answer is kept for the rest of the process.
const char* runningVersion() {
    {
        VersionOverride& o = versionOverride();
        std::lock_guard lock(o.mutex);
        if (o.set) return o.value.c_str();
    }
    static const std::string version = [] {
        const char* env = std::getenv("TK_UPDATE_VERSION");
        // A variable that is set but empty counts as unset.
        return stripV(env && *env ? env : programVersion());
    }();
    return version.c_str();
}

// For "v1.10.0-beta" the prefix and suffix go first, leaving "1.10.0", which splits into 1, 10, 0
// and ends as {1, 10}. An empty text, or one of zeros only, gives an empty list.
std::vector<int32_t> parseVersion(const std::string& text) {
    std::string t = stripV(text);
    size_t cut = t.find_first_of("-+ ");
    if (cut != std::string::npos) t.resize(cut);
    std::vector<int32_t> numbers;
    size_t start = 0;
    for (;;) {
        size_t dot = t.find('.', start);
        std::string piece = t.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // atol gives 0 for an empty or non-numeric piece, so "1..2" reads as 1, 0, 2 rather than
        // being refused.
        numbers.push_back(int32_t(std::atol(piece.c_str())));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    while (!numbers.empty() && numbers.back() == 0) numbers.pop_back();
    return numbers;
}

// Compares number by number, not as text: 1.9 is older than 1.10 because 9 < 10. The shorter list
// is filled up with zeros, so 1.2 equals 1.2.0.
int compareVersions(const std::string& a, const std::string& b) {
    std::vector<int32_t> x = parseVersion(a), y = parseVersion(b);
    for (size_t i = 0; i < std::max(x.size(), y.size()); i++) {
        int32_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
        if (p != q) return p < q ? -1 : 1;
    }
    return 0;
}

fs::path installFolder() {
    fs::path program = programPath();
    return program.empty() ? fs::path() : toLongPath(program.parent_path());
}

bool isReleaseFolder() {
    // Without this test the empty folder would turn the lookups below into paths relative to the
    // working directory.
    if (programPath().empty()) return false;
    fs::path folder = installFolder();
    std::error_code ec1, ec2;
    // A lookup that fails with an error counts as a missing file.
    bool compiler = fs::exists(folder / "llvm" / "bin" / "clang++", ec1) && !ec1;
    bool pipelines = fs::exists(folder / "pipelines.bin", ec2) && !ec2;
    return compiler && pipelines;
}

Status status() {
    UpdaterState& u = updater();
    std::lock_guard lock(u.mutex);
    Status s;
    s.state = u.state;
    s.release = u.shown;
    s.message = u.message;
    s.bytesDone = u.bytesDone;
    s.bytesTotal = u.bytesTotal;
    s.manualCheck = u.manualCheck;
    s.inPlaceAllowed = u.inPlaceAllowed;
    // This takes the program path mutex while the updater mutex is held. Keep that order: code
    // holding the path mutex must not take the updater mutex.
    s.releaseFolder = isReleaseFolder();
    return s;
}

void setState(State state, const std::string& message) {
    UpdaterState& u = updater();
    std::lock_guard lock(u.mutex);
    u.state = state;
    u.message = message;
}

void log(const char* format, ...) {
    char stackBuf[512];
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf uses up args, so a second pass needs its own copy, taken before that
    // call.
    va_copy(copy, args);
    int n = std::vsnprintf(stackBuf, sizeof stackBuf, format, args);
    va_end(args);
    std::string line = "[update] ";
    // n is the full length without the terminator, so 511 characters still fit the stack buffer. A
    // text of 600 is formatted again into 601 bytes and cut back to 600. A negative n, a format
    // error, logs the prefix alone.
    if (n >= 0 && size_t(n) < sizeof stackBuf) {
        line.append(stackBuf, size_t(n));
    } else if (n >= 0) {
        std::string big(size_t(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, copy);
        big.resize(size_t(n));
        line += big;
    }
    va_end(copy);
    port::detail::logLine(line);
}

// Testing and setting busy under one lock lets only one of two simultaneous callers start. The
// thread runs nothing but the job, so the job itself has to finish through endJobLocked, or later
// calls are dropped.
void startWorker(std::function<void()> job) {
    UpdaterState& u = updater();
    {
        std::lock_guard lock(u.mutex);
        if (u.busy) return;
        u.busy = true;
    }
    // A cancel left from an earlier job would stop this one at once. It is cleared only after the
    // job is accepted, so a dropped call does not undo the running job's cancel.
    u.cancel.exchange(false);
    try {
        std::thread(std::move(job)).detach();
    } catch (const std::system_error& e) {
        log("could not start the updater's job: %s", e.what());
        std::lock_guard lock(u.mutex);
        // Callers such as checkNow set the state before the thread exists. With no job to move it
        // on, the menu would stay on "Checking", so the state is turned into a failure here.
        if (u.state == State::Checking) {
            u.state = State::CheckFailed;
            u.message = "The update check could not be started.";
        } else if (u.state == State::Downloading) {
            u.state = State::Failed;
            u.message = "The download could not be started.";
        }
        // The job that normally clears busy never ran, so it is cleared here and waiters are
        // woken.
        endJobLocked(u);
    }
}

bool noticeWanted() {
    UpdaterState& u = updater();
    std::lock_guard lock(u.mutex);
    // "Later" outranks everything below, including a manual check; checkNow clears it so that a
    // new request can show the notice again.
    if (u.later) return false;
    switch (u.state) {
    case State::Available:
    case State::Downloading:
    case State::Verifying:
    case State::Unpacking:
    case State::Ready:
        break;
    default:
        return false;
    }
    // A check the player asked for shows its release even if that version was skipped before.
    if (u.manualCheck) return true;
    // Read under the updater mutex: skipVersion writes it under the same mutex.
    return u.shown.tag != settings().updates.skip_version;
}

void skipVersion() {
    UpdaterState& u = updater();
    std::string tag;
    {
        std::lock_guard lock(u.mutex);
        tag = u.shown.tag;
        // Otherwise noticeWanted would still return true through its manual branch, right after
        // the skip.
        u.manualCheck = false;
        if (!tag.empty()) settings().updates.skip_version = tag;
    }
    // With no release shown there is nothing to skip, and the settings are not saved. Saving
    // happens outside the lock, so status() does not wait for it.
    if (tag.empty()) return;
    log("player skipped %s", tag.c_str());
    saveSettings();
}

void remindLater() {
    UpdaterState& u = updater();
    std::lock_guard lock(u.mutex);
    u.later = true;
    log("player chose later for %s", u.shown.tag.c_str());
}

bool laterChosen() {
    UpdaterState& u = updater();
    std::lock_guard lock(u.mutex);
    return u.later;
}

void startupCheck() {
    if (!settings().updates.check_at_startup) {
        log("startup check off (F1 > Game)");
        return;
    }
    const char* env = std::getenv("TK_UPDATE_CHECK");
    // Only the first character counts, so "0" turns the check off.
    if (env && env[0] == '0') return;
    // A feed override allows the check outside a release folder.
    if (!isReleaseFolder() && readFeedOverride().empty()) {
        log("not a release folder (%s): no startup check", displayPath(installFolder()).c_str());
        return;
    }
    UpdaterState& u = updater();
    {
        std::lock_guard lock(u.mutex);
        // A job already running keeps its state; startWorker then drops this check.
        if (u.busy) return;
        u.state = State::Checking;
    }
    startWorker([] { runUpdateCheck(false); });
}

void checkNow() {
    UpdaterState& u = updater();
    {
        std::lock_guard lock(u.mutex);
        // Leaves the running job's state and message as they are.
        if (u.busy) return;
        u.state = State::Checking;
        u.message = "Checking...";
        u.later = false;
    }
    startWorker([] { runUpdateCheck(true); });
}

namespace testing {

void reset() {
    UpdaterState& u = updater();
    std::lock_guard lock(u.mutex);
    u.state = State::Idle;
    u.message.clear();
    u.shown = Release{};
    u.latest = LatestRelease{};
    u.bytesDone = u.bytesTotal = 0;
    u.manualCheck = false;
    u.inPlaceAllowed = true;
    u.busy = false;
    u.later = false;
    u.cancel = false;
    u.stagedRoot.clear();
    setUnlistedSizeBound(0);
    setBeforeRestart({});
}

void setProgramPath(const fs::path& path) {
    std::lock_guard lock(g_programPathMutex);
    g_programPathOverride = path;
}

void setRunningVersion(const std::string& version) {
    VersionOverride& o = versionOverride();
    std::lock_guard lock(o.mutex);
    o.set = !version.empty();
    o.value = stripV(version);
}

bool waitForJob(std::chrono::milliseconds timeout) {
    UpdaterState& u = updater();
    std::unique_lock lock(u.mutex);
    // The wait releases the mutex, which the job needs to clear busy. The predicate covers
    // spurious wake-ups and returns true at once when nothing runs.
    return u.jobEnded.wait_for(lock, timeout, [&] { return !u.busy; });
}

void setReady(const fs::path& stagedRoot, const std::string& tag) {
    UpdaterState& u = updater();
    std::lock_guard lock(u.mutex);
    u.stagedRoot = stagedRoot;
    u.shown.tag = u.latest.tag = tag;
    u.state = State::Ready;
    u.message.clear();
}

} // namespace testing

} // namespace port::update
