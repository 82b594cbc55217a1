// The module key's text and the rule that decides whether a module is current.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "port/data_dirs.h"
#include "port/program_version.h"
#include "recomp/core/cpu_features.h"
#include "recomp/core/overlay_folders.h"
#include "setup/disc_check.h"
#include "setup/module_flags.h"
#include "setup/module_key.h"
#include "setup/setup_plan.h"
#include "setup/tool_runs.h"
#include "support/captured_output.h"

#include <functional>

namespace {

using namespace mbtest;
// SHA-1 of zero bytes, which is what a digest line holds when the release has no such text.
constexpr const char* kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// Splits at line feeds and drops them. A last line without a line feed is kept, and a final line
// feed adds no empty line: "a\n\nb" and "a\n\nb\n" both give "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

TEST(ModuleKey, TextLayout) {
    // The sandbox comes first, since the fake tools are placed in its program folder and the key
    // text names the compiler found there.
    Sandbox box;
    fakeToolchain(box.programDir() / "llvm/bin");
    setup::DiscImage image;
    makeImage(image, smallDol(), 0);
    const std::string text = setup::moduleKeyText(image);
    std::vector<std::string> l = lines(text);
    // Fatal, because the checks below index into the lines and would read past the end of a
    // shorter list.
    ASSERT_EQ(l.size(), 13u) << text;
    EXPECT_EQ(l[0], "abi 5");
    EXPECT_EQ(l[1], std::string("program ") + TK_PROGRAM_VERSION_EXPECTED);
    EXPECT_EQ(l[2], "game GTKE52 " + setup::discFileSha1(image));
    // Only the start of the line is compared. That the compiler's content counts as well as its
    // path is shown at the end of the next test.
    EXPECT_TRUE(l[3].starts_with("tools " + (box.programDir() / "llvm/bin/clang++").string() + " ")) << l[3];
    // The processor the module is built for, and its flags with the others.
    EXPECT_EQ(l[4], "cpu " + recomp::cpuFeatureNames(recomp::hostCpuFeatures()));
    // Both flag lists run on one line, each flag followed by a space, then the first digest.
    EXPECT_TRUE(l[5].starts_with("--target=x86_64-pc-linux-gnu -std=c++20 ")) << l[5];
    EXPECT_NE(l[5].find(" -fno-math-errno -ffp-contract=off "), std::string::npos) << l[5];
    // Rebuilds the compiler flags in the same form, one space after each, so that their order is
    // checked too and not just their presence.
    std::string flags;
    for (const std::string& flag : setup::clangFlagsFor(recomp::hostCpuFeatures())) flags += flag + " ";
    EXPECT_TRUE(l[5].starts_with(flags)) << l[5];
    EXPECT_NE(l[5].find(" -shared -Bsymbolic --eh-frame-hdr --no-undefined -nostdlib --gc-sections "), std::string::npos);
    // Counts the characters after the last space. With a line of 140 characters and its last space
    // at index 99, that is 140 - 99 - 1 = 40, the length of a SHA-1 in hex.
    EXPECT_EQ(l[5].size() - l[5].rfind(' ') - 1, 40u); // the symbol map's digest
    // US: the version map is empty; the others: the splits are.
    EXPECT_EQ(l[7], kEmptySha1);
    // The same executable under another release, so the differences below come from the release
    // alone.
    setup::DiscImage eu;
    makeImage(eu, smallDol(), 1);
    std::vector<std::string> le = lines(setup::moduleKeyText(eu));
    EXPECT_EQ(le[2].substr(0, 11), "game GTKP52");
    EXPECT_EQ(le[6], kEmptySha1);
    EXPECT_EQ(le[8], l[8]); // one hook list for every release
    EXPECT_EQ(setup::computeModuleKey(image).size(), 40u);
}

TEST(ModuleKey, WhatChangesTheKey) {
    Sandbox box;
    fakeToolchain(box.programDir() / "llvm/bin");
    // `usAgain` repeats `us` in a separate object, to show that equal content gives an equal key;
    // `otherDol` keeps the release and changes only the executable.
    setup::DiscImage us, eu, usAgain, otherDol;
    makeImage(us, smallDol(), 0);
    makeImage(eu, smallDol(), 1);
    makeImage(usAgain, smallDol(), 0);
    makeImage(otherDol, smallDol(1), 0);
    const std::string keyUs = setup::computeModuleKey(us), keyEu = setup::computeModuleKey(eu);
    EXPECT_EQ(setup::computeModuleKey(usAgain), keyUs);
    EXPECT_NE(setup::computeModuleKey(otherDol), keyUs);
    EXPECT_NE(keyEu, keyUs);

    // One byte more in any carried text changes the key.
    using O = setup::testing::EmbeddedTextOverride;
    // `field` is a pointer to the member of the override that a case replaces, so one loop can
    // serve all the texts.
    struct Case {
        const char* name;
        std::optional<std::string> O::*field;
        std::string_view carried;
        // False for the symbol map, because the text taken is release 0's own; the EU key is then
        // not looked at.
        bool everyRelease;
    } cases[] = {
        {"symbols", &O::symbolMap, setup::embeddedSymbolMap(0), false},
        {"hooks", &O::hooks, setup::embeddedHooks(), true},
        {"ctx.h", &O::ctxHeader, setup::embeddedCtxHeader(), true},
        {"module_abi.h", &O::moduleAbiHeader, setup::embeddedModuleAbiHeader(), true},
        {"module_rt.cpp", &O::moduleRuntime, setup::embeddedModuleRuntime(), true},
        {"recompiler", &O::recompilerSource, setup::embeddedRecompilerSource(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh override each round leaves the other texts unset, so a changed key can only come
        // from the one under test.
        O o;
        o.*c.field = std::string(c.carried) + " ";
        setup::testing::overrideEmbeddedTexts(&o);
        EXPECT_NE(setup::computeModuleKey(us), keyUs);
        if (c.everyRelease) EXPECT_NE(setup::computeModuleKey(eu), keyEu);
        // The carried texts are put back before `o` goes out of scope. The checks above are
        // non-fatal, so this line is reached even when one of them fails.
        setup::testing::overrideEmbeddedTexts(nullptr);
    }

    // A processor with other extensions builds the module with other flags: another key.
    const recomp::u32 host = recomp::hostCpuFeatures();
    // Overriding with the host's own set must change nothing, which shows that the override by
    // itself does not enter the key.
    setup::testing::overrideCpuFeatures(host);
    EXPECT_EQ(setup::computeModuleKey(us), keyUs);
    // Flipping the bit gives a different set on any host: it removes FMA where the processor has
    // it and adds it where it does not.
    setup::testing::overrideCpuFeatures(host ^ recomp::kCpuFma);
    EXPECT_NE(setup::computeModuleKey(us), keyUs);
    // The flag must be present exactly when the host lacks FMA, since the bit was flipped.
    EXPECT_EQ(setup::moduleKeyText(us).find(" -mfma ") != std::string::npos, !(host & recomp::kCpuFma));
    setup::testing::overrideCpuFeatures(0);
    EXPECT_NE(setup::computeModuleKey(us), keyUs);
    EXPECT_EQ(setup::moduleKeyText(us).find(" -mfma "), std::string::npos);
    // Returns to the real processor; the same key as at the start proves that no override is left
    // behind.
    setup::testing::overrideCpuFeatures(std::nullopt);
    EXPECT_EQ(setup::computeModuleKey(us), keyUs);

    // Another compiler, even at the same path, changes the key.
    setup::writeTextFile(box.programDir() / "llvm/bin/clang++", "#!/bin/sh\n# another build\n");
    EXPECT_NE(setup::computeModuleKey(us), keyUs);
}

// Each test gets a sandbox with fake tools, a release 0 image and an empty module folder. The
// tools are needed even though nothing is compiled, because the key covers the compiler.
class ModuleCurrent : public ::testing::Test {
protected:
    void SetUp() override {
        fakeToolchain(box.programDir() / "llvm/bin");
        makeImage(image, smallDol(), 0);
        dir = setup::moduleDir(0);
        fs::create_directories(dir);
    }
    // Writes a complete, consistent set: module, digest and key. The digest is read from the
    // module file, so that file has to be written first. The stale cases call this again before
    // spoiling one part, so that each failure has a single cause.
    void install(const std::string& key) {
        tktest::writeFile(dir / "module.so", "module");
        tktest::writeFile(dir / "module.sha256", setup::fileSha256(dir / "module.so"));
        tktest::writeFile(dir / "module.key", key);
    }
    Sandbox box;
    setup::DiscImage image;
    fs::path dir;
};

TEST_F(ModuleCurrent, ExactKeyAndUntouchedModule) {
    EXPECT_EQ(setup::modulePath(0), dir / "module.so");
    install(setup::computeModuleKey(image));
    EXPECT_TRUE(setup::isModuleCurrent(image));
    std::string error;
    EXPECT_TRUE(setup::checkInstalledModule(setup::modulePath(0), error)) << error;
}

TEST_F(ModuleCurrent, StaleCases) {
    const std::string key = setup::computeModuleKey(image);
    // The key file is compared as it stands, with no trimming of a line end.
    install(key + "\n");
    EXPECT_FALSE(setup::isModuleCurrent(image)) << "a key with a line end";
    // 39 of the key's 40 characters: a matching beginning is not enough.
    install(key.substr(0, 39));
    EXPECT_FALSE(setup::isModuleCurrent(image)) << "a shorter key";

    install(key);
    fs::remove(dir / "module.so");
    EXPECT_FALSE(setup::isModuleCurrent(image)) << "no module beside a matching key";

    install(key);
    // Key and digest still belong to the earlier bytes, so only hashing the module itself can find
    // the change.
    tktest::writeFile(dir / "module.so", "module, changed");
    EXPECT_FALSE(setup::isModuleCurrent(image)) << "module bytes differ from the installed ones";
    std::string error;
    EXPECT_FALSE(setup::checkInstalledModule(dir / "module.so", error));
    EXPECT_NE(error.find("differs from the one the setup built"), std::string::npos) << error;

    install(key);
    fs::remove(dir / "module.sha256");
    EXPECT_FALSE(setup::isModuleCurrent(image)) << "no stored digest";
}

TEST(ReadTextFile, BytesAsTheyAre) {
    tktest::TempDir tmp;
    // The length is given because the text holds a zero byte, at which a plain C string would end;
    // the seven bytes are a, CR, LF, b, NUL, c, LF.
    const std::string bytes("a\r\nb\0c\n", 7);
    tktest::writeFile(tmp / "f", bytes);
    EXPECT_EQ(setup::readTextFile(tmp / "f"), bytes);
    // A missing file reads as empty text, so callers cannot tell it from an empty one.
    EXPECT_EQ(setup::readTextFile(tmp / "missing"), "");
}

// Keys, stamps, manifests and the disc-check cache over their limits are refused unread, and the log says
// which file, its size and the limit, once however often it is asked for.
TEST(SmallFiles, OverTheirLimitsEachIsSaidOnceWithItsSizeAndTheLimit) {
    Sandbox box;
    const fs::path image = box.root() / "disc.iso";
    tktest::writeFile(image, "an image");
    struct Case {
        const char* name;
        fs::path path;
        uint64_t limit;
        std::function<void()> read;
    };
    const fs::path key = box.root() / "module.key", stamp = box.root() / "overlay.key",
                   manifest = box.root() / "manifest.txt", cache = setup::discCheckCachePath(0);
    // The limits are 1048576 bytes for keys and stamps and 16777216 for manifests and the cache.
    // Each lambda asserts the value its reader gives for a refused file.
    const Case cases[] = {
        {"a module key", key, 1u << 20, [&] { EXPECT_EQ(setup::readTextFile(key), ""); }},
        {"a stamp", stamp, 1u << 20, [&] { EXPECT_EQ(setup::readTextFile(stamp), ""); }},
        {"a manifest", manifest, 16u << 20, [&] { EXPECT_FALSE(recomp::manifestHasLabRow(manifest)); }},
        {"the disc-check cache", cache, 16u << 20,
         [&] { EXPECT_FALSE(setup::cachedDiscCheck(image.string(), 0).has_value()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.path.parent_path());
        // Real content at the start means that an empty result for the key and the stamp comes
        // from the refusal and not from an empty file.
        tktest::writeFile(c.path, "event08.szp [always]\n");
        // One byte over is the smallest size that is refused, for example 1048577 for a key.
        fs::resize_file(c.path, c.limit + 1); // a hole, never written
        // Both reads fall within one capture and the whole output is compared, so a second message
        // would fail the test.
        tktest::captureStderr();
        c.read();
        c.read();
        const std::string said = tktest::capturedStderr();
        EXPECT_EQ(said, "[files] " + port::displayPath(c.path) + " is " + std::to_string(c.limit + 1) +
                            " bytes, over the limit of " + std::to_string(c.limit) + " bytes for it: not read\n");
    }
}

} // namespace
