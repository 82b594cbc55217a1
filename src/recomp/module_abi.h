// The table of runtime services handed to the game module, and its entry point.
//
// Freestanding like ctx.h: the module is built from this text on the player's
// machine without any library headers.
#pragma once

#include "recomp/ctx.h"

#if defined(_WIN32)
#define TK_MODULE_EXPORT __declspec(dllexport)
#else
#define TK_MODULE_EXPORT __attribute__((visibility("default")))
#endif

#define TK_MODULE_INIT_SYMBOL "tk_module_init"

namespace recomp {

// x86-64 extensions a game module may be compiled for: the module is built for
// the processor of the machine that runs it, and refuses a processor that lacks
// one it was built with.
enum : u32 {
    kCpuSse41 = 1u << 0,
    kCpuSse42 = 1u << 1,
    kCpuPopcnt = 1u << 2,
    kCpuAvx = 1u << 3,
    kCpuAvx2 = 1u << 4,
    kCpuBmi1 = 1u << 5,
    kCpuBmi2 = 1u << 6,
    kCpuLzcnt = 1u << 7,
    kCpuFma = 1u << 8,
    kCpuMovbe = 1u << 9,
};

// Filled once by the runtime; the module keeps a pointer to it for ever.
// Field order is part of the interface (kModuleAbiVersion). fatalMessage,
// hleMissing, callMissing and unimplemented never return. cpuMissing receives
// the extensions the module was built for that cpuFeatures lacks, just before
// the module refuses the table.
struct RuntimeApi {
    u32 abiVersion; // kModuleAbiVersion
    u32 size;       // sizeof(RuntimeApi) as the runtime compiled it
    u8* mem;
    bool* irqPending;
    bool traceOn;
    bool watchOn;
    u8* patches; // kMaxPatches switch bytes
    void (*watchStore)(u32 addr, u32 value, int size);
    u32 (*mmioRead)(u32 addr, int size);
    void (*mmioWrite)(u32 addr, u32 value, int size);
    void (*serviceIrq)(Ctx& c);
    void (*traceEnter)(u32 addr, Ctx& c);
    void (*fatalMessage)(const char* message);
    HleFn (*hleLookup)(const char* name);
    void (*hleMissing)(const char* name, u32 addr, Ctx& c);
    u32 (*mfspr)(Ctx& c, u32 spr);
    void (*mtspr)(Ctx& c, u32 spr, u32 value);
    u32 (*mftb)(Ctx& c, u32 tbr);
    void (*callMissing)(Ctx& c, u32 addr);
    void (*unimplemented)(Ctx& c, u32 addr, u32 insn);
    double (*fma)(double a, double b, double c);
    double (*trunc)(double v);
    double (*nearbyint)(double v);
    double (*sqrt)(double v);
    u32 cpuFeatures; // kCpu* extensions of this processor
    void (*cpuMissing)(u32 features);
};

#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__)
static_assert(sizeof(RuntimeApi) == 192, "RuntimeApi layout changed: raise kModuleAbiVersion");
#endif

using ModuleInitFn = const GameModule* (*)(const RuntimeApi* api);

// Generated in func_table.cpp.
extern const GameModule kGameModule;

} // namespace recomp
