// The inline guest helpers of ctx.h, checked hosted and inside a module built
// freestanding (-ffreestanding -nostdinc) from the carried texts.
#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctx_cases.h"
#include "fake_services.h"
#include "module_builder.h"
#include "temp_dir.h"

// This program plays the runtime itself: the shared state and the services
// that ctx.h declares are the fakes.
namespace recomp {
u8* g_mem = nullptr;
bool* g_irqPending = nullptr;
bool g_traceOn = false;
u8* g_patches = nullptr;
bool g_watchOn = false;
void watch_store(u32 addr, u32 value, int size) { fakes::watchStore(addr, value, size); }
u32 mmio_rd(u32 addr, int size) { return fakes::mmioRead(addr, size); }
void mmio_wr(u32 addr, u32 value, int size) { fakes::mmioWrite(addr, value, size); }
void service_irq(Ctx& c) { fakes::serviceIrq(c); }
void trace_enter(u32 addr, Ctx& c) { fakes::traceEnter(addr, c); }
} // namespace recomp

namespace {

using namespace recomp;

struct Window {
    u8* base = static_cast<u8*>(std::calloc(1, size_t(kHostMemSize) + kHostMemTail));
    ~Window() { std::free(base); }
};

std::string describe(const ctxcases::Failure* f, u32 n) {
    std::string text;
    for (u32 i = 0; i < n && i < 64; i++) {
        char line[128];
        std::snprintf(line, sizeof line, "ctx_cases.h:%u got %llX want %llX\n", f[i].line,
                      static_cast<unsigned long long>(f[i].got), static_cast<unsigned long long>(f[i].want));
        text += line;
    }
    return text;
}

struct Flags {
    bool watch, trace;
};
const Flags kFlagSets[] = {{false, false}, {true, true}};

TEST(CtxHelpers, HostedEdgeCases) {
    Window w;
    bool irq = false;
    u8 patches[kMaxPatches] = {};
    g_mem = w.base;
    g_irqPending = &irq;
    g_patches = patches;
    fakes::setWindow(w.base);
    for (Flags f : kFlagSets) {
        g_watchOn = f.watch;
        g_traceOn = f.trace;
        ctxcases::Failure failures[64];
        u32 n = ctxcases::runCtxCases(failures, 64, false);
        EXPECT_EQ(n, 0u) << "watch=" << f.watch << " trace=" << f.trace << "\n" << describe(failures, n);
    }
    // The checker itself can fail.
    ctxcases::Failure failures[64];
    EXPECT_EQ(ctxcases::runCtxCases(failures, 64, true), 1u);
}

const char* kCaseModule = R"(#include "recomp/ctx.h"
#include "ctx_cases.h"
namespace recomp {
void f_80001000(Ctx& c) {
    c.enter(0x80001000u);
    auto* out = reinterpret_cast<ctxcases::Failure*>(g_mem + 0x017E1000);
    c.r[3] = ctxcases::runCtxCases(out, 64, c.r[4] != 0);
}
extern const FuncEntry kFuncTable[] = {{0x80001000u, &f_80001000}};
extern const SymEntry kSymTable[] = {{"run_cases", 0x80001000u}};
extern const FuncEntry kOrigTable[] = {{0, nullptr}};
extern const GameModule kGameModule = {kModuleAbiVersion, "GTKE52", kFuncTable, 1u, kSymTable, 1u, kOrigTable, 0u};
}
)";

TEST(CtxHelpers, FreestandingModuleEdgeCases) {
    tktest::TempDir dir("tk-ctx-module");
    tktest::ModuleBuildOptions options;
    options.extraCompileFlags = {"-I" + std::string(TK_TEST_DIR)};
    auto build = tktest::buildGameModule(dir.path(), {{"cases.cpp", kCaseModule}}, options);
    ASSERT_TRUE(build.ok) << build.output;

    void* lib = dlopen(build.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto init = reinterpret_cast<ModuleInitFn>(dlsym(lib, TK_MODULE_INIT_SYMBOL));
    ASSERT_NE(init, nullptr);

    Window w;
    bool irq = false;
    u8 patches[kMaxPatches] = {};
    for (Flags f : kFlagSets) {
        // The module copies the flags at initialisation; initialise again per set.
        static RuntimeApi api;
        api = fakes::fakeApi(w.base, &irq, patches, f.watch, f.trace);
        const GameModule* m = init(&api);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->funcCount, 1u);
        for (bool wrong : {false, true}) {
            Ctx c;
            c.r[4] = wrong;
            m->funcs[0].fn(c);
            auto* failures = reinterpret_cast<ctxcases::Failure*>(w.base + 0x017E1000);
            if (wrong)
                EXPECT_EQ(c.r[3], 1u);
            else
                EXPECT_EQ(c.r[3], 0u) << "watch=" << f.watch << " trace=" << f.trace << "\n"
                                      << describe(failures, c.r[3]);
        }
    }
}

} // namespace
