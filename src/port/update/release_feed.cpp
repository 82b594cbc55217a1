// The release check: fetch the feed (or a test feed), pick the best release, compare it with the running version.
#include "port/update/http_get.h"
#include "port/update/release_record.h"
#include "port/update/unpack.h"
#include "port/update/update_internal.h"

#include "port/data_dirs.h"
#include "port/settings/settings.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace port::update {

using namespace detail;

namespace {

// Runs one release check from start to end. runUpdateCheck has fetchFeed fill the feed text,
// parses it as JSON, keeps the highest acceptable version and stores the outcome in the shared
// updater state under that state's mutex. Errors travel as ready sentences for display, and an
// empty string means success. fetchFeed takes either a local file or a web address, and it follows
// redirects itself so that the address of each hop is checked before the request. The override and
// the time limits are shared by the whole process, hence the mutex and the atomics.
constexpr size_t kFeedLimit = 4194304;
constexpr int kFeedRequests = 4;
constexpr int kFeedPhaseMs = 8000;
constexpr int kFeedOverallMs = 15000;
std::atomic<int> g_feedPhaseMs{kFeedPhaseMs}, g_feedOverallMs{kFeedOverallMs};

// The flag tells an override with empty text from no override at all: with set true and value
// empty, the environment is ignored and fetchFeed uses the default address.
struct FeedOverride {
    std::mutex mutex;
    bool set = false;
    std::string value;
};
FeedOverride& feedOverride() {
    static FeedOverride f;
    return f;
}

// With position 0 rfind can match only at the very start, so the rest of the string is not
// searched.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The reset header holds an absolute Unix time and becomes a local clock time; retry-after is
// quoted as it came. When both are present the reset time wins, and with neither the sentence ends
// at "try again".
std::string rateLimitSentence(const HttpResponse& r) {
    std::string s = "GitHub's limit for update checks from this network was reached; try again";
    std::string reset = headerValue(r, "x-ratelimit-reset");
    std::string retry = headerValue(r, "retry-after");
    if (!reset.empty())
        s += " after " + formatResetTime(std::atoll(reset.c_str()));
    else if (!retry.empty())
        s += " in " + retry + " s";
    return s + ".";
}

// "15 s", or "1.5 s" for a limit that is no whole number of seconds.
std::string secondsText(int ms) {
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

// What ended an answer of status 200 before its end: the feed's size limit, a time limit or the connection.
std::string unfinishedAnswer(const HttpResponse& r, size_t received, bool tooLarge, int elapsedMs, int phaseMs,
                             int overallMs) {
    // The size is tested first because a refused chunk also leaves the transfer unfinished and
    // must not be reported as a cut connection. The shift turns bytes into MiB: 4194304 >> 20 is
    // 4.
    if (tooLarge)
        return "GitHub's answer was larger than " + std::to_string(kFeedLimit >> 20) +
               " MiB, more than a release feed holds; it was not read.";
    const std::string got = std::to_string(received) + " bytes";
    // libcurl's clock may end the transfer a moment before ours reads the limit; a stall ends a whole phase
    // (at least a second) after the last data, so it is not taken for the overall limit.
    if (r.timedOut && elapsedMs + 100 >= overallMs)
        return "GitHub's answer took longer than " + secondsText(overallMs) + " (" + got +
               " had come); the check was stopped.";
    if (r.timedOut)
        return "GitHub's answer stalled: no data came for " + secondsText(phaseMs) + " after " + got +
               "; the check was stopped.";
    // The announced length is quoted only when it consists of digits alone; otherwise the sentence
    // names just the bytes that came.
    const std::string length = headerValue(r, "content-length");
    const bool listed = !length.empty() && length.find_first_not_of("0123456789") == std::string::npos;
    return "GitHub's answer was cut off after " + (listed ? std::to_string(received) + " of " + length + " bytes" : got) +
           ".";
}

std::string readFeedFile(const std::string& path, std::string& body) {
    std::string shown = displayPath(fs::path(path));
    log("reading test feed %s", shown.c_str());
    if (readFileText(fs::path(path), body)) return {};
    return "could not read the test feed " + shown;
}

std::string fetchFeed(std::string& body) {
    const std::string override = readFeedOverride();
    std::string address = override.empty() ? defaultFeedUrl() : override;

    if (address.size() < 7) return readFeedFile(address, body);
    bool http = startsWith(address, "http://") || (address.size() > 7 && startsWith(address, "https://"));
    if (!http) {
        if (startsWith(address, "file://")) {
            // file:///C:/feed.json names a drive path.
            bool drive = startsWith(address, "file:///") && address.size() > 10 && address[9] == ':';
            return readFeedFile(address.substr(drive ? 8 : 7), body);
        }
        return readFeedFile(address, body);
    }

    const std::string apiHost = releaseSite().apiHost;
    // Each pass sends one request, so the first address may be followed by at most three
    // redirects; the fifth pass gives up before sending.
    for (int request = 0;; request++) {
        if (request >= kFeedRequests) return "too many redirects";
        Url u;
        if (!parseUrl(address, u)) return "bad update URL";
        // Checked again on each pass, because a redirect replaces the address. Without an override
        // only https to the API host is accepted; an override also admits other https hosts, and
        // plain http to the local machine.
        bool allowed = u.scheme == "https" && u.host == apiHost;
        if (!override.empty())
            allowed = allowed || u.scheme == "https" ||
                      (u.scheme == "http" && (u.host == "localhost" || u.host == "127.0.0.1"));
        if (!allowed) return "refusing update feed " + address;

        log("GET %s", address.c_str());
        // A redirect's answer may have had a body too; it must not end up in front of the JSON of
        // the next answer.
        body.clear();
        HttpResponse r;
        bool tooLarge = false;
        // Read once per request, so the limits named in an error sentence are those the transfer
        // ran with, even if a test changes them meanwhile.
        const int phaseMs = g_feedPhaseMs.load(), overallMs = g_feedOverallMs.load();
        const auto started = std::chrono::steady_clock::now();
        bool ok = httpGet(
            address, {"Accept: application/vnd.github+json", "X-GitHub-Api-Version: 2022-11-28"}, phaseMs, overallMs,
            [&](const char* data, size_t n) {
                // body never grows past the limit, so the subtraction cannot wrap, while adding n
                // to the size could. With 4194000 bytes held, 304 more fit and a chunk of 305 is
                // refused whole.
                if (n > kFeedLimit - body.size()) {
                    tooLarge = true;
                    return false;
                }
                body.append(data, n);
                return true;
            },
            r);
        const int elapsedMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count());
        // Only a failure without any status counts as unreachable. A transfer that broke after its
        // status line is judged by that status below.
        if (r.status == 0 && !ok) {
            log("no answer: %s", r.error.c_str());
            return "Could not reach GitHub: " + (r.error.empty() ? std::string("no answer") : r.error) + ".";
        }
        log("HTTP %d (rate limit remaining %s)", r.status, headerValue(r, "x-ratelimit-remaining").c_str());
        std::string location = headerValue(r, "location");
        // A redirect status without a location header falls through to the plain "answered HTTP"
        // sentence.
        if ((r.status == 301 || r.status == 302 || r.status == 307 || r.status == 308) && !location.empty()) {
            address = location;
            continue;
        }
        if (r.status == 200 && ok) return {};
        if (r.status == 200) return unfinishedAnswer(r, body.size(), tooLarge, elapsedMs, phaseMs, overallMs);
        // A 403 has other causes too, so it counts as the rate limit only when the remaining count
        // is exactly "0".
        if (r.status == 429 || (r.status == 403 && headerValue(r, "x-ratelimit-remaining") == "0"))
            return rateLimitSentence(r);
        if (r.status == 404) return "No published release was found.";
        return "GitHub answered HTTP " + std::to_string(r.status) + ".";
    }
}

} // namespace

std::string readFeedOverride() {
    {
        FeedOverride& o = feedOverride();
        std::lock_guard lock(o.mutex);
        if (o.set) return o.value;
    }
    // The variable is read once, on the first call that gets here; later changes to the
    // environment have no effect.
    static const std::string feed = [] {
        const char* env = std::getenv("TK_UPDATE_FEED");
        return std::string(env ? env : "");
    }();
    return feed;
}

std::string formatResetTime(int64_t unixTime) {
    // localtime_r: the job thread must not share localtime's static buffer with other threads.
    time_t t = time_t(unixTime);
    tm local{};
    if (!localtime_r(&t, &local)) return "??:??";
    char buf[16];
    if (std::strftime(buf, sizeof buf, "%H:%M", &local) == 0) return "??:??";
    return buf;
}

// Blocks for the whole fetch, so it belongs on a job thread. The manual flag does not change the
// check itself; it is logged and stored in the state.
void runUpdateCheck(bool manual) {
    const std::string running = runningVersion();
    log("checking for updates (running %s%s, %s)", running.c_str(),
        running != programVersion() ? " via TK_UPDATE_VERSION" : "", manual ? "menu" : "startup");

    std::string body;
    std::string error = fetchFeed(body);
    LatestRelease best;
    if (error.empty()) {
        JsonValue feed;
        if (!parseJson(body, feed)) {
            error = "GitHub's answer could not be read.";
        } else if (feed.type == JsonValue::Array) {
            bool found = false;
            // A feed may be a list of releases in any order, so all items are compared. Items that
            // are not acceptable are skipped without failing the check.
            for (const JsonValue& item : feed.items) {
                LatestRelease r;
                if (!parseLatestRelease(item, r)) continue;
                // Among equal versions the earliest stays.
                if (!found || compareVersions(r.version, best.version) > 0) best = std::move(r);
                found = true;
            }
            if (!found) error = "No published release was found.";
        } else if (!parseLatestRelease(feed, best)) {
            error = "No published release was found.";
        }
    }

    UpdaterState& u = updater();
    // Locked only after the network and parsing work, so readers of the state never wait for a
    // slow answer.
    std::lock_guard lock(u.mutex);
    u.manualCheck = manual;
    if (!error.empty()) {
        log("check failed: %s", error.c_str());
        u.state = State::CheckFailed;
        u.message = error;
    } else {
        log("latest release %s (%s), asset %s, sha256 %s", best.tag.c_str(), best.date.c_str(),
            best.assetName.empty() ? "none for this platform" : best.assetName.c_str(),
            best.sha256.empty() ? "not given" : best.sha256.c_str());
        // Equal and older releases both count as up to date, so a running version newer than the
        // feed is not offered a step back.
        if (compareVersions(best.version, running) < 1) {
            u.state = State::UpToDate;
            u.message = "You have the latest version (" + running + ").";
            log("up to date (%s)", running.c_str());
        } else {
            u.latest = best;
            u.shown = best;
            u.state = State::Available;
            u.message = best.assetName.empty() ? "This release has no package for this system; use the download page."
                                               : "";
            // A skipped version changes only this log line; the state is Available all the same.
            log("update available: %s%s", best.tag.c_str(),
                best.tag == settings().updates.skip_version ? " (skipped by the player)" : "");
        }
    }
    // Called with the mutex still held, after success and failure alike, so the result and the end
    // of the job become visible together.
    endJobLocked(u);
}

namespace testing {

void setFeedTimeLimits(std::chrono::milliseconds phase, std::chrono::milliseconds overall) {
    // Zero or a negative duration restores the built-in limit; each of the two is handled on its
    // own.
    g_feedPhaseMs.store(phase.count() > 0 ? int(phase.count()) : kFeedPhaseMs);
    g_feedOverallMs.store(overall.count() > 0 ? int(overall.count()) : kFeedOverallMs);
}

void setFeedOverride(const std::string& feed) {
    FeedOverride& o = feedOverride();
    std::lock_guard lock(o.mutex);
    // Nothing resets this flag, so after the first call TK_UPDATE_FEED is not consulted again in
    // this process.
    o.set = true;
    o.value = feed;
}

} // namespace testing

} // namespace port::update
