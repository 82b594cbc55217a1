// The inline guest helpers of ctx.h, checked hosted and inside a module built
// freestanding (-ffreestanding -nostdinc) from the carried texts.
#include <dlfcn.h>

#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <random>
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

// The exact result of a fused single form, by another route: the fused
// multiply-add rounded down and up (the hardware's, in directed rounding) brackets
// the exact value; rounding to odd between them and then to single is exact.
float referenceFmaSingle(double a, double b, double c) {
#pragma STDC FENV_ACCESS ON
    std::fesetround(FE_DOWNWARD);
    volatile double lo = std::fma(a, b, c);
    std::fesetround(FE_UPWARD);
    volatile double hi = std::fma(a, b, c);
    std::fesetround(FE_TONEAREST);
    double odd = lo;
    if (lo != hi) odd = (bits64(lo) & 1) ? lo : hi;
    if (std::isinf(lo) || std::isinf(hi)) odd = std::fma(a, b, c);
    return static_cast<float>(odd);
}

// Near the midpoints between singles, where rounding first to double goes wrong,
// with operands that are and are not singles, in the normal and denormal single
// range and with products too small for their rounding error to be a double.
TEST(CtxHelpers, FusedSingleFormsRoundOnce) {
    std::mt19937_64 rng(20240611);
    auto near = [&](double m, int shift) { return std::ldexp(double(int64_t(rng() % 2001) - 1000), -40 - shift) * m; };
    unsigned wrong = 0, checked = 0;
    for (int i = 0; i < 200000; i++) {
        const float fa = flt((u32(rng()) & 0x3FFFFFFF) | 0x3F000000), fb = flt((u32(rng()) & 0x3FFFFFFF) | 0x3F000000);
        double a = fa, b = fb;
        const double p = a * b;
        const double mid = dbl(bits64(double(float(p))) + (1ull << 28)); // a midpoint near the product
        double c = (mid - p) + (rng() & 1 ? near(1, int(rng() % 90)) : 0);
        if (rng() % 4 == 0) a = std::nextafter(a, 2.0); // no longer a single
        if (rng() % 4 == 0) {
            const int k = int(rng() % 140) - 20;
            a = std::ldexp(a, -k);
            b = std::ldexp(b, k - 149 + int(rng() % 30)); // single denormal range
            c = std::ldexp(c, -149 + int(rng() % 30));
        }
        if (rng() % 8 == 0) {
            a = std::ldexp(a, -600);
            b = std::ldexp(b, -500); // the product is far below any double's rounding error
        }
        for (double sign : {1.0, -1.0}) {
            checked++;
            const float got = fmaSingleF(sign * a, b, sign * c), want = referenceFmaSingle(sign * a, b, sign * c);
            if (bits32(got) != bits32(want) && wrong++ < 5)
                ADD_FAILURE() << std::hexfloat << "a=" << sign * a << " b=" << b << " c=" << sign * c << " got " << got
                              << " want " << want;
        }
    }
    EXPECT_EQ(wrong, 0u) << "of " << checked;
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
