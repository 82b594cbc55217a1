// Tool processes and the compile workers of the module build.
#include "setup/tool_runs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "files/regular_file.h"
#include "port/child_process.h"
#include "port/data_dirs.h"
#include "setup/module_flags.h"
#include "setup/module_key.h"

namespace setup {

namespace {

// Reads with pread from offset 0, so the position the tool's own writes left on the shared
// descriptor does not matter. The loop ends at `limit` bytes, at the end of the file or on an
// error, and the string is cut to what arrived; a descriptor that cannot be read therefore gives
// an empty string.
std::string readHead(int fd, size_t limit) {
    std::string head(limit, '\0');
    size_t got = 0;
    while (got < limit) {
        const ssize_t n = pread(fd, head.data() + got, limit - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    head.resize(got);
    return head;
}

// True for empty text as well, since nothing is then found that is not a blank.
bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

} // namespace

int runTool(const fs::path& program, const std::vector<std::string>& args, const fs::path& log,
            const std::atomic<bool>* cancel, ToolOutput* output) {
    // The output is read back through the descriptor the tool wrote to, not by the log's name: a log
    // that cannot be created (a folder gone or read-only) or that another process removes while the
    // tool runs would otherwise leave a failure without its reason; a pipe of that name is not waited on.
    int fd = easel::fs::open_regular(port::toLongPath(log).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644).fd;
    // An anonymous file in memory is still readable afterwards, so the tool's output survives even
    // when the log cannot be opened.
    if (fd < 0) fd = memfd_create("tool output", MFD_CLOEXEC);
    // Write-only: the tool still has somewhere to print, but readHead fails on this descriptor and
    // the head stays empty.
    if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    port::ChildOptions options;
    options.outputFd = fd;
    options.errorsToOutput = true;
    options.cancel = cancel;
    int startError = 0;
    options.startError = &startError;
    const int code = port::runChild(program, args, options);
    if (output) {
        // This has to happen before the close below, because the memory file has no name to open
        // it by again.
        output->head = fd >= 0 ? readHead(fd, kToolOutputHead) : std::string();
        // The errno means something only for -1; after any other result the field is reset to 0,
        // so a reused ToolOutput holds no stale reason.
        output->startError = code == -1 ? startError : 0;
    }
    if (fd >= 0) close(fd);
    return code == port::kChildCancelled ? kToolCancelled : code;
}

// Picks the best reason there is, in this order: the tool never started, what it printed, the
// signal that ended it, or only that it was silent. Printed output wins over a signal, so a
// compiler that reports its own crash is shown in its own words.
std::string toolFailure(const std::string& step, const fs::path& program, int code, const ToolOutput& output) {
    std::string text = step + " failed (exit " + std::to_string(code) + "):\n";
    if (code == -1)
        return text + port::displayPath(program) + " could not be started" +
               (output.startError ? std::string(": ") + std::strerror(output.startError) : std::string());
    if (!blank(output.head)) return text + output.head;
    const std::string tool = program.filename().string();
    // Undoes the 128 + signal coding: 139 gives signal 11. Codes above 192 lie beyond the 64
    // signal numbers and count as ordinary exit codes.
    if (code > 128 && code <= 128 + 64)
        return text + tool + " was ended by signal " + std::to_string(code - 128) + " (" + strsignal(code - 128) +
               ") before it printed anything";
    return text + tool + " printed nothing to say why";
}

// Decodes one sequence per round. `cp` starts as U+FFFD and is replaced only when the sequence
// passes each check, so a bad byte always yields exactly one unit and the loop always advances.
std::u16string toWide(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = uint8_t(s[i]);
        uint32_t cp = 0xFFFD;
        // The lead byte's top bits give the length: 0xE2 >> 4 is 14, so three bytes. Continuation
        // bytes (0x80 to 0xBF) and 0xF8 upwards match no pattern and give 0.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) {
            i++;
        } else {
            uint32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
            bool ok = true;
            for (size_t k = 1; k < len; k++) {
                unsigned char d = uint8_t(s[i + k]);
                ok = ok && (d & 0xC0) == 0x80;
                v = v << 6 | (d & 0x3F);
            }
            // Smallest value that needs each length. It rejects overlong forms: C0 80 decodes to
            // 0, below the 0x80 that two bytes require.
            static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && v >= kMin[len] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
                cp = v;
                i += len;
            } else {
                // Skips only the lead byte, so a valid character behind it is kept: C3 41 becomes
                // U+FFFD and then "A".
                i++;
            }
        }
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper ten bits
            // give 0xD83D and lower ten 0xDE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

// The old content is gone as soon as the open succeeds, so a failure further on leaves a partial
// file behind. `reason` is written only on failure.
bool writeTextFile(const fs::path& path, std::string_view text, std::string* reason) {
    const easel::fs::OpenResult opened = easel::fs::open_regular(port::toLongPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!opened) {
        if (reason) *reason = easel::fs::open_error(opened).message();
        return false;
    }
    const int fd = opened.fd;
    const char* p = text.data();
    size_t left = text.size();
    // One write may take only part of the bytes, so the loop goes on from where it stopped.
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written also counts as failure; retrying could loop forever. The reason is
        // taken before close, which may change errno.
        if (n <= 0) {
            if (reason) *reason = n < 0 ? std::strerror(errno) : "nothing was written";
            close(fd);
            return false;
        }
        p += n;
        left -= size_t(n);
    }
    // A full disk can show only at close.
    if (close(fd) != 0) {
        if (reason) *reason = std::strerror(errno);
        return false;
    }
    return true;
}

bool biggerFileFirst(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    uintmax_t sb = fs::file_size(port::toLongPath(b), eb);
    // Testing b first keeps this usable as a sort order: two unreadable files compare false both
    // ways and so count as equal. With a tested first, each would come before the other.
    if (eb) return false;
    uintmax_t sa = fs::file_size(port::toLongPath(a), ea);
    if (ea) return true;
    return sb < sa;
}

// 16 threads and 5 sources give 5 workers. The lower bound matters because the hardware count may
// be reported as 0.
unsigned compileWorkerCount(unsigned hardwareThreads, size_t sources) {
    size_t n = std::min<size_t>(hardwareThreads, sources);
    return unsigned(std::max<size_t>(n, 1));
}

namespace testing {
namespace {
// 0 stands for no override, so hardwareThreads then asks the machine.
std::atomic<unsigned> g_hardwareThreads{0};
}
void setHardwareThreads(unsigned n) { g_hardwareThreads = n; }
unsigned hardwareThreads() {
    unsigned n = g_hardwareThreads.load();
    return n ? n : std::thread::hardware_concurrency();
}
} // namespace testing

// Runs on several threads over one queue. The mutex is held to claim a source and again to report
// the result, but not while the compiler runs, so compiles overlap and the bookkeeping does not.
void compileWorker(CompileQueue& q) {
    const std::atomic<bool>* cancel = q.progress ? q.progress->cancel : nullptr;
    for (;;) {
        fs::path source;
        {
            std::lock_guard lock(q.mutex);
            // Checked before each claim only: after a failure elsewhere, a compile already running
            // still finishes, while a cancel also reaches it through runTool.
            if (q.next >= q.sources.size() || !q.firstError.empty() || (cancel && cancel->load())) return;
            source = q.sources[q.next++];
        }
        const std::string stem = source.stem().string();
        // Object and log are named by the stem alone, so the sources of one build need distinct
        // stems.
        const fs::path obj = q.buildDir / "obj" / (stem + ".o");
        const fs::path log = q.buildDir / "obj" / (stem + ".log");
        std::vector<std::string> args(kClangFlags.begin(), kClangFlags.end());
        args.push_back("-I" + port::displayPath(q.buildDir / "include"));
        args.push_back("-c");
        args.push_back(port::displayPath(source));
        args.push_back("-o");
        args.push_back(port::displayPath(obj));
        ToolOutput output;
        const int code = runTool(q.clang, args, log, cancel, &output);

        std::lock_guard lock(q.mutex);
        // Only the first failure is kept. A cancelled compile leaves firstError empty, so an empty
        // firstError alone does not prove that the build is complete.
        if (code != 0 && code != kToolCancelled && q.firstError.empty())
            q.firstError = toolFailure("Compiling " + source.filename().string(), q.clang, code, output);
        q.done++;
        if (q.progress && q.progress->progress) {
            const size_t n = q.sources.size();
            // Called with the mutex held, so the counts arrive in rising order; the callback must
            // not lock this queue's mutex. The compile phase spans 0.02 to 0.95 of the build: 5 of
            // 10 sources give 0.485.
            q.progress->progress("Compiling the game (" + std::to_string(q.done) + "/" + std::to_string(n) + ")",
                                 0.02f + 0.93f * float(q.done) / float(n));
        }
    }
}

} // namespace setup
