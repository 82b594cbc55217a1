// The texts a module build needs, carried in the program's read-only data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace setup {

// Release: 0 US, 1 European, 2 Japanese. Views stay valid for the whole run.
std::string_view embeddedSymbolMap(int release);  // 1 European, 2 Japanese, any other value US
std::string_view embeddedSplits(int release);     // US only; empty for the others
std::string_view embeddedVersionMap(int release); // European and Japanese; empty for US
std::string_view embeddedHooks();
std::string_view embeddedCtxHeader();
std::string_view embeddedModuleAbiHeader();
std::string_view embeddedModuleRuntime();
std::string_view embeddedRecompilerSource();

namespace testing {
// Replacement texts for builds of the tests' own games; an unset field keeps the carried text.
struct EmbeddedTextOverride {
    std::optional<std::string> symbolMap, splits, versionMap, hooks;
    std::optional<std::string> ctxHeader, moduleAbiHeader, moduleRuntime, recompilerSource;
};
// Applies to every release; null restores the carried texts. Not thread-safe against readers.
void overrideEmbeddedTexts(const EmbeddedTextOverride* texts);
} // namespace testing

} // namespace setup
