// The CPU kernels benchmark's 32-bit x86 program gives the native build's checksums: its float
// arithmetic is SSE2's, as x86-64's is, where x87's 80-bit registers would round the float kernels
// (matrix multiply, n-body, rasteriser) otherwise. It runs under qemu-i386, as this machine's
// kernel may refuse 32-bit programs.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "kernels.h"
#include "support/run_program.h"

namespace {

TEST(CpuKernels32, ChecksumsAreTheNativeOnes) {
    const struct {
        const char* name;
        u32 (*native)(u32);
        u32 rounds;
    } kernels[] = {
        {"k_crc", k_crc, 3},       {"k_sort", k_sort, 1},     {"k_hash", k_hash, 3},     {"k_lz", k_lz, 3},
        {"k_matmul", k_matmul, 2}, {"k_nbody", k_nbody, 4},   {"k_raster", k_raster, 8}, {"k_lehash", k_lehash, 3},
        {"k_sha64", k_sha64, 3},   {"k_lanes", k_lanes, 3},   {"k_xxh3", k_xxh3, 2},
    };
    std::vector<std::string> argv = {TK_QEMU_I386, TK_KERNELS_NATIVE32};
    for (const auto& k : kernels) argv.insert(argv.end(), {k.name, std::to_string(k.rounds)});
    const tktest::ProgramResult run = tktest::runProgram(argv);
    ASSERT_EQ(run.exitCode, 0) << run.output;

    // "<name> <checksum> <nanoseconds>", one line per kernel in the order asked.
    std::istringstream lines(run.output);
    for (const auto& k : kernels) {
        std::string name, sum;
        long long ns = 0;
        ASSERT_TRUE(lines >> name >> sum >> ns) << "no line for " << k.name << " in:\n" << run.output;
        EXPECT_EQ(name, k.name);
        char native[16];
        std::snprintf(native, sizeof native, "%08X", k.native(k.rounds));
        EXPECT_EQ(sum, native) << k.name << " with " << k.rounds << " rounds";
    }
}

}  // namespace
