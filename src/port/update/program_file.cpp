// The staged package's programs: each must be a program of this system, and gets the exec mode a zip made
// without Unix modes (or a tar member of mode 0644) did not give it.
#include "port/update/update_internal.h"

#include "files/regular_file.h"
#include "port/data_dirs.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace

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
