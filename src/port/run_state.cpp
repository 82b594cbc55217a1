// The run-state record of this start: how far it came, and how the last one ended.
#include "port/run_state.h"

#include "files/regular_file.h"
#include "port/data_dirs.h"
#include "port/diagnostics/safe_text.h"
#include "port/file_io.h"
#include "port/log_line.h"
#include "port/run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>

#ifndef TK_PROGRAM_VERSION
#define TK_PROGRAM_VERSION "0.0.0"
#endif

namespace port {

namespace {

constexpr size_t kFatalMax = 599;
constexpr size_t kReasonMax = 500;

// Fixed buffers: the crash handlers write the record without allocating.
struct Record {
    char state[16];
    char phase[16];
    char reason[kReasonMax + 32 + 1];
    char version[64];
    int32_t failedStarts;
    int32_t crashesInRow;
};

std::mutex g_mutex;
Record g_record{};
std::atomic<bool> g_active{false};
std::atomic<bool> g_crashed{false};
char g_path[1024] = {};
char g_fatal[kFatalMax + 1] = {};

void copyText(char* dst, size_t size, const char* src) {
    size_t n = 0;
    if (src)
        for (; n + 1 < size && src[n]; ++n)
            dst[n] = src[n];
    dst[n] = '\0';
}

// Line breaks become blanks and the text is cut to `limit` characters.
void copyCleaned(char* dst, size_t size, const char* src, size_t limit) {
    size_t n = 0;
    if (src)
        for (; n < limit && n + 1 < size && src[n]; ++n)
            dst[n] = (src[n] == '\r' || src[n] == '\n') ? ' ' : src[n];
    dst[n] = '\0';
}

// Async-signal-safe: the text is built in a stack buffer, then open/write/close. Only a regular file is
// written (a pipe of that name would hold every start). The result (its descriptor closed) says why the
// record was not written, for the one caller that can say it: kind or error set.
easel::fs::OpenResult writeRecordUnlocked() {
    easel::fs::OpenResult r;
    if (!g_path[0])
        return r;
    detail::SafeText<1024> t;
    t.add("; How the last run of Tamro's Korvath Recompiled ended: the next start reads it to offer recovery\n");
    t.add("state=").add(g_record.state).add("\nphase=").add(g_record.phase).add("\nreason=").add(g_record.reason);
    t.add("\nversion=").add(g_record.version).add("\nfailed_starts=").addSigned(g_record.failedStarts);
    t.add("\ncrashes_in_row=").addSigned(g_record.crashesInRow).add("\n");
    r = easel::fs::open_regular(g_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!r)
        return r;
    r.error = detail::writeText(r.fd, t);
    if (::close(r.fd) != 0 && r.error == 0)
        r.error = errno;
    r.fd = -1;
    return r;
}

void flushRunLog() {
    if (FILE* f = runLogFile())
        std::fflush(f);
}

void logRecovery(const std::string& text) { detail::logLine(text); }

const char* orUnknown(const std::string& s) { return s.empty() ? "?" : s.c_str(); }

// A count as atoi reads it (blanks, a sign, digits up to the first other character; 0 without digits),
// kept within 0 to INT32_MAX instead of wrapping.
int32_t parseCounter(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        v = std::min<int64_t>(v * 10 + (text[i] - '0'), INT32_MAX);
    return negative ? 0 : int32_t(v);
}

int32_t nextCount(int32_t count) { return count < INT32_MAX ? count + 1 : INT32_MAX; }

} // namespace

std::filesystem::path runStatePath() { return configDir() / "last_run_state.ini"; }

RunState readRunState() {
    std::error_code ec;
    return readRunState(ec);
}

RunState readRunState(std::error_code& ec) {
    RunState r;
    ec.clear();
    std::filesystem::path path;
    if (g_path[0]) {
        path = g_path;
    } else {
        try {
            path = runStatePath();
        } catch (const std::exception&) {
            return r;
        }
    }
    // The record is a few lines: a larger file is no record of ours and reads as empty.
    std::string text;
    if (!detail::readWholeFile(toLongPath(path), text, ec, 64 * 1024))
        return r;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t eq = line.find('=');
        if (line.empty() || eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "state")
            r.state = value;
        else if (key == "phase")
            r.phase = value;
        else if (key == "reason")
            r.reason = value;
        else if (key == "version")
            r.version = value;
        else if (key == "failed_starts")
            r.failedStarts = parseCounter(value);
        else if (key == "crashes_in_row")
            r.crashesInRow = parseCounter(value);
    }
    return r;
}

void writeRunState() {
    std::lock_guard lock(g_mutex);
    writeRecordUnlocked();
}

RunState currentRunState() {
    std::lock_guard lock(g_mutex);
    return {g_record.state, g_record.phase, g_record.reason, g_record.version, g_record.failedStarts,
            g_record.crashesInRow};
}

void decideRecovery(bool canRebuild) {
    std::string path;
    try {
        path = displayPath(toLongPath(runStatePath()));
    } catch (const std::exception&) {
        return; // no config folder: no record, no recovery
    }
    // A path that does not fit is not cut: no state file is written then.
    if (path.size() >= sizeof g_path)
        return;
    copyText(g_path, sizeof g_path, path.c_str());

    std::error_code readError;
    RunState last = readRunState(readError);
    if (readError && readError != std::errc::no_such_file_or_directory)
        logRecovery("[recovery] the last run's record " + path + " could not be read (" + readError.message() +
                    "); no recovery is offered for it");
    bool unfinished = last.state == "starting" || (last.state == "crashed" && last.phase == "startup");
    {
        std::lock_guard lock(g_mutex);
        copyText(g_record.state, sizeof g_record.state, "starting");
        copyText(g_record.phase, sizeof g_record.phase, "startup");
        g_record.reason[0] = '\0';
        copyText(g_record.version, sizeof g_record.version, TK_PROGRAM_VERSION);
        g_record.failedStarts = unfinished ? nextCount(last.failedStarts) : 0;
        g_record.crashesInRow = last.state == "crashed" ? nextCount(last.crashesInRow) : 0;
    }
    RunState now = currentRunState();

    if (!last.state.empty() && last.state != "exited") {
        const char* how = last.state == "crashed"   ? "with a crash"
                          : last.state == "running" ? "without a clean exit (closed or killed)"
                                                    : "during start-up";
        logRecovery(std::string("[recovery] the last run (") + orUnknown(last.version) + ") ended " + how +
                    (last.phase.empty() ? "" : " in " + last.phase) + (last.reason.empty() ? "" : ": " + last.reason) +
                    "; failed starts in a row " + std::to_string(now.failedStarts) + ", crashes in a row " +
                    std::to_string(now.crashesInRow));
    }
    easel::fs::OpenResult written;
    {
        std::lock_guard lock(g_mutex);
        written = writeRecordUnlocked();
    }
    if (written.kind != 0 || written.error != 0)
        logRecovery("[recovery] this run's record is not kept: " + easel::fs::open_failure(path, written));
    g_active.store(true);

    if (!(last.state == "crashed" || now.failedStarts >= 2 || std::getenv("TK_RECOVERY")))
        return;
    switch (askRecoveryChoice(last, canRebuild)) {
    case 3:
        putSavesAside();
        break;
    case 2:
        if (canRebuild)
            rebuildGameData();
        break;
    case 1:
        resetSettingsForRecovery();
        break;
    default:
        logRecovery("[recovery] starting normally");
        break;
    }
}

void markRunning() {
    if (!g_active.load())
        return;
    std::lock_guard lock(g_mutex);
    if (std::strcmp(g_record.state, "starting") != 0)
        return;
    copyText(g_record.state, sizeof g_record.state, "running");
    copyText(g_record.phase, sizeof g_record.phase, "play");
    g_record.failedStarts = 0;
    writeRecordUnlocked();
}

void markExited() {
    // A fatal error raised on another thread leaves the main thread running: its shutdown must not
    // turn the crash the error box promised to the next start into a clean exit.
    if (!g_active.load() || g_crashed.load())
        return;
    {
        std::lock_guard lock(g_mutex);
        copyText(g_record.state, sizeof g_record.state, "exited");
        g_record.failedStarts = 0;
        g_record.crashesInRow = 0;
        g_record.reason[0] = '\0';
        writeRecordUnlocked();
    }
    flushRunLog();
}

void restoreRunState(const RunState& before) {
    if (!g_active.load() || g_crashed.load())
        return;
    std::lock_guard lock(g_mutex);
    copyText(g_record.state, sizeof g_record.state, before.state.c_str());
    copyText(g_record.phase, sizeof g_record.phase, before.phase.c_str());
    copyText(g_record.reason, sizeof g_record.reason, before.reason.c_str());
    g_record.failedStarts = before.failedStarts;
    g_record.crashesInRow = before.crashesInRow;
    writeRecordUnlocked();
}

void setHangReason(const char* text) {
    if (!g_active.load())
        return;
    std::lock_guard lock(g_mutex);
    if (std::strcmp(g_record.state, "starting") != 0)
        return;
    if (text) {
        char full[kReasonMax + 64];
        std::snprintf(full, sizeof full, "the game stopped responding: %s", text);
        copyCleaned(g_record.reason, sizeof g_record.reason, full, kReasonMax);
    } else {
        g_record.reason[0] = '\0';
    }
    writeRecordUnlocked();
}

void setFatalReason(const char* text) { copyCleaned(g_fatal, sizeof g_fatal, text, kFatalMax); }

std::string fatalReason() { return g_fatal; }

void markCrashed(const char* text) {
    // No lock: the crashing thread may hold it. Crash handlers run once per process.
    if (!g_active.load() || g_crashed.exchange(true))
        return;
    copyText(g_record.state, sizeof g_record.state, "crashed");
    const char* reason = g_fatal[0] ? g_fatal : (text && *text) ? text : "crash";
    copyCleaned(g_record.reason, sizeof g_record.reason, reason, kReasonMax);
    // No stdio flush here: the run log is flushed after every line, and a crashing thread may hold its lock.
    writeRecordUnlocked();
}

bool crashRecorded() { return g_crashed.load(); }

namespace testing {

void resetRunState() {
    std::lock_guard lock(g_mutex);
    g_record = Record{};
    g_active.store(false);
    g_crashed.store(false);
    g_path[0] = '\0';
    g_fatal[0] = '\0';
}

} // namespace testing

} // namespace port
