// The updater's records and the operations the menu, the notice and the start-up call.
#pragma once

#include "port/program_version.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace port::update {

// The updater's state; the menu shows `message` with it.
enum class State : int32_t {
    Idle = 0,
    Checking = 1,
    UpToDate = 2,
    Available = 3,
    CheckFailed = 4,
    Downloading = 5,
    Verifying = 6,
    Unpacking = 7,
    Ready = 8,
    Installing = 9,
    Failed = 10,
};

// One display line of the release notes.
struct NoteLine {
    enum class Kind : int32_t { Text = 0, Heading = 1, Bullet = 2, Gap = 3 };
    Kind kind = Kind::Text;
    std::string text; // markup removed; empty for Gap
    int32_t indent = 0; // nesting level of a Bullet
    bool operator==(const NoteLine&) const = default;
};

// The release the menu and the notice show.
struct Release {
    std::string tag;       // as published, such as v1.1.7
    std::string version;   // tag without its first character
    std::string name;      // title as plain text
    std::vector<NoteLine> notes;
    std::string pageUrl;   // always a page of the release site
    std::string date;      // year-month-day
    std::string assetName; // the package for this system; empty when there is none
    uint64_t size = 0;     // package bytes; 0 when not given
};

// A release with what its download needs.
struct LatestRelease : Release {
    std::string downloadUrl;
    std::string sha256;       // 64 lower-case hex digits, or empty
    std::string sha256Source; // where sha256 came from
};

// Snapshot for the menu, taken under the updater mutex.
struct Status {
    State state = State::Idle;
    Release release;
    std::string message;
    uint64_t bytesDone = 0;
    uint64_t bytesTotal = 0;
    bool manualCheck = false;
    bool inPlaceAllowed = true;
    bool releaseFolder = false;
};

// The version releases are compared against: TK_UPDATE_VERSION or the program's own, without a leading v.
const char* runningVersion();
// Numbers of a version text; suffixes after '-', '+' or a blank are ignored, trailing zeros dropped.
std::vector<int32_t> parseVersion(const std::string& text);
// -1 when a is older than b, 0 when equal, 1 when newer.
int compareVersions(const std::string& a, const std::string& b);

Status status();
// True when the install folder holds the bundled compiler and pipelines.bin (a folder unpacked from a release).
bool isReleaseFolder();
// The folder holding the program file; updates install into it.
std::filesystem::path installFolder();

// The start-up check; runs in the background unless switched off or outside a release folder.
void startupCheck();
// The menu's "Check for updates".
void checkNow();
// Runs the job on a background thread unless a job runs (then the job is dropped).
void startWorker(std::function<void()> job);
// Replaces state and message under the mutex.
void setState(State state, const std::string& message);
// Whether the "update available" notice should show.
bool noticeWanted();
// The menu's "Skip this version".
void skipVersion();
// The menu's "Later".
void remindLater();
bool laterChosen();
// One "[update] " line on standard output.
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One complete release check (a job body); manual for the menu's check.
void runUpdateCheck(bool manual);
// TK_UPDATE_FEED, read once.
std::string readFeedOverride();
// The local time of day "%H:%M" of a Unix time.
std::string formatResetTime(int64_t unixTime);

// The menu's "Download and install".
void startDownload();
// Stops the running download at its next piece of data or hashed chunk, or its running unpack.
void cancelDownload();
// Writes and removes ".update-write-test" in the install folder.
bool canWriteInstallFolder();
// Host of the release site or of one of its asset services.
bool isAllowedDownloadHost(const std::string& host);
// SHA-256 of a file as 64 lower-case hex digits; false when unreadable or cancelled.
bool sha256OfFile(const std::filesystem::path& path, std::string& out);
// End a download job.
void downloadFailed(const std::string& message);
void downloadCancelled();

// Starts each program of the staged tree once, before anything is moved (the game's program, then the
// bundled compiler and linker, which the first start after the update builds the game module with), in
// its --version mode with every library it links bound at load (LD_BIND_NOW), within a bound of seconds
// and of output: empty when each ended with success and the game's program named `version` (the
// release's); else the refusal as a sentence, with what the program said and how it ended;
// kTrialCancelled when the cancel flag stopped one. The download job calls it on the tree it staged.
std::string tryStagedPrograms(const std::filesystem::path& stagedRoot, const std::string& version,
                              const std::atomic<bool>* cancel = nullptr);
inline constexpr const char* kTrialCancelled = "cancelled";

// Installs the staged update and restarts; returns only when that failed.
void installStagedUpdate();
// Lexical test that path lies in folder (or is it), with no ".." leaving it.
bool isWithinFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

// Starts the removal of what an earlier update left behind, on a detached thread.
void startOldFileCleanup();
// The cleanup thread's body; returns 0.
int oldFileCleanupThread(std::filesystem::path installFolder, std::filesystem::path listPath);

// Where releases come from; fixed at build time, replaced only by tests.
struct ReleaseSite {
    std::string apiHost;    // the releases API: the only host the feed is fetched from without a test feed
    std::string apiOrigin;  // "https://" + apiHost (with a port when one is needed), for the default feed
    std::string siteHost;   // release pages and package links
    std::string siteOrigin; // "https://" + siteHost (with a port when one is needed)
    std::string assetHosts[2];
    std::string owner;
    std::string repository;    // the current release repository
    std::string oldRepository; // the older one, whose packages are accepted too
    std::string caFile;        // extra trusted certificates (PEM); empty: the system's
};
ReleaseSite releaseSite();
// The default feed: the latest-release endpoint of the API for the repository.
std::string defaultFeedUrl();

namespace testing {
// Puts the updater back to its state at process start (no job may run).
void reset();
// Makes the program file this path (the install folder is its parent); empty restores the real one.
void setProgramPath(const std::filesystem::path& path);
// Replaces the release site (hosts, owner, CA); one without an API host restores the built-in one.
void setReleaseSite(const ReleaseSite& site);
// Replaces the test feed text and the running version (as if read from the environment).
void setFeedOverride(const std::string& feed);
void setRunningVersion(const std::string& version);
// Waits until no job runs; false when the time ran out.
bool waitForJob(std::chrono::milliseconds timeout);
// The tar program and its time limits (empty or zero restores the defaults).
void setTarProgram(const std::filesystem::path& path);
void setTarTimeLimits(std::chrono::milliseconds listing, std::chrono::milliseconds extraction);
// The release check's stall and overall time limits (zero restores 8 and 15 s).
void setFeedTimeLimits(std::chrono::milliseconds phase, std::chrono::milliseconds overall);
// Passes and the wait between them of the old-file cleanup (0 restores 40 and 250 ms).
void setCleanupRetry(int passes, std::chrono::milliseconds wait);
// The download's bound when the release lists no package size (0 restores 1 GiB).
void setUnlistedSizeBound(uint64_t bytes);
// The time limit of each staged program's trial start (0 restores 10 s).
void setTrialTimeLimit(std::chrono::milliseconds limit);
// Called by the install with the new files in place, just before the restart (empty: none).
void setBeforeRestart(std::function<void()> hook);
// Sets the staged root and Ready, as a finished download does.
void setReady(const std::filesystem::path& stagedRoot, const std::string& tag);
} // namespace testing

} // namespace port::update
