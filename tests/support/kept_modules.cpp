// Kept modules live in TK_KEPT_MODULES/<key>/; a folder appears there whole, by one rename.
#include "kept_modules.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <system_error>

namespace tktest {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 4> kFiles = {"module.so", "module.sha256", "module.key", "recompiler.log"};

// The key becomes a folder name under the root, so only 1 to 64 lowercase hex digits pass; a
// slash, a dot or a trailing newline is refused.
bool plainKey(const std::string& key) {
    if (key.empty() || key.size() > 64) return false;
    for (char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

} // namespace

bool restoreKeptModule(const std::string& key, const fs::path& moduleFolder) {
    if (!plainKey(key)) return false;
    const fs::path kept = fs::path(TK_KEPT_MODULES) / key;
    std::error_code ec;
    if (!fs::is_directory(kept, ec)) return false;
    fs::create_directories(moduleFolder, ec);
    for (const char* name : kFiles) {
        // Failure to create the folder shows up here as a failed copy. Files copied before a
        // failure stay in moduleFolder.
        fs::copy_file(kept / name, moduleFolder / name, fs::copy_options::overwrite_existing, ec);
        if (ec) return false;
    }
    return true;
}

void keepModule(const fs::path& moduleFolder) {
    std::error_code ec;
    std::string key;
    {
        std::FILE* f = std::fopen((moduleFolder / "module.key").c_str(), "rb");
        if (!f) return;
        // Larger than the 64 characters plainKey allows, so an overlong key is refused instead of
        // being cut to a valid one.
        char buf[80];
        const size_t n = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
        key.assign(buf, n);
    }
    if (!plainKey(key)) return;
    const fs::path root = TK_KEPT_MODULES;
    if (fs::is_directory(root / key, ec)) return;
    fs::create_directories(root, ec);
    // Staging beside the target keeps the rename within one file system, the process id separates
    // concurrent tests, and the dot in the name means no key can match it.
    const fs::path staging = root / (key + ".tmp" + std::to_string(getpid()));
    // Clears leftovers of an earlier process with the same id, on which copy_file, not told to
    // overwrite, would fail.
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    for (const char* name : kFiles) {
        fs::copy_file(moduleFolder / name, staging / name, ec);
        if (ec) {
            fs::remove_all(staging, ec);
            return;
        }
    }
    // Renaming onto a folder that already has files fails, so the first module kept stays.
    fs::rename(staging, root / key, ec);
    if (ec) fs::remove_all(staging, ec); // another test kept it first
}

} // namespace tktest
