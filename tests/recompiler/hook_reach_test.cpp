// Every host replacement the runtime registers is reached by translated code: its function is either
// in a console SDK unit that the recompiler replaces (recognised here by the SDK's own names, as the
// program carries no splits) or named by a hook line. A replacement reached by neither never runs.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "recomp/core/hle.h"
#include "setup/embedded_texts.h"

namespace {

// Names of functions in the replaced SDK units: OS (with its caches, boot glue and UART), GX, VI,
// PAD, DVD, ARAM, CARD, AI, DSP, debugger and EXI. The arena and heap functions and PADClamp belong
// to units that are recompiled.
bool inReplacedSdkUnit(const std::string& name) {
    static const std::regex sdk("(__)?(OS|GX|VI|PAD|DVD|ARQ?|CARD|AI|DSP|DB|SI|EXI|DC|IC|LC)[A-Z].*|"
                                "__init_cpp|__init_user|_ExitProcess|InitializeUART|ReadUARTN|WriteUARTN");
    static const std::regex recompiled("OS(Init|Add|Check|Create|Destroy|Dump|Free|Alloc|Set|Get)?(Alloc|Heap|"
                                       "ToHeap|FromHeap|CurrentHeap|Arena|ArenaHi|ArenaLo|FromArenaHi|"
                                       "FromArenaLo)|OSReferentSize|PADClamp");
    return std::regex_match(name, sdk) && !std::regex_match(name, recompiled);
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

TEST(HookReach, EveryRegisteredReplacementIsReachedByAnSdkUnitOrAHookLine) {
    EXPECT_TRUE(inReplacedSdkUnit("OSCreateThread"));
    EXPECT_TRUE(inReplacedSdkUnit("__OSMaskInterrupts"));
    EXPECT_FALSE(inReplacedSdkUnit("OSAllocFromHeap"));
    EXPECT_FALSE(inReplacedSdkUnit("OSSetArenaLo"));
    EXPECT_FALSE(inReplacedSdkUnit("PPCMfmsr"));
    EXPECT_FALSE(inReplacedSdkUnit("fn_800071D0__18TKDvdFileInfoBlockFP18TKDvdFileInfoBlock"));

    const std::set<std::string> hooked = hookNames();
    std::string unreached;
    for (const std::string& name : recomp::testing::hleRegisteredNames())
        if (!inReplacedSdkUnit(name) && !hooked.contains(name)) unreached += " " + name;
    EXPECT_EQ(unreached, "") << "registered, but no hook line or replaced SDK unit reaches them";
}

} // namespace
