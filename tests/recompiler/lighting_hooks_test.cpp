// The enhanced lighting's hooked game functions: each is a line of the hook list for every release,
// each resolves against a symbol map that names them all, and the build error names one that is missing.
#include <gtest/gtest.h>

#include "ppc_builder.h"
#include "recomp/enhanced_lighting/lighting_data.h"
#include "recompiler/recompiler.h"
#include "support/hook_lines.h"

namespace {

using namespace rctest;

constexpr u32 A = 0x80003100;

// The hook-list lines of the lighting's functions, as the program embeds them.
std::string lightingLines() {
    return tktest::embeddedHookLines([](const std::string& name) {
        for (const char* hooked : recomp::lighting::kHookedFunctions)
            if (name == hooked) return true;
        return false;
    });
}

tkrc::Input input(size_t skip) {
    tkrc::Input in;
    std::vector<u32> words;
    std::string map;
    u32 i = 0;
    for (const char* name : recomp::lighting::kHookedFunctions) {
        words.push_back(blr());
        if (i != skip) map += sym(name, A + 4 * i, 4);
        i++;
    }
    in.dol = makeDol({{A, words}});
    in.version = "GTKE52";
    in.symbols = map;
    in.hooks = lightingLines();
    return in;
}

TEST(LightingHooks, EveryHookResolvesAndAMissingOneIsNamed) {
    const std::string lines = lightingLines();
    for (const char* name : recomp::lighting::kHookedFunctions)
        EXPECT_NE(lines.find(std::string(name) + " us pal jp\n"), std::string::npos) << name;

    tkrc::Output out;
    std::string error;
    ASSERT_TRUE(tkrc::recompile(input(SIZE_MAX), out, error)) << error;
    std::string all;
    for (const auto& [n, text] : out.files) all += text;
    for (const char* name : recomp::lighting::kHookedFunctions)
        EXPECT_NE(all.find("hleLookup(\"" + std::string(name) + "\")"), std::string::npos) << name;

    for (size_t skip : {size_t{0}, size_t{6}}) {
        tkrc::Output none;
        EXPECT_FALSE(tkrc::recompile(input(skip), none, error));
        EXPECT_NE(error.find(std::string("(") + recomp::lighting::kHookedFunctions[skip] + ")"), std::string::npos)
            << error;
    }
}

} // namespace
