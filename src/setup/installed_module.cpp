// Checking the installed game module's bytes against the digest the build stored, and loading exactly those bytes.
#include "setup/installed_module.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "files/regular_file.h"
#include "port/data_dirs.h"
#include "recomp/core/module_loader.h"
#include "setup/disc_image.h"
#include "setup/module_key.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U // Linux 6.3: the copy may be mapped executable where the system restricts that
#endif

namespace setup {

namespace {

void closeQuietly(int fd) {
    if (fd >= 0) close(fd);
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// An anonymous in-memory file that can be sealed, or -1 where the system has none.
int makeSealableCopy() {
    int fd = memfd_create("tk-game-module", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (fd < 0 && errno == EINVAL) fd = memfd_create("tk-game-module", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    return fd;
}

} // namespace

std::string hashDescriptor(int fd, int copy) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n)) != 1) return {};
        if (copy >= 0 && !writeAll(copy, buf.data(), size_t(n))) return {};
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), d, &len) != 1 || len != 32) return {};
    return hexEncode(d, len);
}

CheckedModule::CheckedModule(CheckedModule&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), sealed_(other.sealed_), path_(std::move(other.path_)) {}

CheckedModule& CheckedModule::operator=(CheckedModule&& other) noexcept {
    if (this != &other) {
        closeQuietly(fd_);
        fd_ = std::exchange(other.fd_, -1);
        sealed_ = other.sealed_;
        path_ = std::move(other.path_);
    }
    return *this;
}

CheckedModule::~CheckedModule() { closeQuietly(fd_); }

int CheckedModule::release() { return std::exchange(fd_, -1); }

bool openCheckedModule(const fs::path& module, CheckedModule& out, std::string& error) {
    out = CheckedModule();
    const std::string unreadable = "The game module " + port::displayPath(module) + " cannot be read.";
    int file = easel::fs::open_regular(port::toLongPath(module).c_str(), O_RDONLY).fd;
    struct stat st{};
    if (file < 0 || fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        closeQuietly(file);
        error = unreadable;
        return false;
    }
    // The bytes hashed are the bytes copied; once sealed, nothing (not even a
    // writer of the module file) can change them before they are loaded.
    int copy = makeSealableCopy();
    const std::string actual = hashDescriptor(file, copy);
    bool sealed = copy >= 0 && !actual.empty() &&
                  fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
    if (sealed) {
        closeQuietly(file);
        out.fd_ = copy;
    } else {
        // Without a sealed copy the module file itself is loaded through the
        // descriptor it was hashed through: a file put at its path is never run.
        closeQuietly(copy);
        out.fd_ = file;
    }
    out.sealed_ = sealed;
    out.path_ = module;
    if (actual.empty()) {
        out = CheckedModule();
        error = unreadable;
        return false;
    }
    if (readTextFile(module.parent_path() / "module.sha256") != actual) {
        out = CheckedModule();
        error = "The game module " + port::displayPath(module) +
                " differs from the one the setup built. Start the game with --setup to rebuild it.";
        return false;
    }
    return true;
}

bool loadCheckedModule(CheckedModule& module, std::string& error) {
    const fs::path path = module.path();
    // Once the loader has seen the descriptor it may have mapped it: keep it open, loaded or not.
    const int fd = module.release();
    return recomp::loadGameModuleFromDescriptor(fd, path, error);
}

bool loadInstalledModule(const fs::path& module, std::string& error) {
    CheckedModule checked;
    return openCheckedModule(module, checked, error) && loadCheckedModule(checked, error);
}

} // namespace setup
