// CPU kernels benchmark: each kernel run natively (x86-64, -O2, and where the
// compiler can build for it 32-bit x86, -m32 with SSE2 arithmetic), recompiled
// from PowerPC on the runtime, and under qemu-ppc; prints the times and the
// ratios from one run.
//
// The recompiled side runs two modules: the player's (NaNs are the host's) and
// the one with the processor's NaN rule that the tests build ("exact"). Where the
// module file lies in memory moves a kernel's time by up to 2x, the same for
// every run of that file, so each module runs from TK_BENCH_COPIES byte-identical
// copies of its file (default 2): its figure is the median of all of them, and the
// lowest and highest copy's medians are printed beside it.
//
// Usage: cpu_kernels_bench [SCALE [KERNEL...]]: rounds times SCALE, only the named
// kernels (k_lz...). Each side runs every kernel TK_BENCH_REPEAT times (default 5)
// in rounds that alternate between the sides, and the median time is printed, as
// the machine is shared. Times are CPU time (this thread's; the qemu-ppc and -m32
// processes' own), which a busy machine disturbs far less than wall time. With
// TK_KEEP_TEST_TMP set, the generated sources and the modules stay in the folder it prints.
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

// The recompiled modes, by their column names.
struct Mode {
    const char* name;
    bool exactNans;
};
constexpr Mode kModes[] = {{"player", false}, {"exact", true}};
constexpr int kModeCount = 2;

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

// A whole number from the environment within lo..hi, else the fallback.
int envCount(const char* name, int fallback, int lo, int hi) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*end || v < lo || v > hi) {
        std::fprintf(stderr, "cpu_kernels_bench: %s=%s is not a number from %d to %d: using %d\n", name, text, lo, hi,
                     fallback);
        return fallback;
    }
    return int(v);
}

std::string loadAverage() {
    std::string text = tktest::readFile("/proc/loadavg");
    const size_t cut = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
    return cut == std::string::npos ? text : text.substr(0, cut);
}

// "<name> <checksum> <nanoseconds>" lines of the qemu-ppc and -m32 programs, into
// each kernel's times and checksum.
struct Runs {
    std::vector<double> native, native32, qemu;
    std::vector<double> recompiled[kModeCount];
    std::vector<std::vector<double>> perCopy[kModeCount];
    u32 nativeSum = 0;
    std::string native32Sum = "-", qemuSum = "-";
    std::vector<u32> recompiledSums;
};
bool readTimes(const std::string& output, std::map<std::string, Runs>& runs, bool qemu) {
    std::istringstream in(output);
    int lines = 0;
    for (std::string name, sum; in >> name >> sum; lines++) {
        long long ns = 0;
        if (!(in >> ns)) return false;
        Runs& r = runs[name];
        (qemu ? r.qemuSum : r.native32Sum) = sum;
        (qemu ? r.qemu : r.native32).push_back(ns / 1e6);
    }
    return lines > 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (!(scale > 0 && scale <= 1000)) return fail("SCALE must be a number above 0 and at most 1000");
    const int repeat = envCount("TK_BENCH_REPEAT", 5, 1, 100);
    const int copies = envCount("TK_BENCH_COPIES", 2, 1, 8);
    const fs::path dir = TK_KERNELS_DIR;
    std::string native32 = TK_KERNELS_NATIVE32;
    // Why there is no -m32 column, when there is none.
    std::string noNative32 = native32.empty() ? "the C compiler cannot build for 32-bit x86 here" : "";
    const std::string dolText = tktest::readFile(dir / "kernels.dol");
    std::vector<uint8_t> dol(dolText.begin(), dolText.end());
    if (dol.size() < 0x100) return fail("no kernels.dol in " + dir.string());

    std::vector<Kernel> kernels;
    for (const Kernel& k : kKernels)
        if (argc <= 2 || std::find(argv + 2, argv + argc, std::string(k.name)) != argv + argc) kernels.push_back(k);

    recomp::g_mem = recomp::allocGuestMemory();
    if (!recomp::g_mem) return fail("no guest memory");
    std::memset(recomp::g_mem, 0, recomp::kMem1Size);
    for (int i = 0; i < 18; i++) {
        uint32_t off = be32(dol, 4 * i), addr = be32(dol, 0x48 + 4 * i), size = be32(dol, 0x90 + 4 * i);
        if (size && uint64_t(off) + size <= dol.size()) std::memcpy(recomp::hostp(addr), dol.data() + off, size);
    }

    // Each mode's module, built once and loaded from each copy of its file.
    tktest::TempDir tmp("tk-cpu-kernels");
    if (std::getenv("TK_KEEP_TEST_TMP")) std::printf("sources and modules in %s\n", tmp.path().c_str());
    struct Loaded {
        int mode, copy;
        const recomp::GameModule* module;
    };
    std::vector<Loaded> loaded;
    for (int mode = 0; mode < kModeCount; mode++) {
        tkrc::Input in;
        in.dol = dol;
        in.version = "GTKE52";
        in.symbols = tktest::readFile(dir / "kernels.map");
        in.exactNans = kModes[mode].exactNans;
        tkrc::Output out;
        std::string error;
        if (!tkrc::recompile(in, out, error)) return fail("recompile: " + error);
        tktest::ModuleBuildOptions options;
        options.jobs = 4;
        if (std::getenv("TK_BENCH_DEBUGINFO")) options.extraCompileFlags = {"-g"};
        const fs::path buildDir = tmp.path() / kModes[mode].name;
        tktest::ModuleBuild build = tktest::buildGameModule(buildDir, tktest::moduleSources(out.files), options);
        if (!build.ok) return fail(std::string(kModes[mode].name) + " module build: " + build.output);
        for (int copy = 0; copy < copies; copy++) {
            const fs::path path = buildDir / ("copy" + std::to_string(copy) + ".so");
            std::error_code ec;
            fs::copy_file(build.path, path, ec);
            if (ec) return fail("copying " + build.path.string() + ": " + ec.message());
            if (!recomp::loadGameModule(path, error)) return fail("load: " + error);
            loaded.push_back({mode, copy, recomp::gameModule()});
        }
    }
    auto guestFn = [&](const recomp::GameModule* m, const char* name) -> recomp::GuestFn {
        recomp::setGameModule(m);
        for (uint32_t i = 0; i < m->symCount; i++)
            if (std::strcmp(name, m->syms[i].name) == 0) return recomp::findGuestFunction(m->syms[i].addr);
        return nullptr;
    };

    auto roundsOf = [&](const Kernel& k) { return std::max<u32>(1, u32(k.rounds * scale)); };
    std::vector<std::string> kernelArgs;
    for (const Kernel& k : kernels) {
        kernelArgs.push_back(k.name);
        kernelArgs.push_back(std::to_string(roundsOf(k)));
    }
    std::printf("load average at the start: %s\n", loadAverage().c_str());

    // Rounds alternate between the sides, so that the load of the shared machine
    // falls on each alike; each round runs qemu-ppc and the -m32 program once for
    // every kernel (timed inside), then each kernel natively and from every module
    // copy, the copies in an order that turns with the round.
    std::map<std::string, Runs> runs;
    for (const Kernel& k : kernels)
        for (int mode = 0; mode < kModeCount; mode++) runs[k.name].perCopy[mode].resize(copies);
    for (int r = 0; r < repeat; r++) {
        std::vector<std::string> qargs = {TK_QEMU_PPC, (dir / "kernels.qemu").string()};
        qargs.insert(qargs.end(), kernelArgs.begin(), kernelArgs.end());
        tktest::ProgramResult q = tktest::runProgram(qargs);
        if (q.exitCode != 0 || !readTimes(q.output, runs, true)) return fail("qemu-ppc: " + q.output);
        if (!native32.empty()) {
            std::vector<std::string> nargs = {native32};
            nargs.insert(nargs.end(), kernelArgs.begin(), kernelArgs.end());
            tktest::ProgramResult n = tktest::runProgram(nargs);
            if (r == 0 && n.exitCode != 0) {
                // A machine may run no 32-bit programs (a kernel without IA-32 emulation).
                noNative32 = "the -m32 program does not run on this machine: " + n.output.substr(0, n.output.find('\n'));
                native32.clear();
            } else if (n.exitCode != 0 || !readTimes(n.output, runs, false)) {
                return fail(native32 + ": " + n.output);
            }
        }
        for (const Kernel& k : kernels) {
            const u32 rounds = roundsOf(k);
            Runs& run = runs[k.name];
            double t0 = cpuMs();
            run.nativeSum = k.native(rounds);
            run.native.push_back(cpuMs() - t0);
            for (size_t i = 0; i < loaded.size(); i++) {
                const Loaded& l = loaded[(i + r) % loaded.size()];
                recomp::GuestFn fn = guestFn(l.module, k.name);
                if (!fn) return fail(std::string("no translated ") + k.name);
                recomp::Ctx c;
                c.r[1] = 0x81700000;
                c.r[3] = rounds;
                t0 = cpuMs();
                fn(c);
                const double ms = cpuMs() - t0;
                run.recompiled[l.mode].push_back(ms);
                run.perCopy[l.mode][l.copy].push_back(ms);
                run.recompiledSums.push_back(c.r[3]);
            }
        }
    }
    std::printf("load average at the end: %s\n", loadAverage().c_str());

    std::printf("median CPU time of %d runs each; the modes' from %d copies of their module file each"
                " (in brackets: the lowest and highest copy's median)\n",
                repeat, copies);
    std::printf("%-9s %8s %8s %19s %19s %9s  %7s %7s %7s %7s %7s  %s\n", "kernel", "native", "-m32", "player", "exact",
                "qemu", "pl/nat", "ex/nat", "ex/pl", "qemu/pl", "pl/m32", "checksums (recompiled = qemu, -m32 = native)");
    auto ms = [](double v) {
        char b[16];
        std::snprintf(b, sizeof b, "%.1f", v);
        return std::string(b);
    };
    for (const Kernel& k : kernels) {
        const Runs& run = runs[k.name];
        const double nat = median(run.native), n32 = median(run.native32), q = median(run.qemu);
        double rec[kModeCount];
        std::string cols[kModeCount];
        for (int mode = 0; mode < kModeCount; mode++) {
            rec[mode] = median(run.recompiled[mode]);
            double lo = 1e300, hi = 0;
            for (const std::vector<double>& c : run.perCopy[mode]) lo = std::min(lo, median(c)), hi = std::max(hi, median(c));
            cols[mode] = ms(rec[mode]) + " [" + ms(lo) + "-" + ms(hi) + "]";
        }
        // The recompiled runs must give qemu-ppc's checksum, the -m32 program the native one (the
        // host and the PowerPC compiler fuse multiply-adds differently).
        char natSum[16];
        std::snprintf(natSum, sizeof natSum, "%08X", run.nativeSum);
        // Both mismatches are said, so that the -m32 program's never hides a recompiled one.
        std::string sums;
        for (u32 s : run.recompiledSums) {
            char rec[16];
            std::snprintf(rec, sizeof rec, "%08X", s);
            if (run.qemuSum != rec) sums = "recompiled " + std::string(rec) + " != qemu " + run.qemuSum;
        }
        if (!native32.empty() && run.native32Sum != natSum)
            sums += (sums.empty() ? "" : "; ") + ("-m32 " + run.native32Sum + " != native " + natSum);
        if (sums.empty()) sums = "agree";
        char m32[16] = "-", perM32[16] = "-";
        if (!run.native32.empty()) {
            std::snprintf(m32, sizeof m32, "%.1f", n32);
            std::snprintf(perM32, sizeof perM32, "%.2f", rec[0] / n32);
        }
        std::printf("%-9s %8.1f %8s %19s %19s %9.1f  %7.2f %7.2f %7.2f %7.2f %7s  %s\n", k.name, nat, m32, cols[0].c_str(),
                    cols[1].c_str(), q, rec[0] / nat, rec[1] / nat, rec[1] / rec[0], q / rec[0], perM32, sums.c_str());
    }
    if (native32.empty()) std::printf("no -m32 figures: %s\n", noNative32.c_str());
    return 0;
}
