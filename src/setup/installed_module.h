// Checking the installed game module's bytes against the digest the build stored, and loading exactly those bytes.
#pragma once

#include <filesystem>
#include <string>

namespace setup {

namespace fs = std::filesystem;

// A module's bytes as they were checked, behind a descriptor that keeps them:
// a sealed in-memory copy (or, where the system offers none, the module file
// itself, open since the check). Move-only; closing it is the owner's choice,
// and a loaded module keeps it for ever.
class CheckedModule {
public:
    CheckedModule() = default;
    CheckedModule(CheckedModule&& other) noexcept;
    CheckedModule& operator=(CheckedModule&& other) noexcept;
    CheckedModule(const CheckedModule&) = delete;
    CheckedModule& operator=(const CheckedModule&) = delete;
    ~CheckedModule();

    int descriptor() const { return fd_; }
    const fs::path& path() const { return path_; }
    // True when the bytes live in a sealed copy that nothing can change.
    bool sealed() const { return sealed_; }
    // Gives up ownership of the descriptor (a loaded module needs it open).
    int release();

private:
    friend bool openCheckedModule(const fs::path& module, CheckedModule& out, std::string& error);
    int fd_ = -1;
    bool sealed_ = false;
    fs::path path_;
};

// Lower-case hex SHA-256 of what is left to read from `fd`, each byte also
// written to `copy` unless it is -1; empty on a read or write error.
std::string hashDescriptor(int fd, int copy = -1);

// Reads the module once, through one descriptor, into a sealed copy while
// hashing those same bytes; true when their SHA-256 is the one stored beside
// the module in module.sha256. Otherwise false with a sentence for the player.
bool openCheckedModule(const fs::path& module, CheckedModule& out, std::string& error);

// Loads the checked bytes with recomp::loadGameModuleFromDescriptor (guest
// memory, time base, trace and watch set up first); the descriptor then stays
// open for the life of the process. False with the loader's error text.
bool loadCheckedModule(CheckedModule& module, std::string& error);

// What the start-up calls in place of recomp::loadGameModule: checks the
// installed module (setup::modulePath of the release) against its digest and
// loads the very bytes it checked, so a module changed or swapped after it was
// installed never runs. False with one line for the player.
bool loadInstalledModule(const fs::path& module, std::string& error);

} // namespace setup
