// The game module's key, which decides whether an installed module is current.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "recomp/ctx.h"

#include "setup/disc_image.h"

namespace setup {

namespace fs = std::filesystem;

// dataDir / "game" / game ID of the release (0 US, 1 European, 2 Japanese).
fs::path moduleDir(int release);
// moduleDir / "module.so": what the start-up hands to the module loader.
fs::path modulePath(int release);
// moduleDir / "module.sha256": the installed module's digest, written by the build.
fs::path moduleDigestPath(int release);

// The text the key digests (exposed for the tests and diagnostics).
std::string moduleKeyText(const DiscImage& image);
// 40 lower-case hex characters.
std::string computeModuleKey(const DiscImage& image);
// module.so exists, module.key holds exactly the key computed now, and the
// module's bytes are those the build installed.
bool isModuleCurrent(const DiscImage& image);
// The whole of a key or stamp file (a line or two), bytes as they are; empty when it cannot be
// read or is larger than any of ours (said once).
std::string readTextFile(const fs::path& path);

// Lower-case hex SHA-256 of a file; empty when it cannot be read.
std::string fileSha256(const fs::path& path);
// True when the module at `module` has the digest stored beside it in
// module.sha256; otherwise false with a sentence for the player. Start-up loads
// the module with setup::loadInstalledModule, which checks the same way and
// then loads the very bytes it checked.
bool checkInstalledModule(const fs::path& module, std::string& error);

namespace testing {
// Computes keys as if this processor had these kCpu* extensions (nullopt: the real ones).
void overrideCpuFeatures(std::optional<recomp::u32> features);
} // namespace testing

} // namespace setup
