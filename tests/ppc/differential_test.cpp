// Differential run of the PowerPC fixtures: each function is called with the same
// inputs recompiled on the runtime and under qemu-ppc, and every result must agree.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "recomp/core/guest_calls.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/module_loader.h"
#include "recompiler/recompiler.h"
#include "support/guest_dol.h"
#include "support/module_builder.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The stack the recompiled functions run on, and the same memory through the
// uncached mirror: a function whose stack accesses are direct behind a test at
// entry runs its checked copy there.
constexpr uint32_t kStackTop = 0x81700000;
constexpr uint32_t kMirroredStackTop = 0xC1700000;

using tktest::readBytes;

// Copies the DOL's sections into fresh guest memory, as the loader of the program does.
void loadDol(const std::vector<uint8_t>& dol) {
    recomp::g_mem = recomp::allocGuestMemory();
    ASSERT_NE(recomp::g_mem, nullptr);
    std::memset(recomp::g_mem, 0, recomp::kMem1Size);
    tktest::copyDolSections(dol);
}

uint32_t symbolAddress(const std::string& name) {
    const recomp::GameModule* m = recomp::gameModule();
    for (uint32_t i = 0; i < m->symCount; i++)
        if (name == m->syms[i].name) return m->syms[i].addr;
    return 0;
}

// One result line per vector line, in the runner's format.
std::string runVectors(const std::string& vectors, uint32_t stackTop) {
    std::istringstream in(vectors);
    std::ostringstream out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string name, kind;
        if (!(words >> name) || name[0] == '#') continue;
        words >> kind;
        recomp::Ctx c;
        c.r[1] = stackTop;
        for (int r = 3; r <= 10; r++) {
            std::string t;
            if (!(words >> t)) break;
            c.r[r] = uint32_t(std::stoul(t, nullptr, 0) & 0xFFFFFFFF);
            if (t[0] == '-') c.r[r] = uint32_t(-std::stol(t.substr(1), nullptr, 0));
        }
        recomp::GuestFn fn = recomp::findGuestFunction(symbolAddress(name));
        if (!fn || kind.empty()) {
            out << line << " -> bad vector\n";
            continue;
        }
        fn(c);
        char buf[32];
        if (kind[0] == 'd') std::snprintf(buf, sizeof buf, "%08X %08X", c.r[3], c.r[4]);
        else std::snprintf(buf, sizeof buf, "%08X", c.r[3]);
        out << line << " -> " << buf << "\n";
    }
    return out.str();
}

// A splits text that makes the named function's code a host-replaced SDK unit.
std::string splitsFor(const std::string& map, const std::string& name) {
    std::istringstream in(map);
    for (std::string line; std::getline(in, line);) {
        unsigned addr = 0, size = 0;
        if (line.rfind(name + " = .text:", 0) == 0 &&
            std::sscanf(line.c_str() + name.size(), " = .text:0x%x; // type:function size:0x%x", &addr, &size) == 2) {
            char buf[128];
            std::snprintf(buf, sizeof buf, "os/never.c:\n\t.text start:0x%08X end:0x%08X\n", addr, addr + size);
            return buf;
        }
    }
    return {};
}

std::vector<std::string> fixtureNames() {
    std::vector<std::string> names;
    std::stringstream s(TK_PPC_FIXTURES);
    for (std::string n; std::getline(s, n, ',');) names.push_back(n);
    return names;
}

// Recompiles the fixtures' DOL and builds its module once for the whole suite.
class Differential : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const fs::path dir = TK_PPC_FIXTURE_DIR;
        tkrc::Input in;
        in.dol = readBytes(dir / "fixtures.dol");
        in.version = "GTKE52";
        in.symbols = tktest::readFile(dir / "fixtures.map");
        // One function host-replaced through the splits, one hooked without a registered
        // hook (its translated body runs through the hook wrapper).
        in.splits = splitsFor(in.symbols, "never_called");
        in.hooks = "double_it\n";
        dol_ = new std::vector<uint8_t>(in.dol);
        tkrc::Output out;
        std::string error;
        if (!tkrc::recompile(in, out, error)) {
            setupError_ = "recompile: " + error;
            return;
        }
        summary_ = out.summary;

        tmp_ = new tktest::TempDir("tk-ppc-bench");
        tktest::ModuleBuildOptions options;
        // Generated code must compile without a warning under the module's flags.
        options.extraCompileFlags = {"-Wall", "-Wextra", "-Werror"};
        options.jobs = 4;
        tktest::ModuleBuild build = tktest::buildGameModule(tmp_->path(), tktest::moduleSources(out.files), options);
        if (!build.ok) {
            setupError_ = "module build: " + build.output;
            return;
        }
        loadDol(*dol_);
        if (!recomp::loadGameModule(build.path, error)) setupError_ = "load: " + error;
    }
    static void TearDownTestSuite() {
        delete tmp_;
        delete dol_;
    }
    void SetUp() override { ASSERT_EQ(setupError_, ""); }

    static inline std::string setupError_, summary_;
    static inline tktest::TempDir* tmp_ = nullptr;
    static inline std::vector<uint8_t>* dol_ = nullptr;
};

// Each fixture's vectors run on a fresh memory image, as each qemu run starts afresh,
// once on each view of the stack. One test, so that ctest's process per test builds
// the module once.
TEST_F(Differential, RecompiledMatchesQemu) {
    // Every instruction of a fixture must be translated: an unsupported one would only
    // show up as a fatal stop when reached.
    EXPECT_EQ(summary_.find("unsupported"), std::string::npos) << summary_;
    EXPECT_NE(summary_.find("(1 HLE)"), std::string::npos) << summary_;
    const fs::path dir = TK_PPC_FIXTURE_DIR;
    for (const std::string& name : fixtureNames()) {
        SCOPED_TRACE(name);
        const fs::path vecPath = fs::path(TK_PPC_SOURCE_DIR) / (name + ".vec");
        tktest::ProgramResult qemu =
            tktest::runProgram({TK_QEMU_PPC, (dir / "fixtures.qemu").string(), vecPath.string()});
        ASSERT_EQ(qemu.exitCode, 0) << qemu.output;
        for (const uint32_t top : {kStackTop, kMirroredStackTop}) {
            loadDol(*dol_);
            std::string actual = runVectors(tktest::readFile(vecPath), top);
            EXPECT_EQ(actual, qemu.output) << std::hex << "stack at " << top << "\nrecompiled:\n" << actual << "qemu-ppc:\n" << qemu.output;
        }
    }
}

}  // namespace
