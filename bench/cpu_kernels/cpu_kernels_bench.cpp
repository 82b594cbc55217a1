// CPU kernels benchmark: each kernel run natively (x86-64, -O2), recompiled from
// PowerPC on the runtime, and under qemu-ppc; prints the times and the
// recompiled/native and qemu/recompiled ratios from one run.
//
// Usage: cpu_kernels_bench [SCALE [KERNEL...]]: rounds times SCALE, only the named
// kernels (k_lz...). Each side runs every kernel TK_BENCH_REPEAT times (default 5)
// and the median time is printed, as the machine is shared. Times are CPU time
// (this thread's; qemu-ppc's process), which a busy machine disturbs far less than
// wall time. With TK_KEEP_TEST_TMP
// set, the generated sources and the module stay in the folder it prints.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kernels.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/module_loader.h"
#include "recompiler/recompiler.h"
#include "support/module_builder.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Kernel {
    const char* name;
    u32 (*native)(u32);
    u32 rounds;
};

const Kernel kKernels[] = {
    {"k_crc", k_crc, 600},       {"k_sort", k_sort, 12},      {"k_hash", k_hash, 150},
    {"k_lz", k_lz, 2000},        {"k_matmul", k_matmul, 300}, {"k_nbody", k_nbody, 1500},
    {"k_raster", k_raster, 600},     {"k_lehash", k_lehash, 40000}, {"k_sha64", k_sha64, 10000},
    {"k_lanes", k_lanes, 40000},     {"k_xxh3", k_xxh3, 20000},
};

uint32_t be32(const std::vector<uint8_t>& b, size_t off) {
    return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 | b[off + 3];
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double cpuMs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "cpu_kernels_bench: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    const char* repeatText = std::getenv("TK_BENCH_REPEAT");
    const int repeat = std::max(1, repeatText ? std::atoi(repeatText) : 5);
    const fs::path dir = TK_KERNELS_DIR;
    const std::string dolText = tktest::readFile(dir / "kernels.dol");
    std::vector<uint8_t> dol(dolText.begin(), dolText.end());

    tkrc::Input in;
    in.dol = dol;
    in.version = "GTKE52";
    in.symbols = tktest::readFile(dir / "kernels.map");
    tkrc::Output out;
    std::string error;
    if (!tkrc::recompile(in, out, error)) return fail("recompile: " + error);
    tktest::TempDir tmp("tk-cpu-kernels");
    if (std::getenv("TK_KEEP_TEST_TMP")) std::printf("sources and module in %s\n", tmp.path().c_str());
    std::vector<Kernel> kernels;
    for (const Kernel& k : kKernels)
        if (argc <= 2 || std::find(argv + 2, argv + argc, std::string(k.name)) != argv + argc) kernels.push_back(k);
    tktest::ModuleBuildOptions options;
    options.jobs = 4;
    if (std::getenv("TK_BENCH_DEBUGINFO")) options.extraCompileFlags = {"-g"};
    tktest::ModuleBuild build = tktest::buildGameModule(tmp.path(), tktest::moduleSources(out.files), options);
    if (!build.ok) return fail("module build: " + build.output);
    recomp::g_mem = recomp::allocGuestMemory();
    if (!recomp::g_mem) return fail("no guest memory");
    std::memset(recomp::g_mem, 0, recomp::kMem1Size);
    for (int i = 0; i < 18; i++) {
        uint32_t off = be32(dol, 4 * i), addr = be32(dol, 0x48 + 4 * i), size = be32(dol, 0x90 + 4 * i);
        if (size) std::memcpy(recomp::hostp(addr), dol.data() + off, size);
    }
    if (!recomp::loadGameModule(build.path, error)) return fail("load: " + error);
    const recomp::GameModule* m = recomp::gameModule();
    auto guestFn = [&](const char* name) -> recomp::GuestFn {
        for (uint32_t i = 0; i < m->symCount; i++)
            if (std::strcmp(name, m->syms[i].name) == 0) return recomp::findGuestFunction(m->syms[i].addr);
        return nullptr;
    };

    // Rounds alternate between the three sides, so that the load of the shared
    // machine falls on each alike; each round runs qemu-ppc once for every kernel
    // (timed inside the guest), then each kernel natively and recompiled.
    struct Runs {
        std::vector<double> native, recompiled, qemu;
        u32 nativeSum = 0, recompiledSum = 0;
        std::string qemuSum = "-";
    };
    std::map<std::string, Runs> runs;
    for (int r = 0; r < repeat; r++) {
        std::vector<std::string> qargs = {TK_QEMU_PPC, (dir / "kernels.qemu").string()};
        for (const Kernel& k : kernels) {
            qargs.push_back(k.name);
            qargs.push_back(std::to_string(std::max<u32>(1, u32(k.rounds * scale))));
        }
        tktest::ProgramResult q = tktest::runProgram(qargs);
        if (q.exitCode != 0) return fail("qemu-ppc: " + q.output);
        std::istringstream ql(q.output);
        for (std::string name, sum; ql >> name >> sum;) {
            long long ns = 0;
            ql >> ns;
            runs[name].qemuSum = sum;
            runs[name].qemu.push_back(ns / 1e6);
        }
        for (const Kernel& k : kernels) {
            const u32 rounds = std::max<u32>(1, u32(k.rounds * scale));
            recomp::GuestFn fn = guestFn(k.name);
            if (!fn) return fail(std::string("no translated ") + k.name);
            Runs& run = runs[k.name];
            double t0 = cpuMs();
            run.nativeSum = k.native(rounds);
            run.native.push_back(cpuMs() - t0);
            recomp::Ctx c;
            c.r[1] = 0x81700000;
            c.r[3] = rounds;
            t0 = cpuMs();
            fn(c);
            run.recompiled.push_back(cpuMs() - t0);
            run.recompiledSum = c.r[3];
        }
    }

    std::printf("median CPU time of %d runs each\n", repeat);
    std::printf("%-10s %9s %9s %9s  %9s %9s  %s\n", "kernel", "native", "recomp", "qemu", "rec/nat", "qemu/rec",
                "checksums (native recompiled qemu)");
    for (const Kernel& k : kernels) {
        const Runs& run = runs[k.name];
        const double natMs = median(run.native), recMs = median(run.recompiled), qMs = median(run.qemu);
        char rec[16], natS[16];
        std::snprintf(rec, sizeof rec, "%08X", run.recompiledSum);
        std::snprintf(natS, sizeof natS, "%08X", run.nativeSum);
        std::printf("%-10s %7.1fms %7.1fms %7.1fms  %9.2f %9.2f  %s %s %s%s\n", k.name, natMs, recMs, qMs,
                    recMs / natMs, qMs / recMs, natS, rec, run.qemuSum.c_str(),
                    run.qemuSum == rec ? "" : "  (recompiled != qemu)");
    }
    return 0;
}
