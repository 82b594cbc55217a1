// Every host replacement the runtime registers is reached by translated code: its function is either
// in a console SDK unit that the module build replaces (the recompiler's own unit list decides) or
// named by a hook line. A replacement reached by neither never runs.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "recomp/core/hle.h"
#include "recompiler/symbol_map.h"
#include "setup/embedded_texts.h"

namespace {

// A name the game's C++ compiler mangled ("name__F...", "name__Q2...", "name__18Class..."): a function
// of the game's own C++ code, whatever its name starts with. The SDK's units are C.
bool isCxxName(std::string_view name) {
    for (size_t at = name.find("__", 1); at != std::string_view::npos; at = name.find("__", at + 1)) {
        const char next = at + 2 < name.size() ? name[at + 2] : '\0';
        if (next == 'F' || next == 'Q' || next == 'C' || std::isdigit(static_cast<unsigned char>(next))) return true;
    }
    return false;
}

// The SDK unit that defines a function, as the splits would name it; "" for the game's own functions.
// The program carries no splits, so the unit comes from the SDK's layout: each library's C functions
// carry its prefix and live in its folder; the functions of the units that are recompiled although
// their folder is replaced, and the few without a library prefix, are named one by one.
std::string sdkUnitOf(const std::string& name) {
    if (isCxxName(name)) return "";
    static const std::pair<std::string_view, std::string_view> byName[] = {
        {"OSInitAlloc", "os/OSAlloc.c"},         {"OSAllocFromHeap", "os/OSAlloc.c"},
        {"OSFreeToHeap", "os/OSAlloc.c"},        {"OSCreateHeap", "os/OSAlloc.c"},
        {"OSDestroyHeap", "os/OSAlloc.c"},       {"OSAddToHeap", "os/OSAlloc.c"},
        {"OSSetCurrentHeap", "os/OSAlloc.c"},    {"OSCheckHeap", "os/OSAlloc.c"},
        {"OSReferentSize", "os/OSAlloc.c"},      {"OSDumpHeap", "os/OSAlloc.c"},
        {"OSGetArenaHi", "os/OSArena.c"},        {"OSGetArenaLo", "os/OSArena.c"},
        {"OSSetArenaHi", "os/OSArena.c"},        {"OSSetArenaLo", "os/OSArena.c"},
        {"OSAllocFromArenaLo", "os/OSArena.c"},  {"OSAllocFromArenaHi", "os/OSArena.c"},
        {"PADClamp", "pad/Padclamp.c"},          {"__init_cpp", "os/__ppc_eabi_init.c"},
        {"__init_user", "os/__ppc_eabi_init.c"}, {"_ExitProcess", "os/__ppc_eabi_init.c"},
        {"InitializeUART", "TRK_MINNOW_DOLPHIN/dolphin_trk_glue.c"},
        {"ReadUARTN", "TRK_MINNOW_DOLPHIN/dolphin_trk_glue.c"},
        {"WriteUARTN", "TRK_MINNOW_DOLPHIN/dolphin_trk_glue.c"},
    };
    for (const auto& [fn, unit] : byName)
        if (name == fn) return std::string(unit);
    // Longer prefixes first: "ARQ" before "AR".
    static const std::pair<std::string_view, std::string_view> byPrefix[] = {
        {"OS", "os/"},  {"DC", "os/OSCache.c"}, {"IC", "os/OSCache.c"}, {"LC", "os/OSCache.c"},
        {"GX", "gx/"},  {"VI", "vi/"},          {"PAD", "pad/"},        {"DVD", "dvd/"},
        {"ARQ", "ar/arq.c"}, {"AR", "ar/ar.c"}, {"CARD", "card/"},      {"AI", "ai/"},
        {"DSP", "dsp/"}, {"DB", "db/"},         {"SI", "si/"},          {"EXI", "exi/"},
    };
    std::string_view bare = name;
    while (bare.starts_with("_")) bare.remove_prefix(1); // the libraries' internal "__OSFoo"
    for (const auto& [prefix, unit] : byPrefix)
        if (bare.starts_with(prefix) && bare.size() > prefix.size() && std::isupper(static_cast<unsigned char>(bare[prefix.size()])))
            return std::string(unit);
    return "";
}

// Whether the module build replaces the function: it lies in a unit of the recompiler's list.
bool replacedByModuleBuild(const std::string& name) {
    const std::string unit = sdkUnitOf(name);
    return !unit.empty() && tkrc::detail::isHleTu(unit);
}

// The names of the carried hook list's hook lines (of any release).
std::set<std::string> hookNames() {
    std::istringstream in{std::string(setup::embeddedHooks())};
    std::set<std::string> names;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string name;
        if ((words >> name) && name[0] != '#' && name != "patch") names.insert(name);
    }
    return names;
}

TEST(HookReach, SdkUnitsAreTheModuleBuildsAndGameFunctionsAreNone) {
    struct Case {
        const char* name;
        bool replaced;
    };
    const Case cases[] = {
        {"OSCreateThread", true},
        {"__OSMaskInterrupts", true},
        {"DCFlushRange", true},
        {"DSPSendMailToDSP", true},
        {"ARQPostRequest", true},
        {"OSAllocFromHeap", false}, // its unit is recompiled
        {"OSSetArenaLo", false},
        {"PADClamp", false},
        {"PPCMfmsr", false}, // the processor unit is not replaced
        {"DSPSendCommands__FPUlUl", false}, // the game's audio driver, C++ like the rest of the game
        {"DSPWaitFinish__Fv", false},
        {"GXDrawSomething__Q24Mirl6ScreenFv", false},
        {"fn_800071D0__18TKDvdFileInfoBlockFP18TKDvdFileInfoBlock", false},
        {"fn_8018A70C", false},
    };
    for (const Case& c : cases) EXPECT_EQ(replacedByModuleBuild(c.name), c.replaced) << c.name;
}

TEST(HookReach, EveryRegisteredReplacementIsReachedByAnSdkUnitOrAHookLine) {
    const std::set<std::string> hooked = hookNames();
    std::string unreached;
    for (const std::string& name : recomp::testing::hleRegisteredNames())
        if (!replacedByModuleBuild(name) && !hooked.contains(name)) unreached += " " + name;
    EXPECT_EQ(unreached, "") << "registered, but no hook line or replaced SDK unit reaches them";
}

} // namespace
