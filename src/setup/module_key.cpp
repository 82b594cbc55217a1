// The module key and the rule that decides whether a module must be rebuilt.
#include "setup/module_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include "files/regular_file.h"
#include "port/data_dirs.h"
#include "port/file_io.h"
#include "port/install_state.h"
#include "port/program_version.h"
#include "recomp/ctx.h"
#include "setup/embedded_texts.h"
#include "setup/installed_module.h"
#include "setup/main_dol.h"
#include "setup/module_flags.h"
#include "setup/toolchain.h"

namespace setup {

namespace {

// When it holds a value, this replaces the detected processor features in the key. A value of 0
// still counts as set and yields no -m flags, while nullopt means the real processor.
std::optional<recomp::u32> s_cpuOverride;

std::string sha1Hex(std::string_view text) {
    uint8_t d[20];
    sha1Digest(d, text.data(), text.size());
    return hexEncode(d, sizeof d);
}

} // namespace

namespace testing {
void overrideCpuFeatures(std::optional<recomp::u32> features) { s_cpuOverride = features; }
} // namespace testing

fs::path moduleDir(int release) { return port::dataDir() / "game" / port::gameIdName(release); }
fs::path modulePath(int release) { return moduleDir(release) / "module.so"; }
fs::path moduleDigestPath(int release) { return moduleDir(release) / "module.sha256"; }

// The text is hashed as a whole, so even a reordered or reworded line gives every installed module
// a different key and makes isModuleCurrent ask for a rebuild.
std::string moduleKeyText(const DiscImage& image) {
    const int r = image.release;
    std::string text;
    text += "abi " + std::to_string(recomp::kModuleAbiVersion) + "\n";
    text += std::string("program ") + port::update::programVersion() + "\n";
    text += std::string("game ") + port::gameIdName(r) + " " + discFileSha1(image) + "\n";
    // A compiler update changes the generated code, so the tools are part of the key.
    text += "tools " + toolchainIdentity() + "\n";
    // The module is built for this processor: another one makes it stale.
    const recomp::u32 cpu = s_cpuOverride ? *s_cpuOverride : recomp::hostCpuFeatures();
    text += "cpu " + recomp::cpuFeatureNames(cpu) + "\n";
    // kClangFlags was built once from the real processor's features, so an override needs a list
    // of its own; otherwise the cpu line and the -m flags would disagree.
    for (const std::string& f : s_cpuOverride ? clangFlagsFor(cpu) : kClangFlags) text += f + " ";
    for (const std::string& f : kLinkFlags) text += f + " ";
    // Each text goes in as a 40-character digest, which keeps the key text short while a change of
    // one byte still changes the key.
    for (std::string_view t : {embeddedSymbolMap(r), embeddedSplits(r), embeddedVersionMap(r), embeddedHooks(),
                               embeddedCtxHeader(), embeddedModuleAbiHeader(), embeddedModuleRuntime(),
                               embeddedRecompilerSource()})
        text += sha1Hex(t) + "\n";
    return text;
}

std::string computeModuleKey(const DiscImage& image) { return sha1Hex(moduleKeyText(image)); }

// The tests run from cheap to costly, and the module's bytes are checked last. buildGameModule
// writes module.key after module.so and module.sha256, so an install cut short does not leave a
// new key beside an old module.
bool isModuleCurrent(const DiscImage& image) {
    const fs::path dir = moduleDir(image.release);
    std::error_code ec;
    (void)fs::status(port::toLongPath(dir / "module.so"), ec);
    if (ec) return false;
    // An unreadable key file reads as empty, which can never equal the 40 characters computed
    // here.
    if (readTextFile(dir / "module.key") != computeModuleKey(image)) return false;
    std::string ignored;
    return checkInstalledModule(dir / "module.so", ignored);
}

std::string readTextFile(const fs::path& path) {
    // Anything larger than a MiB is no file of ours.
    std::string text;
    std::error_code ec;
    if (!port::detail::readSmallFile(port::toLongPath(path), text, ec, 1 << 20)) return {};
    return text;
}

std::string fileSha256(const fs::path& path) {
    const int fd = easel::fs::open_regular(port::toLongPath(path).c_str(), O_RDONLY).fd;
    // buildGameModule takes the empty result as a failed read and installs nothing.
    if (fd < 0) return {};
    std::string digest = hashDescriptor(fd);
    close(fd);
    return digest;
}

bool checkInstalledModule(const fs::path& module, std::string& error) {
    CheckedModule checked;
    return openCheckedModule(module, checked, error);
}

} // namespace setup
