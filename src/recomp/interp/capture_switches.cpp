// The capture's switches and diagnostic files: parsed from the environment by a static
// initialiser, each file written under a mutex of its own.
#include "recomp/interp/capture_switches.h"

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace recomp::interp {

namespace {


// Reads the capture's environment variables into one switch record and offers printf-style writers
// for three log files. During static initialisation the clock epoch is taken first, then the
// variables are parsed and the files opened; later callers read the record by reference and write
// through functions stamped out by one macro. Writing and flushing take a file's mutex, but
// opening, closing and the is-open queries do not, so a reread must not overlap with writers.
struct LogFile {
    std::mutex mu;
    std::FILE* file = nullptr;
    void open(const char* path) {
        close();
        if (path && path[0]) file = std::fopen(path, "w");
    }
    void close() {
        if (file) std::fclose(file);
        file = nullptr;
    }
    void flush() {
        std::lock_guard<std::mutex> lock(mu);
        if (file) std::fflush(file);
    }
    void write(const char* fmt, va_list ap) {
        std::lock_guard<std::mutex> lock(mu);
        if (file) std::vfprintf(file, fmt, ap);
    }
};

struct Files {
    LogFile judder, judderLog, track;
};

// Allocated on first use and never deleted, so a static initialiser in another file or a
// destructor at exit can still log through it.
Files& files() {
    static Files* f = new Files;
    return *f;
}

CaptureSwitches gSwitches;
s64 gEpoch = 0;

// The path before the first comma of a value.
std::string pathPart(const char* v) {
    const char* comma = std::strchr(v, ',');
    return comma ? std::string(v, comma) : std::string(v);
}

// Fills a fresh record from the defaults and assigns it at the end, so a variable that has been
// unset falls back to its default on a reread.
void readSwitches() {
    CaptureSwitches s;
    s.test = interpTestSteps(std::getenv("TK_INTERP_TEST"));
    s.trace = std::getenv("TK_INTERP_TRACE") != nullptr;
    if (const char* v = std::getenv("TK_INTERP_ARRAYS")) s.arraysOff = v[0] == '0';
    // Closed before the reopen, because the assignment at the end replaces the pointer held here.
    if (gSwitches.tagLog) std::fclose(gSwitches.tagLog);
    if (const char* v = std::getenv("TK_TAG_LOG"); v && std::strchr(v, ',')) {
        unsigned first = 0, last = 0;
        // "t.log,100,120" logs frames 100 to 120 and "t.log,100" only frame 100; with no number
        // after the comma the file is not opened.
        const int n = std::sscanf(std::strchr(v, ',') + 1, "%u,%u", &first, &last);
        if (n >= 1) {
            s.tagFirst = first;
            s.tagLast = n == 2 ? last : first;
            s.tagLog = std::fopen(pathPart(v).c_str(), "w");
        }
    }
    s.tagChains = std::getenv("TK_TAG_LOG_CHAINS") != nullptr;
    if (const char* v = std::getenv("TK_INTERP_DRAWS")) {
        unsigned first = 0, last = 0;
        const int n = std::sscanf(v, "%u,%u", &first, &last);
        if (n >= 1) {
            s.draws = true;
            s.drawsFirst = first;
            s.drawsLast = n == 2 ? last : first;
        }
    }
    Files& f = files();
    f.judder.open(std::getenv("TK_INTERP_JUDDER"));
    f.judderLog.open(std::getenv("TK_JUDDER_LOG"));
    // Closed explicitly because open, which closes the old stream itself, is reached here only
    // when the variable is set.
    f.track.close();
    if (const char* v = std::getenv("TK_TRACK_LOG")) {
        f.track.open(pathPart(v).c_str());
        // Each number is atof of the text after its comma: ",,5" gives radius 0 and pixels 5.
        if (const char* comma = std::strchr(v, ',')) {
            // atof stops at the next comma: "t.log,250,4" gives radius 250 and pixels 4, while a
            // path alone keeps the defaults.
            s.trackRadius = static_cast<float>(std::atof(comma + 1));
            if (const char* second = std::strchr(comma + 1, ','))
                s.trackPixels = static_cast<float>(std::atof(second + 1));
        }
    }
    gSwitches = s;
}

// The comma operator fixes the order, epoch before switches; the trailing true only gives the
// constant a value.
[[maybe_unused]] const bool gRead = (gEpoch = steadyNanos(), readSwitches(), true);

} // namespace

const CaptureSwitches& captureSwitches() { return gSwitches; }

// "0", "" or "yes" would otherwise turn the test path on, and with it presents that show every
// tape as captured: a variable left at 0 to mean off must not do that.
int interpTestSteps(const char* value) {
    if (!value) return 0;
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    // strtol leaves end at value when it finds no digits, as in "yes"; "3x" is accepted as 3.
    if (end == value || n < 1) return 0;
    return n > 1'000'000 ? 1'000'000 : static_cast<int>(n);
}

s64 steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
double microsSinceEpoch(s64 ns) { return static_cast<double>(ns - gEpoch) / 1000.0; }
double secondsSinceEpoch(s64 ns) { return static_cast<double>(ns - gEpoch) / 1e9; }

// The same reading closes one interval and opens the next, so no time is lost between calls except
// the fraction of a microsecond cut off: 1999 ns returns 1.
s32 elapsedMicros(s64& mark) {
    const s64 now = steadyNanos();
    const s64 us = (now - mark) / 1000;
    mark = now;
    return static_cast<s32>(us);
}

// A closed file drops the text, but the caller has evaluated its arguments by then; the is-open
// queries let it skip costly ones.
#define TK_LOG_WRITER(name, member)                                                                                   \
    void name(const char* fmt, ...) {                                                                                 \
        va_list ap;                                                                                                   \
        va_start(ap, fmt);                                                                                            \
        files().member.write(fmt, ap);                                                                                \
        va_end(ap);                                                                                                   \
    }
TK_LOG_WRITER(judderTrace, judder)
TK_LOG_WRITER(judderLog, judderLog)
TK_LOG_WRITER(trackLog, track)
#undef TK_LOG_WRITER

bool judderTraceOpen() { return files().judder.file != nullptr; }
bool judderLogOpen() { return files().judderLog.file != nullptr; }
bool trackLogOpen() { return files().track.file != nullptr; }
void flushJudderTrace() { files().judder.flush(); }
void flushJudderLog() { files().judderLog.flush(); }
void flushTrackLog() { files().track.flush(); }

namespace testing {
// The epoch is not taken again, so times logged before and after a reread share one origin.
void rereadCaptureSwitches() {
    Files& f = files();
    f.judder.close();
    f.judderLog.close();
    f.track.close();
    readSwitches();
}
} // namespace testing

} // namespace recomp::interp
