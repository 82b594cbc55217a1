// Accessors of the carried texts (placed by tools/recomp/embed_build_texts.cmake).
#include "setup/embedded_texts.h"

// Hands out texts linked into the program as views between a start and an end symbol. Each
// accessor chooses the carried text, by release where it varies, and passes it through pick, which
// prefers the matching field of a test override. The override pointer is read on each call, so a
// new one affects later calls but not views already handed out.
#define TK_TEXT(name) extern "C" const char tk_text_##name[], tk_text_##name##_end[];
TK_TEXT(symbols_us)
TK_TEXT(symbols_eu)
TK_TEXT(symbols_jp)
TK_TEXT(splits_us)
TK_TEXT(version_map_eu)
TK_TEXT(version_map_jp)
TK_TEXT(hooks)
TK_TEXT(ctx_h)
TK_TEXT(module_abi_h)
TK_TEXT(module_rt_cpp)
TK_TEXT(recompiler_source)
#undef TK_TEXT

namespace setup {

namespace {

// The length is the distance between the two symbols, so the text needs no terminator and may hold
// zero bytes.
#define TK_VIEW(name) std::string_view(tk_text_##name, size_t(tk_text_##name##_end - tk_text_##name))

// Borrowed, not owned: the struct must outlive both its use here and the views picked from it.
const testing::EmbeddedTextOverride* g_override = nullptr;

// Only the presence of a value is tested, so a field set to an empty string still replaces the
// carried text.
std::string_view pick(const std::optional<std::string> testing::EmbeddedTextOverride::*field, std::string_view carried) {
    if (g_override && (g_override->*field)) return *(g_override->*field);
    return carried;
}

} // namespace

std::string_view embeddedSymbolMap(int release) {
    std::string_view t = release == 1 ? TK_VIEW(symbols_eu) : release == 2 ? TK_VIEW(symbols_jp) : TK_VIEW(symbols_us);
    return pick(&testing::EmbeddedTextOverride::symbolMap, t);
}

std::string_view embeddedSplits(int release) {
    return pick(&testing::EmbeddedTextOverride::splits, release == 0 ? TK_VIEW(splits_us) : std::string_view());
}

std::string_view embeddedVersionMap(int release) {
    std::string_view t = release == 1 ? TK_VIEW(version_map_eu) : release == 2 ? TK_VIEW(version_map_jp) : std::string_view();
    return pick(&testing::EmbeddedTextOverride::versionMap, t);
}

std::string_view embeddedHooks() { return pick(&testing::EmbeddedTextOverride::hooks, TK_VIEW(hooks)); }
std::string_view embeddedCtxHeader() { return pick(&testing::EmbeddedTextOverride::ctxHeader, TK_VIEW(ctx_h)); }
std::string_view embeddedModuleAbiHeader() {
    return pick(&testing::EmbeddedTextOverride::moduleAbiHeader, TK_VIEW(module_abi_h));
}
std::string_view embeddedModuleRuntime() {
    return pick(&testing::EmbeddedTextOverride::moduleRuntime, TK_VIEW(module_rt_cpp));
}
std::string_view embeddedRecompilerSource() {
    return pick(&testing::EmbeddedTextOverride::recompilerSource, TK_VIEW(recompiler_source));
}

namespace testing {
void overrideEmbeddedTexts(const EmbeddedTextOverride* texts) { g_override = texts; }
} // namespace testing

} // namespace setup
