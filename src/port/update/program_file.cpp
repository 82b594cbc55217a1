// The staged package's programs: each must be a program of this system, gets the exec mode a zip made
// without Unix modes (or a tar member of mode 0644) did not give it, and must start here.
#include "port/update/update_internal.h"

#include "files/regular_file.h"
#include "port/child_process.h"
#include "port/data_dirs.h"
#include "port/program_version.h"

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
// for a loaded machine and a cold disk. What it may write is bounded too, as is what of it the page and
// the log show: past the limit it is killed, and its output file holds the limit and some room, so that
// writes of any usual size take it past the limit before they fail, and it takes no more meanwhile.
constexpr std::chrono::milliseconds kTrialLimit{10000};
std::atomic<long long> g_trialLimitMs{kTrialLimit.count()};
constexpr uint64_t kTrialOutputLimit = 1 << 20;
constexpr uint64_t kTrialOutputRoom = 64 << 10;
constexpr size_t kTrialSaid = 400;
constexpr size_t kTrialLogged = 2048;
constexpr size_t kTrialVersionSaid = 40;

std::string secondsText(long long ms) {
    char text[32];
    if (ms % 1000 == 0)
        std::snprintf(text, sizeof text, "%lld s", ms / 1000);
    else
        std::snprintf(text, sizeof text, "%.1f s", double(ms) / 1000.0);
    return text;
}

// How one trial start ended.
struct TrialEnd {
    int code = 0;
    std::string failure; // what went wrong, said of the program: "ended with exit code 1"; empty: nothing
    bool notStarted = false; // failure is why the system could not start it
    std::string output;  // its last kTrialLogged bytes

    // The failure with the program named as `subject`.
    std::string how(const std::string& subject) const {
        return notStarted ? "the system cannot start " + subject + ": " + failure : subject + " " + failure;
    }
};

// Starts one program of the staged tree in its --version mode.
TrialEnd tryProgram(const fs::path& stagedRoot, const char* name, const std::atomic<bool>* cancel) {
    // A file, never a pipe: its output cannot hold it, nor a helper it left behind, once we stop reading.
    bool kept = false;
    const int out = openOutputSink(kTrialOutputLimit + kTrialOutputRoom, kept);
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
    TrialEnd end;
    end.code = runChild(stagedRoot / name, {"--version"}, options);
    end.output = kept ? outputTail(out, kTrialLogged) : std::string();
    if (out >= 0) close(out);
    end.notStarted = end.code == -1;
    if (end.notStarted)
        end.failure = systemMessage(startError);
    else if (end.code == kChildTimedOut)
        end.failure = "did not end within " + secondsText(limitMs);
    else if (end.code == kChildOutputTooLarge)
        end.failure = "wrote more than " + std::to_string(kTrialOutputLimit >> 20) + " MiB";
    else if (endSignal != 0)
        end.failure = "was ended by signal " + std::to_string(endSignal) + " (" + strsignal(endSignal) + ")";
    else if (end.code != 0)
        end.failure = "ended with exit code " + std::to_string(end.code);
    return end;
}

} // namespace

std::string tryStagedPrograms(const fs::path& stagedRoot, const std::string& version, const std::atomic<bool>* cancel) {
    for (const ProgramFile& program : kProgramFiles) {
        const TrialEnd end = tryProgram(stagedRoot, program.name, cancel);
        if (end.code == kChildCancelled) return kTrialCancelled;
        const std::string who = program.role ? std::string("the new ") + program.role + " " + program.name
                                             : std::string("the new program");
        if (end.failure.empty()) {
            log("%s starts here: %s", who.c_str(), saidOnOneLine(end.output, kTrialLogged).c_str());
        } else {
            log("%s does not start here (%s); it wrote: %s", who.c_str(), end.how("it").c_str(),
                end.output.empty() ? "nothing" : saidOnOneLine(end.output, kTrialLogged).c_str());
            const std::string subject = program.role ? std::string("its ") + program.role + " " + program.name : "it";
            const std::string said = saidOnOneLine(end.output, kTrialSaid);
            return "The new version does not run on this system (" + end.how(subject) +
                   (said.empty() ? "" : ": " + said) + "); nothing was installed.";
        }
        if (program.role) continue;
        // An older build packed into the release would be installed, then offered again at every start.
        const std::string named = saidOnOneLine(versionInAnswer(end.output), kTrialVersionSaid);
        if (named.empty()) {
            const std::string said = saidOnOneLine(end.output, kTrialSaid);
            log("the new program does not say which version it is");
            return "The package's program does not say which version it is (it answered " +
                   (said.empty() ? std::string("nothing") : "\"" + said + "\"") + "); nothing was installed.";
        }
        if (compareVersions(named, version) != 0) {
            log("the new program is version %s, the release %s", named.c_str(), version.c_str());
            return "The package's program is version " + named + ", where the release is " + version +
                   "; nothing was installed.";
        }
    }
    return {};
}

namespace testing {

void setTrialTimeLimit(std::chrono::milliseconds limit) {
    g_trialLimitMs.store(limit.count() > 0 ? limit.count() : kTrialLimit.count());
}

} // namespace testing

namespace detail {

std::string readyProgramFiles(const fs::path& root) {
    for (const ProgramFile& program : kProgramFiles) {
        std::string error = readyProgram(root, program.name);
        if (!error.empty()) return error;
    }
    return {};
}

} // namespace detail

} // namespace port::update
