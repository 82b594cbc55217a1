// Prints the cost of translated-style guest memory loops against the same
// loops on host memory, and of indirect calls through Ctx::call, measured in
// a module built with the module build's own flags.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "module_builder.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/module_loader.h"
#include "temp_dir.h"

using namespace recomp;

namespace {

// main spreads its eight call targets over the table in steps of kTargets / 8, so keep this a
// multiple of 8. The last target sits at 0x80100000 + 16 * 4095 = 0x8010FFF0.
constexpr u32 kTargets = 4096; // functions in the module, for a realistic search depth

// Returns the C++ source of the module as text: two memory loops, kTargets tiny functions, two
// call loops and the tables the loader reads. Both memory loops do the same register work and the
// same poll, so their ratio shows the access cost alone.
std::string benchModule() {
    std::string s = R"(#include "recomp/ctx.h"
namespace recomp {
// translated style: registers live in Ctx, every access through the helpers
void f_80010000(Ctx& c) {
    c.enter(0x80010000u);
loop:
    c.r[5] = rd32(c.r[3]);
    c.r[5] = c.r[5] + 1;
    wr32(c.r[3], c.r[5]);
    c.r[3] = c.r[3] + 4;
    c.ctr = c.ctr - 1;
    if (c.ctr != 0) { c.poll(); goto loop; }
}
// the same loop on host memory (pointer in r3:r4), no byte swap, no checks
void f_80010100(Ctx& c) {
    c.enter(0x80010100u);
    u32* base = reinterpret_cast<u32*>((static_cast<u64>(c.r[3]) << 32) | c.r[4]);
    c.r[3] = 0;
loop:
    c.r[5] = base[c.r[3] >> 2];
    c.r[5] = c.r[5] + 1;
    base[c.r[3] >> 2] = c.r[5];
    c.r[3] = c.r[3] + 4;
    c.ctr = c.ctr - 1;
    if (c.ctr != 0) { c.poll(); goto loop; }
}
)";
    char line[256];
    // The targets must be defined before f_80010300, which names f_80100000 directly. noinline
    // keeps that direct call a real call; inlined, its loop would no longer measure one.
    for (u32 i = 0; i < kTargets; i++) {
        std::snprintf(line, sizeof line,
                      "__attribute__((noinline)) void f_%08X(Ctx& c) { c.enter(0x%08Xu); c.r[3] = c.r[3] + 1; }\n",
                      0x80100000 + 16 * i, 0x80100000 + 16 * i);
        s += line;
    }
    // Indirect: r4..r11 hold eight target addresses spread over the table.
    s += R"(void f_80010200(Ctx& c) {
    c.enter(0x80010200u);
loop:
    c.call(c.r[4 + (c.ctr & 7)]);
    c.ctr = c.ctr - 1;
    if (c.ctr != 0) { c.poll(); goto loop; }
}
void f_80010300(Ctx& c) {
    c.enter(0x80010300u);
loop:
    f_80100000(c);
    c.ctr = c.ctr - 1;
    if (c.ctr != 0) { c.poll(); goto loop; }
}
extern const FuncEntry kFuncTable[] = {
    {0x80010000u, &f_80010000}, {0x80010100u, &f_80010100}, {0x80010200u, &f_80010200}, {0x80010300u, &f_80010300},
)";
    // The address formula has to match the loop that defined the functions, or the table would
    // name functions that don't exist. Entries come out in ascending address order, after the four
    // loops.
    for (u32 i = 0; i < kTargets; i++) {
        std::snprintf(line, sizeof line, "    {0x%08Xu, &f_%08X},\n", 0x80100000 + 16 * i, 0x80100000 + 16 * i);
        s += line;
    }
    // kOrigTable gets one dummy entry because standard C++ has no empty arrays; the count given
    // for it below is 0.
    s += "};\nextern const SymEntry kSymTable[] = {{\"bench\", 0x80010000u}};\n"
         "extern const FuncEntry kOrigTable[] = {{0, nullptr}};\n";
    // The function count is written out by hand: 4096 targets plus the four loops make 4100.
    // Adding another loop means changing the 4 here and in the final printout.
    std::snprintf(line, sizeof line,
                  "extern const GameModule kGameModule = {kModuleAbiVersion, \"GTKE52\", kFuncTable, %uu, kSymTable, 1u, "
                  "kOrigTable, 0u};\n}\n",
                  kTargets + 4);
    s += line;
    return s;
}

// Best of several runs, in nanoseconds per iteration.
template <class F>
double nsPer(u32 iterations, F&& run) {
    // The run callback must set its registers itself, since it is called seven times and the loops
    // use up ctr and move r3.
    double best = 1e30;
    for (int rep = 0; rep < 7; rep++) {
        auto t0 = std::chrono::steady_clock::now();
        run();
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, ns / iterations);
    }
    return best;
}

} // namespace

int main() {
    tktest::TempDir dir("tk-core-bench");
    std::printf("building the bench module with %s ...\n", tktest::clangPath().c_str());
    auto build = tktest::buildGameModule(dir.path(), {{"funcs.cpp", benchModule()}});
    if (!build.ok) {
        std::fprintf(stderr, "module build failed:\n%s\n", build.output.c_str());
        return 1;
    }
    g_mem = allocGuestMemory();
    std::string error;
    if (!g_mem || !loadGameModule(build.path, error)) {
        std::fprintf(stderr, "cannot load the bench module: %s\n", error.c_str());
        return 1;
    }

    const u32 words = 1 << 18; // 1 MiB: the loops stay in cache, so access cost dominates
    std::vector<u32> host(words);
    Ctx c;
    GuestFn guestLoop = findGuestFunction(0x80010000);
    GuestFn hostLoop = findGuestFunction(0x80010100);
    // Each run walks 0x80100000 up to 0x80200000 and leaves r3 at the end and ctr at zero, hence
    // the reset inside the callback.
    double guestNs = nsPer(words, [&] {
        c.r[3] = 0x80100000;
        c.ctr = words;
        guestLoop(c);
    });
    double hostNs = nsPer(words, [&] {
        // Guest registers are 32 bits wide, so the host pointer travels as two halves that the
        // loop joins again. The loop then reuses r3 as its byte offset, so the upper half must be
        // loaded before every run.
        auto p = reinterpret_cast<u64>(host.data());
        c.r[3] = static_cast<u32>(p >> 32);
        c.r[4] = static_cast<u32>(p);
        c.ctr = words;
        hostLoop(c);
    });
    std::printf("guest memory read+write loop:     %6.3f ns/word\n", guestNs);
    std::printf("same loop on host memory:         %6.3f ns/word\n", hostNs);
    std::printf("ratio guest/host:                 %6.2f\n", guestNs / hostNs);

    const u32 calls = 1 << 22;
    // Table indices 3, 515, 1027 and so on up to 3587, giving 0x80100030, 0x80102030 ...
    // 0x8010E030. Each must be the exact start of an emitted function. The target bodies count in
    // r3, which leaves r4 to r11 for these addresses.
    for (u32 i = 0; i < 8; i++) c.r[4 + i] = 0x80100000 + 16 * (i * (kTargets / 8) + 3);
    GuestFn indirect = findGuestFunction(0x80010200);
    GuestFn direct = findGuestFunction(0x80010300);
    double callNs = nsPer(calls, [&] {
        c.ctr = calls;
        indirect(c);
    });
    double directNs = nsPer(calls, [&] {
        c.ctr = calls;
        direct(c);
    });
    // A sixteenth of the calls, 262144 per run, cycling through the same eight targets; the
    // divisor given to nsPer has to match the loop's bound.
    double hostSideNs = nsPer(calls / 16, [&] {
        for (u32 i = 0; i < calls / 16; i++) c.call(c.r[4 + (i & 7)]);
    });
    std::printf("Ctx::call in the module (%u funcs): %6.3f ns/call\n", kTargets + 4, callNs);
    std::printf("direct call in the module:        %6.3f ns/call\n", directNs);
    std::printf("ratio Ctx::call/direct:           %6.2f\n", callNs / directNs);
    std::printf("Ctx::call from host code:         %6.3f ns/call\n", hostSideNs);
    return 0;
}
