// Recompiler benchmark: recompile time and generated-source size for a large
// synthetic main.dol, and the parallel module build's wall and CPU time (its
// compilers' and linker's) at two job counts.
// Usage: recompiler_bench [FOLDER with synth.dol and synth.map | DOL with its .map beside it]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <sys/resource.h>

#include "recompiler/recompiler.h"
#include "support/module_builder.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The CPU time of the child processes waited for so far.
double childSeconds() {
    rusage u{};
    // RUSAGE_CHILDREN counts only children that have ended and been waited for, together with the
    // descendants they waited for, so a compiler still running adds nothing yet. User and system
    // time are summed.
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path given = argc > 1 ? fs::path(argv[1]) : fs::path(TK_BENCH_DOL_DIR);
    // Only the exact extension ".dol" makes the argument the file itself; anything else is taken
    // as a folder, so "out" becomes "out/synth.dol".
    const fs::path dolPath = given.extension() == ".dol" ? given : given / "synth.dol";
    tkrc::Input in;
    {
        std::ifstream f(dolPath, std::ios::binary);
        in.dol.assign(std::istreambuf_iterator<char>(f), {});
    }
    in.symbols = tktest::readFile(fs::path(dolPath).replace_extension(".map"));
    in.version = "GTKE52";
    uint64_t code = 0;
    // Adds the seven text section sizes of the DOL header, big-endian words at 0x90 to 0xAB. The
    // bytes 00 01 20 00, for example, count as 0x12000, or 73728.
    for (int i = 0; i < 7; i++) {
        const uint8_t* p = in.dol.data() + 0x90 + 4 * i;
        code += uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    std::printf("main.dol: %.2f MiB (%.2f MiB of code), symbol map %.2f MiB\n", in.dol.size() / 1048576.0,
                code / 1048576.0, in.symbols.size() / 1048576.0);

    tkrc::Output out;
    double best = 1e9;
    for (int run = 0; run < 3; run++) {
        tkrc::Output o;
        std::string error;
        auto t0 = std::chrono::steady_clock::now();
        if (!tkrc::recompile(in, o, error)) {
            std::fprintf(stderr, "recompile failed: %s\n", error.c_str());
            return 1;
        }
        // The clock is read before the output is moved. The lowest of the three times is kept
        // because other load on the machine can only lengthen a run.
        best = std::min(best, seconds(t0));
        out = std::move(o);
    }
    size_t bytes = 0, largest = 0;
    for (const auto& [name, text] : out.files) {
        bytes += text.size();
        if (name.starts_with("funcs_")) largest = std::max(largest, text.size());
    }
    std::printf("recompile: %.3f s (best of 3), %u functions\n", best, out.functions);
    std::printf("generated sources: %.2f MiB in %zu files, largest chunk %.2f MiB\n", bytes / 1048576.0,
                out.files.size(), largest / 1048576.0);
    std::printf("%s\n", out.summary.c_str());

    // The shared machine caps a helper at a few jobs; TK_BENCH_MAX_JOBS lowers "all cores".
    unsigned all = std::max(1u, std::thread::hardware_concurrency());
    // A cap above the core count changes nothing: with 8 cores, 16 leaves 8 jobs and 4 lowers them
    // to 4.
    if (const char* cap = std::getenv("TK_BENCH_MAX_JOBS")) all = std::min(all, unsigned(std::atoi(cap)));
    for (unsigned jobs : {2u, all}) {
        tktest::TempDir tmp("tk-rc-bench");
        std::vector<fs::path> sources;
        for (const auto& [name, text] : out.files) {
            tktest::writeFile(tmp / "src" / name, text);
            // Files without the .cpp ending are still written beside the sources, but aren't
            // passed to the build as sources.
            if (name.ends_with(".cpp")) sources.push_back(tmp / "src" / name);
        }
        tktest::ModuleBuildOptions options;
        options.jobs = jobs;
        auto t0 = std::chrono::steady_clock::now();
        // The children's counter runs over the whole process, so the second pass still finds the
        // first one's compilers in it. The difference leaves this build alone: 40.0 before and
        // 95.5 after give 55.5 s.
        const double cpu0 = childSeconds();
        tktest::ModuleBuild build = tktest::buildGameModuleFromFiles(tmp.path(), sources, options);
        double t = seconds(t0);
        if (!build.ok) {
            std::fprintf(stderr, "module build failed:\n%s\n", build.output.c_str());
            return 1;
        }
        std::printf("module build with %u jobs: %.1f s, %.1f s CPU, module %.2f MiB\n", jobs, t, childSeconds() - cpu0,
                    fs::file_size(build.path) / 1048576.0);
    }
    return 0;
}
