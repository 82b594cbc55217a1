// Loading the game module: the runtime's service table and the loader.
#include "recomp/core/module_loader.h"

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <string>

#include "port/data_dirs.h"
#include "recomp/core/cpu_features.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/core/sched.h"
#include "recomp/core/trace.h"
#include "recomp/log.h"

namespace recomp {

namespace {
// The module keeps a pointer to this for ever.
RuntimeApi s_api{};
const GameModule* s_module = nullptr;
// Extensions a refusing module reported missing; 0 when none did.
std::atomic<u32> s_cpuMissing{0};
std::optional<u32> s_cpuOverride;

void apiCpuMissing(u32 features) { s_cpuMissing.store(features); }
} // namespace

namespace testing {
void setHostCpuFeatures(std::optional<u32> features) { s_cpuOverride = features; }
} // namespace testing

void apiCallMissing(Ctx& c, u32 addr) { callMissing(c, addr); }
void apiUnimplemented(Ctx& c, u32 addr, u32 insn) { c.unimplemented(addr, insn); }
u32 apiMfspr(Ctx& c, u32 spr) { return c.mfspr(spr); }
void apiMtspr(Ctx& c, u32 spr, u32 value) { c.mtspr(spr, value); }
u32 apiMftb(Ctx& c, u32 tbr) { return c.mftb(tbr); }
double apiFma(double a, double b, double c) { return std::fma(a, b, c); }
double apiTrunc(double v) { return std::trunc(v); }
double apiNearbyint(double v) { return std::nearbyint(v); }
// Non-negative arguments take the plain instruction; the rest go to the
// library for its NaN and domain handling.
double apiSqrt(double v) { return v >= 0 ? __builtin_sqrt(v) : std::sqrt(v); }

void fillRuntimeApi(RuntimeApi& api) {
    api = RuntimeApi{};
    api.abiVersion = kModuleAbiVersion;
    api.size = sizeof(RuntimeApi);
    api.mem = g_mem;
    api.irqPending = sched::irqPendingFlag();
    api.traceOn = g_traceOn;
    api.watchOn = g_watchOn;
    api.patches = g_patches;
    api.watchStore = &watch_store;
    api.mmioRead = &mmio_rd;
    api.mmioWrite = &mmio_wr;
    api.serviceIrq = &apiServiceIrq;
    api.traceEnter = &trace_enter;
    api.fatalMessage = &apiFatalMessage;
    api.hleLookup = &hleLookup;
    api.hleMissing = &hleMissing;
    api.mfspr = &apiMfspr;
    api.mtspr = &apiMtspr;
    api.mftb = &apiMftb;
    api.callMissing = &apiCallMissing;
    api.unimplemented = &apiUnimplemented;
    api.fma = &apiFma;
    api.trunc = &apiTrunc;
    api.nearbyint = &apiNearbyint;
    api.sqrt = &apiSqrt;
    api.cpuFeatures = s_cpuOverride ? *s_cpuOverride : hostCpuFeatures();
    api.cpuMissing = &apiCpuMissing;
}

namespace {

// Loads the library named `loadName` and hands it the table; `path` names the
// module in the error texts.
bool loadLibrary(const std::string& loadName, const std::filesystem::path& path, std::string& error) {
    if (!g_mem) {
        error = "guest memory must be set up before loading the game module";
        return false;
    }
    fillRuntimeApi(s_api);

    // Never unloaded, also on failure: the caller ends the start.
    void* lib = dlopen(loadName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        error = "could not load " + port::displayPath(path) + " (" + (why ? why : "unknown error") + ")";
        return false;
    }
    auto init = reinterpret_cast<ModuleInitFn>(dlsym(lib, TK_MODULE_INIT_SYMBOL));
    if (!init) {
        error = path.string() + " is not a game module";
        return false;
    }
    s_cpuMissing.store(0);
    const GameModule* module = init(&s_api);
    if (!module) {
        if (const u32 missing = s_cpuMissing.load())
            error = path.string() + " was built for a processor with " + cpuFeatureNames(missing) +
                    ", which this computer's processor lacks; rebuild the game module";
        else
            error = path.string() + " was built for a different version of the game executable";
        return false;
    }
    s_module = module;
    return true;
}

} // namespace

bool loadGameModule(const std::filesystem::path& path, std::string& error) {
    return loadLibrary(port::toLongPath(path).string(), path, error);
}

bool loadGameModuleFromDescriptor(int fd, const std::filesystem::path& path, std::string& error) {
    // The descriptor's own file, whatever now lies at its path. The loader
    // knows libraries by name: the descriptor stays open (as the module stays
    // loaded) so its number, and with it the name, is never given out again.
    return loadLibrary("/proc/self/fd/" + std::to_string(fd), path, error);
}

void setGameModule(const GameModule* module) { s_module = module; }

const GameModule* gameModule() { return s_module; }

} // namespace recomp
