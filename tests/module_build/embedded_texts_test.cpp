// The carried texts are the source files byte for byte.
#include <gtest/gtest.h>

#include <sstream>

#include "setup/embedded_texts.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
// Two steps up from the tools folder, then down into the sources: /r/tools/recomp gives
// /r/src/recomp.
const fs::path kRecomp = fs::path(TK_TOOLS_RECOMP_DIR).parent_path().parent_path() / "src/recomp";
const fs::path kData = TK_TOOLS_RECOMP_DIR;

TEST(EmbeddedTexts, SupportTextsAreTheFilesByteForByte) {
    struct Case {
        std::string_view view;
        fs::path file;
    } cases[] = {
        {setup::embeddedCtxHeader(), kRecomp / "ctx.h"},
        {setup::embeddedModuleAbiHeader(), kRecomp / "module_abi.h"},
        {setup::embeddedModuleRuntime(), kRecomp / "module_rt.cpp"},
        {setup::embeddedSymbolMap(0), kData / "symbols_GTKE52.txt"},
        {setup::embeddedSymbolMap(1), kData / "symbols_GTKP52.txt"},
        {setup::embeddedSymbolMap(2), kData / "symbols_GTKJ52.txt"},
        {setup::embeddedSplits(0), kData / "splits_GTKE52.txt"},
        {setup::embeddedVersionMap(1), kData / "version_map_GTKP52.txt"},
        {setup::embeddedVersionMap(2), kData / "version_map_GTKJ52.txt"},
    };
    // The trace names the file, since the compared values alone would not say which text differs.
    // A changed line ending is enough to fail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        EXPECT_EQ(c.view, tktest::readFile(c.file));
    }
    // The hook list is hooks.txt followed by the library methods' lines.
    EXPECT_EQ(setup::embeddedHooks(), tktest::readFile(kData / "hooks.txt") + tktest::readFile(kData / "library_hooks.txt"));
}

TEST(EmbeddedTexts, RecompilerSourceIsTheListedFilesInOrder) {
    std::string expected;
    std::stringstream list(TK_RECOMPILER_FILES);
    // The list is separated by '|', so "a|b" reads a, then b, and joins them with nothing between.
    // The order of the list therefore matters.
    for (std::string f; std::getline(list, f, '|');) expected += tktest::readFile(f);
    // An empty list or unreadable files could leave both sides empty and equal; the size check
    // rules that out.
    ASSERT_GT(expected.size(), 10000u);
    EXPECT_EQ(setup::embeddedRecompilerSource(), expected);
}

TEST(EmbeddedTexts, ReleaseArguments) {
    // Texts a release does not have are empty views, not missing ones.
    EXPECT_EQ(setup::embeddedSplits(1).size(), 0u);
    EXPECT_EQ(setup::embeddedSplits(2).size(), 0u);
    EXPECT_EQ(setup::embeddedVersionMap(0).size(), 0u);
    // An unknown release gets no version map, whereas the symbol map below falls back to release
    // 0.
    EXPECT_EQ(setup::embeddedVersionMap(7).size(), 0u);
    // Any unknown release reads the US map.
    EXPECT_EQ(setup::embeddedSymbolMap(7).data(), setup::embeddedSymbolMap(0).data());
    // Comparing data() shows that both calls return the same storage, not just equal text.
    // Negative numbers take the fallback too.
    EXPECT_EQ(setup::embeddedSymbolMap(-1).data(), setup::embeddedSymbolMap(0).data());
}

TEST(EmbeddedTexts, OverrideReplacesOnlyTheGivenTexts) {
    setup::testing::EmbeddedTextOverride o;
    o.hooks = "hook us\n";
    // `o` is a local, so the override has to be cleared before it goes out of scope; the last
    // check also shows that clearing brings the carried hooks back.
    setup::testing::overrideEmbeddedTexts(&o);
    EXPECT_EQ(setup::embeddedHooks(), "hook us\n");
    EXPECT_EQ(setup::embeddedCtxHeader(), tktest::readFile(kRecomp / "ctx.h"));
    setup::testing::overrideEmbeddedTexts(nullptr);
    EXPECT_EQ(setup::embeddedHooks(), tktest::readFile(kData / "hooks.txt") + tktest::readFile(kData / "library_hooks.txt"));
}

} // namespace
