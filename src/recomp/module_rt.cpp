// The game module's side of the runtime interface: the entry point, the
// module-local shared state and the forwarders to the runtime's table.
//
// Compiled into the module only (freestanding, no C library), never into the
// program.
#include "recomp/module_abi.h"

namespace recomp {

namespace {
const RuntimeApi* g_api = nullptr;
}

u8* g_mem = nullptr;
bool* g_irqPending = nullptr;
bool g_traceOn = false;
u8* g_patches = nullptr;
bool g_watchOn = false;

void watch_store(u32 addr, u32 value, int size) { g_api->watchStore(addr, value, size); }
u32 mmio_rd(u32 addr, int size) { return g_api->mmioRead(addr, size); }
void mmio_wr(u32 addr, u32 value, int size) { g_api->mmioWrite(addr, value, size); }
void service_irq(Ctx& c) { g_api->serviceIrq(c); }
void trace_enter(u32 addr, Ctx& c) { g_api->traceEnter(addr, c); }
HleFn hleLookup(const char* name) { return g_api->hleLookup(name); }

void hleMissing(const char* name, u32 addr, Ctx& c) {
    g_api->hleMissing(name, addr, c);
    __builtin_unreachable();
}

// The module has no formatter: the format text is reported as it stands.
void fatal(const char* fmt, ...) {
    g_api->fatalMessage(fmt);
    __builtin_unreachable();
}

u32 Ctx::mfspr(u32 spr) { return g_api->mfspr(*this, spr); }
void Ctx::mtspr(u32 spr, u32 value) { g_api->mtspr(*this, spr, value); }
u32 Ctx::mftb(u32 tbr) { return g_api->mftb(*this, tbr); }

void Ctx::unimplemented(u32 addr, u32 insn) {
    g_api->unimplemented(*this, addr, insn);
    __builtin_unreachable();
}

// Indirect calls: lower bound over the module's own sorted table, written
// without data-dependent branches (selects instead), since the targets of
// virtual calls are poorly predicted.
void Ctx::call(u32 addr) {
    const FuncEntry* base = kGameModule.funcs;
    u32 n = kGameModule.funcCount;
    if (n != 0) {
        while (n > 1) {
            u32 half = n / 2;
            base = base[half].addr < addr ? base + half : base;
            n -= half;
        }
        if (base->addr < addr) base++;
        if (base != kGameModule.funcs + kGameModule.funcCount && base->addr == addr) {
            base->fn(*this);
            return;
        }
    }
    g_api->callMissing(*this, addr);
    __builtin_unreachable();
}

} // namespace recomp

using recomp::u8;
using Size = __SIZE_TYPE__;

// The compiler may emit calls to these for structure copies and memory
// builtins. Stores go through a volatile pointer so the loops are not turned
// back into calls to themselves.
extern "C" void* memcpy(void* dst, const void* src, Size n) {
    volatile u8* d = static_cast<volatile u8*>(dst);
    const u8* s = static_cast<const u8*>(src);
    for (Size i = 0; i < n; i++) d[i] = s[i];
    return dst;
}

extern "C" void* memmove(void* dst, const void* src, Size n) {
    volatile u8* d = static_cast<volatile u8*>(dst);
    const u8* s = static_cast<const u8*>(src);
    if (d < s) {
        for (Size i = 0; i < n; i++) d[i] = s[i];
    } else {
        for (Size i = n; i > 0; i--) d[i - 1] = s[i - 1];
    }
    return dst;
}

extern "C" void* memset(void* dst, int value, Size n) {
    volatile u8* d = static_cast<volatile u8*>(dst);
    for (Size i = 0; i < n; i++) d[i] = static_cast<u8>(value);
    return dst;
}

extern "C" int memcmp(const void* a, const void* b, Size n) {
    const u8* x = static_cast<const u8*>(a);
    const u8* y = static_cast<const u8*>(b);
    for (Size i = 0; i < n; i++)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

// Floating-point builtins that x86-64 cannot inline without newer extensions.
extern "C" double fma(double a, double b, double c) { return recomp::g_api->fma(a, b, c); }
extern "C" double trunc(double v) { return recomp::g_api->trunc(v); }
extern "C" double nearbyint(double v) { return recomp::g_api->nearbyint(v); }
extern "C" double sqrt(double v) { return recomp::g_api->sqrt(v); }

// The extensions the compiler was allowed to use for this module (the build
// enables those of the processor it runs on).
constexpr recomp::u32 kModuleCpuFeatures = 0
#if defined(__SSE4_1__)
                                           | recomp::kCpuSse41
#endif
#if defined(__SSE4_2__)
                                           | recomp::kCpuSse42
#endif
#if defined(__POPCNT__)
                                           | recomp::kCpuPopcnt
#endif
#if defined(__AVX__)
                                           | recomp::kCpuAvx
#endif
#if defined(__AVX2__)
                                           | recomp::kCpuAvx2
#endif
#if defined(__BMI__)
                                           | recomp::kCpuBmi1
#endif
#if defined(__BMI2__)
                                           | recomp::kCpuBmi2
#endif
#if defined(__LZCNT__)
                                           | recomp::kCpuLzcnt
#endif
#if defined(__FMA__)
                                           | recomp::kCpuFma
#endif
#if defined(__MOVBE__)
                                           | recomp::kCpuMovbe
#endif
    ;

// Runs before the processor is known to have the module's extensions, so it is
// compiled for the baseline instruction set.
#if defined(__x86_64__)
#define TK_BASELINE __attribute__((target("arch=x86-64")))
#else
#define TK_BASELINE
#endif

extern "C" TK_MODULE_EXPORT TK_BASELINE const recomp::GameModule* tk_module_init(const recomp::RuntimeApi* api) {
    using namespace recomp;
    if (!api || api->abiVersion != kModuleAbiVersion || api->size != sizeof(RuntimeApi) ||
        kGameModule.abiVersion != kModuleAbiVersion)
        return nullptr;
    if (const u32 missing = kModuleCpuFeatures & ~api->cpuFeatures) {
        api->cpuMissing(missing);
        return nullptr;
    }
    g_api = api;
    g_mem = api->mem;
    g_irqPending = api->irqPending;
    g_traceOn = api->traceOn;
    g_watchOn = api->watchOn;
    g_patches = api->patches;
    return &kGameModule;
}

#if defined(_WIN32)
// Windows only: objects that use floating point reference this.
extern "C" int _fltused = 0;

// Windows only: the stack probe called before frames larger than a page, with
// the frame size in rax. Touches each 4 KiB page from the caller's stack
// pointer downwards so the stack grows through its guard page; preserves
// everything but the flags.
__asm__(".globl __chkstk\n"
        "__chkstk:\n"
        "    push %rcx\n"
        "    push %rax\n"
        "    lea 24(%rsp), %rcx\n"
        "    cmp $0x1000, %rax\n"
        "    jb 2f\n"
        "1:  sub $0x1000, %rcx\n"
        "    test %rcx, (%rcx)\n"
        "    sub $0x1000, %rax\n"
        "    cmp $0x1000, %rax\n"
        "    ja 1b\n"
        "2:  sub %rax, %rcx\n"
        "    test %rcx, (%rcx)\n"
        "    pop %rax\n"
        "    pop %rcx\n"
        "    ret\n");

// Windows only: the module is linked without an entry point; never called.
extern "C" int tk_module_entry(void*, unsigned long, void*) { return 1; }
#endif
