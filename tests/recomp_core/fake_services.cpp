// Fake runtime services for the guest-helper checks.
#include "fake_services.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ctx_cases.h"
#include "recomp/core/cpu_features.h"

namespace fakes {

namespace {
// Borrowed from whoever calls setWindow and not freed here. It must be set before a recording
// service runs, because record and serviceIrq use it without a null check.
u8* s_mem = nullptr;

// Masks the guest address down to an offset in the window and stores the word in host byte order,
// without the swap that guest words get.
void record(u32 guest, u32 value) { std::memcpy(s_mem + (guest & kHostMemMask), &value, 4); }

[[noreturn]] void unexpected(const char* what) {
    std::fprintf(stderr, "unexpected call of %s\n", what);
    std::abort();
}
} // namespace

void setWindow(u8* mem) { s_mem = mem; }

u32 mmioRead(u32 addr, int size) { return ctxcases::fakeMmioValue(addr, size); }

// Each call overwrites the same three words, so the cases see only the latest write.
void mmioWrite(u32 addr, u32 value, int size) {
    record(ctxcases::kMmioWrAddr, addr);
    record(ctxcases::kMmioWrValue, value);
    record(ctxcases::kMmioWrSize, static_cast<u32>(size));
}

void watchStore(u32 addr, u32 value, int size) {
    record(ctxcases::kWatchAddr, addr);
    record(ctxcases::kWatchValue, value);
    record(ctxcases::kWatchSize, static_cast<u32>(size));
}

// Counts calls instead of keeping the last one: the word is read, raised by one and written back,
// so a zeroed window holds 2 after two calls.
void serviceIrq(Ctx&) {
    u32 n;
    std::memcpy(&n, s_mem + (ctxcases::kServiceCount & kHostMemMask), 4);
    record(ctxcases::kServiceCount, n + 1);
}

void traceEnter(u32 addr, Ctx&) { record(ctxcases::kTraceAddr, addr); }

// Points the recording services at mem as well, so no separate setWindow call is needed. The two
// flags are copied into the table, while irqPending and patches stay shared through their
// pointers.
RuntimeApi fakeApi(u8* mem, bool* irqPending, u8* patches, bool watchOn, bool traceOn) {
    setWindow(mem);
    RuntimeApi api{};
    api.abiVersion = kModuleAbiVersion;
    api.size = sizeof(RuntimeApi);
    api.mem = mem;
    api.irqPending = irqPending;
    api.traceOn = traceOn;
    api.watchOn = watchOn;
    api.patches = patches;
    api.watchStore = &watchStore;
    api.mmioRead = &mmioRead;
    api.mmioWrite = &mmioWrite;
    api.serviceIrq = &serviceIrq;
    api.traceEnter = &traceEnter;
    api.fatalMessage = [](const char* m) {
        std::fprintf(stderr, "module fatal: %s\n", m);
        std::abort();
    };
    api.hleLookup = [](const char*) -> HleFn { return nullptr; };
    api.hleMissing = [](const char*, u32, Ctx&) { unexpected("hleMissing"); };
    api.mfspr = [](Ctx&, u32) -> u32 { unexpected("mfspr"); };
    api.mtspr = [](Ctx&, u32, u32) { unexpected("mtspr"); };
    api.mftb = [](Ctx&, u32) -> u32 { unexpected("mftb"); };
    api.callMissing = [](Ctx&, u32) { unexpected("callMissing"); };
    api.unimplemented = [](Ctx&, u32, u32) { unexpected("unimplemented"); };
    // The std math names are overloaded, so each lambda picks the double version and gives a plain
    // function pointer.
    api.fma = [](double a, double b, double c) { return std::fma(a, b, c); };
    api.trunc = [](double v) { return std::trunc(v); };
    api.nearbyint = [](double v) { return std::nearbyint(v); };
    api.sqrt = [](double v) { return std::sqrt(v); };
    api.cpuFeatures = hostCpuFeatures();
    api.cpuMissing = [](u32) { unexpected("cpuMissing"); };
    return api;
}

} // namespace fakes
