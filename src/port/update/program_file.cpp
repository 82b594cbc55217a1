// The staged package's programs: each must be a program of this system, gets the exec mode a zip made
// without Unix modes (or a tar member of mode 0644) did not give it, and the game's program must start here.
#include "port/update/update_internal.h"

#include "files/regular_file.h"
#include "port/child_process.h"
#include "port/data_dirs.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace port::update {

using namespace detail;

namespace {

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
constexpr const char* kSystemName = "Linux x86-64";
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
constexpr const char* kSystemName = "Linux ARM64";
#else
#error "the updater knows no program format of this processor"
#endif

// Why the header is not that of a program of this system; null when it is one.
const char* notAProgram(const unsigned char* bytes, size_t n) {
    if (n < sizeof(Elf64_Ehdr) || std::memcmp(bytes, ELFMAG, SELFMAG) != 0) {
        if (n >= 2 && bytes[0] == '#' && bytes[1] == '!') return "a script";
        return "not a program file";
    }
    if (bytes[EI_CLASS] != ELFCLASS64 || bytes[EI_DATA] != ELFDATA2LSB || bytes[EI_VERSION] != EV_CURRENT)
        return "a program for another processor";
    Elf64_Ehdr header;
    std::memcpy(&header, bytes, sizeof header);
    if (header.e_machine != kMachine) return "a program for another processor";
    if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return "an ELF file that is not a program";
    return nullptr;
}

struct Descriptor {
    int fd;
    ~Descriptor() { close(fd); }
};

// Checks one program and adds the exec bits that go with its read bits; the error text, or empty.
std::string readyProgram(const fs::path& root, const char* name) {
    const fs::path path = toLongPath(root / name);
    const easel::fs::OpenResult opened = easel::fs::open_regular(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (!opened)
        return std::string("Could not open the package's ") + name + ": " + easel::fs::open_error(opened).message() +
               ".";
    const Descriptor file{opened.fd};
    const auto failed = [&](const char* what) {
        return std::string("Could not ") + what + " the package's " + name + ": " + systemMessage(errno) + ".";
    };
    unsigned char bytes[sizeof(Elf64_Ehdr)];
    size_t n = 0;
    while (n < sizeof bytes) {
        const ssize_t got = read(file.fd, bytes + n, sizeof bytes - n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed("read");
        if (got == 0) break;
        n += size_t(got);
    }
    if (const char* why = notAProgram(bytes, n))
        return std::string("The package's ") + name + " is not a program for " + kSystemName + " (" + why +
               "); nothing was installed.";
    struct stat st {};
    if (fstat(file.fd, &st) != 0) return failed("read");
    const mode_t mode = st.st_mode & 07777;
    const mode_t wanted = S_IXUSR | (mode & S_IRGRP ? S_IXGRP : 0) | (mode & S_IROTH ? S_IXOTH : 0);
    if ((mode & wanted) != wanted) {
        if (fchmod(file.fd, mode | wanted) != 0) return failed("give its exec mode to");
        log("gave %s its exec mode (the package had %04o)", name, unsigned(mode));
    }
    return {};
}

// The trial start: a program that loads its libraries and ends takes a fraction of a second; the bound is
// for a loaded machine and a cold disk. What it may write is bounded too (the file lies in the temporary
// folder, which may be memory), as is what of it the page and the log show.
constexpr std::chrono::milliseconds kTrialLimit{10000};
std::atomic<long long> g_trialLimitMs{kTrialLimit.count()};
constexpr uint64_t kTrialOutputLimit = 1 << 20;
constexpr size_t kTrialSaid = 400;
constexpr size_t kTrialLogged = 2048;

std::string secondsText(long long ms) {
    char text[32];
    if (ms % 1000 == 0)
        std::snprintf(text, sizeof text, "%lld s", ms / 1000);
    else
        std::snprintf(text, sizeof text, "%.1f s", double(ms) / 1000.0);
    return text;
}

} // namespace

std::string tryStagedProgram(const fs::path& stagedRoot, const std::atomic<bool>* cancel) {
    // A file, never a pipe: its output cannot hold it, nor a helper it left behind, once we stop reading.
    bool kept = false;
    const int out = openOutputSink(kept);
    const long long limitMs = g_trialLimitMs.load();
    ChildOptions options;
    options.workingFolder = stagedRoot;
    options.outputFd = out;
    options.errorsToOutput = true;
    options.cancel = cancel;
    options.timeLimit = std::chrono::milliseconds(limitMs);
    options.outputLimit = kept ? kTrialOutputLimit : 0;
    // Every symbol bound at load, not at its first call: a library of this system that lacks one the new
    // program needs fails the trial, not the game later.
    options.environment = {"LD_BIND_NOW=1"};
    options.niceIncrement = 0; // a loaded machine must not make it look hung
    int startError = 0, endSignal = 0;
    options.startError = &startError;
    options.endSignal = &endSignal;
    const int code = runChild(stagedRoot / kProgramName, {"--version"}, options);
    const std::string output = kept ? fileTail(out, kTrialLogged) : std::string();
    if (out >= 0) close(out);
    if (code == kChildCancelled) return kTrialCancelled;
    if (code == 0) {
        log("the new program starts here: %s", saidOnOneLine(output, kTrialLogged).c_str());
        return {};
    }
    std::string how;
    if (code == -1)
        how = "the system cannot start it: " + systemMessage(startError);
    else if (code == kChildTimedOut)
        how = "it did not end within " + secondsText(limitMs);
    else if (code == kChildOutputTooLarge)
        how = "it wrote more than " + std::to_string(kTrialOutputLimit >> 20) + " MiB";
    else if (endSignal != 0)
        how = "it was ended by signal " + std::to_string(endSignal) + " (" + strsignal(endSignal) + ")";
    else
        how = "it ended with exit code " + std::to_string(code);
    const std::string said = saidOnOneLine(output, kTrialSaid);
    log("the new program does not start here (%s); it wrote: %s", how.c_str(),
        output.empty() ? "nothing" : saidOnOneLine(output, kTrialLogged).c_str());
    return "The new version does not run on this system (" + how + (said.empty() ? "" : ": " + said) +
           "); nothing was installed.";
}

namespace testing {

void setTrialTimeLimit(std::chrono::milliseconds limit) {
    g_trialLimitMs.store(limit.count() > 0 ? limit.count() : kTrialLimit.count());
}

} // namespace testing

namespace detail {

std::string readyProgramFiles(const fs::path& root) {
    for (const char* name : kProgramFiles) {
        std::string error = readyProgram(root, name);
        if (!error.empty()) return error;
    }
    return {};
}

} // namespace detail

} // namespace port::update
