// Differential instruction fuzzer: generated sequences of integer, load/store,
// condition-register, XER, branch and floating-point instructions, each wrapped in
// a prologue that loads the register file from a state block and an epilogue that
// stores it back, run under qemu-ppc and recompiled; the final blocks must agree.
//
// Where the recompiled code deliberately differs from the processor, only what the
// recompiler defines is compared: overflow-enable forms, the FPSCR's status bits (and
// the record forms of floating-point instructions that copy them to CR1) and the
// undefined quotients of divw/divwu are left out, and the FPSCR's compare result is
// compared only where every path's last instruction that writes it is a compare (the
// epilogue reads the FPSCR after its call, so the result must reach the context at
// the call's write-back); single-precision instructions
// take single operands (the rounding of double operands is the recompiler's own),
// and fres (qemu gives 0.5 for a zero operand) is checked against hand-computed
// tables instead; conversions compare their integer word only (the upper word is
// undefined). NaNs are compared bit for bit.
//
// Sequences hold small CTR loops, loops over the integer zone through
// registers they keep, byte-reversed accesses among theirs, and loops counted to a
// constant inside loops that enter them past the counter's set-up now and then
// (TK_FUZZ_LOOPS=0: none), and stack frames: pushed and popped, pointed into the
// integer zone through its uncached mirror, read back from the back chain. They
// start with NI set in half of them and a rounding mode other than nearest in a
// quarter (which take no instruction whose result the rounding mode changes: the
// recompiled code rounds to nearest), so that a control bit lost at a call, a poll
// or the return shows. Each runs twice on
// the runtime: with no interrupt pending, and with one pending at every poll of a
// loop's back edge, so that the poll hands the context the registers each time
// round, on the stack's uncached mirror, where every function whose stack accesses
// are direct runs its checked copy; both must match qemu-ppc, and the two final
// contexts must agree whole, the second paired-single slots too
// (where the registers start with halves that differ, and a double that is no
// single). The second run must fire at least the polls of the rounds the loops
// entered past their counter's set-up run, which must keep their polls.
//
// The fixed corpus runs by default. A longer run:
//   TK_FUZZ_SEED=7 TK_FUZZ_SEQUENCES=20000 ppc_fuzz_test (the parts share the sequences)
// One sequence of such a run again, alone (part 0 runs it, the others skip):
//   TK_FUZZ_SEED=7 TK_FUZZ_SEQUENCES=20000 TK_FUZZ_ONLY=688 ppc_fuzz_test
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz_gen.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/module_loader.h"
#include "recompiler/recompiler.h"
#include "support/loaded_module.h"
#include "support/module_builder.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The stack, and the same memory through the uncached mirror, where functions
// whose stack accesses are direct behind a test at entry run their checked copies.
constexpr uint32_t kStackTop = 0x81700000;
constexpr uint32_t kMirroredStackTop = 0xC1700000;

uint64_t envNumber(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

std::vector<uint8_t> readBytes(const fs::path& p) {
    std::string s = tktest::readFile(p);
    return {s.begin(), s.end()};
}

uint32_t be32(const std::vector<uint8_t>& b, size_t off) {
    return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 | b[off + 3];
}

// The module's poll: its flag, and the count of polls that fired.
bool gPending = false;
uint64_t gPolls = 0;
void countPoll(recomp::Ctx&) { gPolls++; }

// A sequence runs microseconds: one still running after a second of CPU time
// loops without end (a loop's exit test gone wrong), and is stopped; one that
// faults (an access past the guest window) is stopped too. What stopped it, or
// null when it ended.
sigjmp_buf gRunaway;
void stopRunaway(int sig) { siglongjmp(gRunaway, sig); }
const char* runGuarded(recomp::GuestFn fn, recomp::Ctx& c) {
    struct sigaction stop {}, old[3] {};
    stop.sa_handler = &stopRunaway;
    const int sigs[3] = {SIGVTALRM, SIGSEGV, SIGBUS};
    for (int i = 0; i < 3; i++) sigaction(sigs[i], &stop, &old[i]);
    itimerval limit{}, off{};
    limit.it_value.tv_sec = 1;
    const int stopped = sigsetjmp(gRunaway, 1);
    if (stopped == 0) {
        setitimer(ITIMER_VIRTUAL, &limit, nullptr);
        fn(c);
    }
    setitimer(ITIMER_VIRTUAL, &off, nullptr);
    for (int i = 0; i < 3; i++) sigaction(sigs[i], &old[i], nullptr);
    return stopped == 0 ? nullptr : stopped == SIGVTALRM ? "never ends" : "faulted";
}

void loadDol(const std::vector<uint8_t>& dol) {
    if (!recomp::g_mem) recomp::g_mem = recomp::allocGuestMemory();
    ASSERT_NE(recomp::g_mem, nullptr);
    std::memset(recomp::g_mem, 0, recomp::kMem1Size);
    for (int i = 0; i < 18; i++) {
        uint32_t off = be32(dol, 4 * i), addr = be32(dol, 0x48 + 4 * i), size = be32(dol, 0x90 + 4 * i);
        if (size) std::memcpy(recomp::hostp(addr), dol.data() + off, size);
    }
}

std::string run(const std::vector<std::string>& argv) {
    tktest::ProgramResult r = tktest::runProgram(argv);
    if (r.exitCode != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        throw std::runtime_error(cmd + "failed:\n" + r.output.substr(0, 4000));
    }
    return r.output;
}

std::vector<uint8_t> fromHex(const std::string& h) {
    std::vector<uint8_t> out(h.size() / 2);
    for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(std::stoul(h.substr(2 * i, 2), nullptr, 16));
    return out;
}

struct FuzzRun {
    tkfuzz::Corpus corpus;
    std::string summary;
    std::unordered_map<std::string, std::vector<uint8_t>> qemu;  // final blocks by name
    std::vector<uint8_t> dol;
    unsigned first = 0;  // the number of the part's first sequence
};

// Assembles the corpus, runs it under qemu-ppc, recompiles it and loads the module.
void prepare(FuzzRun& fr, const tktest::TempDir& tmp) {
    const fs::path dir = tmp.path();
    tktest::writeFile(dir / "fuzz.S", fr.corpus.assembly);
    // The runner finds a sequence's state by the number in its name: a part's
    // states stand at their places in the whole corpus.
    std::string states(size_t(fr.first) * tkfuzz::kBlockSize, '\0');
    states.append(reinterpret_cast<const char*>(fr.corpus.states.data()), fr.corpus.states.size());
    tktest::writeFile(dir / "states.bin", states);
    run({TK_PPC_GCC, "-mcpu=750", "-c", (dir / "fuzz.S").string(), "-o", (dir / "fuzz.o").string()});

    // The qemu program: the runner with a table of the sequences.
    run({TK_FIXTURE_TOOL, "functable", (dir / "table.c").string(), (dir / "fuzz.o").string()});
    run({TK_PPC_GCC, "-static", "-O1", "-I" TK_PPC_RUNTIME_DIR, TK_FUZZ_RUNNER, (dir / "table.c").string(),
         (dir / "fuzz.o").string(), "-o", (dir / "fuzz.qemu").string()});
    std::istringstream lines(run({TK_QEMU_PPC, (dir / "fuzz.qemu").string(), (dir / "states.bin").string()}));
    for (std::string line; std::getline(lines, line);) {
        const size_t sp = line.find(' ');
        if (line.rfind("fz_", 0) != 0 || sp == std::string::npos) continue;
        fr.qemu[line.substr(0, sp)] = fromHex(line.substr(sp + 1));
    }

    // The console build: a DOL with its symbol map, recompiled into a module.
    run({TK_PPC_LD, "--no-warn-rwx-segments", "-e", "0x80003100", "-T", TK_PPC_RUNTIME_DIR "/console.ld",
         (dir / "fuzz.o").string(), "-o", (dir / "fuzz.elf").string()});
    run({TK_FIXTURE_TOOL, "dol", (dir / "fuzz.elf").string(), (dir / "fuzz.dol").string(),
         (dir / "fuzz.map").string()});
    tkrc::Input in;
    in.dol = fr.dol = readBytes(dir / "fuzz.dol");
    in.version = "GTKE52";
    in.symbols = tktest::readFile(dir / "fuzz.map");
    // NaNs are compared bit for bit: the processor's NaN rule, which the player's module leaves out.
    in.exactNans = true;
    tkrc::Output out;
    std::string error;
    if (!tkrc::recompile(in, out, error)) throw std::runtime_error("recompile: " + error);
    fr.summary = out.summary;
    // The generated files are compiled as one translation unit: the parts run side by
    // side, and thirty-odd compiles per part spent most of their time reading headers.
    std::string unity;
    for (auto& [file, text] : out.files) {
        tktest::writeFile(dir / "gen" / file, text);
        if (file.ends_with(".cpp")) unity += "#include \"" + (dir / "gen" / file).string() + "\"\n";
    }
    tktest::writeFile(dir / "gen" / "fuzz_module.cpp", unity);
    tktest::ModuleBuildOptions options;
    options.jobs = 1;
    tktest::ModuleBuild build = tktest::buildGameModuleFromFiles(dir, {dir / "gen" / "fuzz_module.cpp"}, options);
    if (!build.ok) throw std::runtime_error("module build: " + build.output.substr(0, 4000));
    loadDol(fr.dol);
    // The runtime's table with the poll's flag and slow path replaced.
    static recomp::RuntimeApi api;
    recomp::fillRuntimeApi(api);
    api.irqPending = &gPending;
    api.serviceIrq = &countPoll;
    if (const std::string failed = tktest::loadModuleWithApi(build.path, api); !failed.empty()) throw std::runtime_error(failed);
}

// What differs between the final contexts of the two runs, one register per line;
// r1 as moved from where each run put it. The second run takes the checked
// copies of functions, compiled apart: their NaNs must be the same too.
std::string contextDifferences(const recomp::Ctx& quiet, const recomp::Ctx& polled) {
    std::string out;
    auto note = [&](const std::string& what, uint64_t a, uint64_t b) {
        char buf[96];
        if (a != b) out += (std::snprintf(buf, sizeof buf, "  %s: %016llX with polls firing, %016llX without\n", what.c_str(),
                                          (unsigned long long)b, (unsigned long long)a),
                            buf);
    };
    for (int i = 0; i < 32; i++) {
        if (i == 1) note("r1 moved", quiet.r[1] - kStackTop, polled.r[1] - kMirroredStackTop);
        else note("r" + std::to_string(i), quiet.r[i], polled.r[i]);
        note("f" + std::to_string(i), std::bit_cast<uint64_t>(quiet.f[i]), std::bit_cast<uint64_t>(polled.f[i]));
        note("ps1 " + std::to_string(i), std::bit_cast<uint64_t>(quiet.ps1[i]), std::bit_cast<uint64_t>(polled.ps1[i]));
    }
    for (int i = 0; i < 8; i++) note("cr" + std::to_string(i), quiet.cr[i], polled.cr[i]);
    note("lr", quiet.lr, polled.lr);
    note("ctr", quiet.ctr, polled.ctr);
    note("xer", uint64_t(quiet.so) << 2 | quiet.ov << 1 | quiet.ca, uint64_t(polled.so) << 2 | polled.ov << 1 | polled.ca);
    note("fpscr", quiet.fpscr, polled.fpscr);
    return out;
}

uint32_t symbolAddress(const std::string& name) {
    const recomp::GameModule* m = recomp::gameModule();
    for (uint32_t i = 0; i < m->symCount; i++)
        if (name == m->syms[i].name) return m->syms[i].addr;
    return 0;
}

// The corpus runs in parts, each its own test, so that none takes long alone:
// nearly all the time goes into compiling the recompiled sources.
constexpr unsigned kParts = 16;

class InstructionFuzzer : public ::testing::TestWithParam<unsigned> {};

TEST_P(InstructionFuzzer, RecompiledMatchesQemu) {
    const uint64_t seed = envNumber("TK_FUZZ_SEED", 0x5EED0001);
    const unsigned sequences = unsigned(envNumber("TK_FUZZ_SEQUENCES", 1000));
    // With loops (whose copies the recompiler multiplies) 44 units take about the
    // time 64 units without loops did.
    const unsigned units = unsigned(envNumber("TK_FUZZ_UNITS", 44));
    const bool loops = envNumber("TK_FUZZ_LOOPS", 1) != 0;
    const unsigned part = GetParam();
    unsigned first = unsigned(uint64_t(sequences) * part / kParts),
             last = unsigned(uint64_t(sequences) * (part + 1) / kParts);
    if (const char* only = std::getenv("TK_FUZZ_ONLY"); only && *only) {
        first = part == 0 ? unsigned(std::strtoul(only, nullptr, 0)) : 0;
        last = part == 0 ? first + 1 : 0;
    }
    if (first == last) GTEST_SKIP() << "no sequences in this part";
    FuzzRun fr;
    fr.corpus = tkfuzz::generate(seed, sequences, units, first, last, loops);
    fr.first = first;
    tktest::TempDir tmp("tk-ppc-fuzz");
    try {
        prepare(fr, tmp);
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    // Every generated instruction has a translation: none may be left to a fatal stop.
    EXPECT_EQ(fr.summary.find("unsupported"), std::string::npos) << fr.summary;
    ASSERT_EQ(fr.qemu.size(), fr.corpus.names.size());

    unsigned failures = 0;
    gPolls = 0;
    for (size_t s = 0; s < fr.corpus.names.size(); s++) {
        const std::string& name = fr.corpus.names[s];
        const uint8_t* initial = fr.corpus.states.data() + s * tkfuzz::kBlockSize;
        recomp::GuestFn fn = recomp::findGuestFunction(symbolAddress(name));
        ASSERT_NE(fn, nullptr) << name;
        recomp::Ctx final[2];
        const unsigned failed = failures;
        for (const bool polls : {false, true}) {
            std::memcpy(recomp::hostp(tkfuzz::kBlockAddr), initial, tkfuzz::kBlockSize);
            recomp::Ctx c;
            c.r[1] = polls ? kMirroredStackTop : kStackTop;
            c.r[3] = tkfuzz::kBlockAddr;
            // Second slots unlike the first ones the sequence loads: halves that
            // differ, some of them doubles that are no singles.
            for (int i = 0; i < 32; i++) c.ps1[i] = i % 2 ? 1.0 / 3.0 + i : -2.5 * i;
            c.msr = polls ? 0x8000 : 0;
            gPending = polls;
            const uint64_t pollsBefore = gPolls;
            const char* stopped = runGuarded(fn, c);
            gPending = false;
            final[polls] = c;
            if (stopped) {
                if (failures++ < 10) ADD_FAILURE() << name << " (seed " << seed << (polls ? ", polls firing" : "") << ") " << stopped;
                break;
            }
            if (const uint64_t fired = gPolls - pollsBefore; polls && fired < fr.corpus.minPolls[s] && failures++ < 10)
                ADD_FAILURE() << name << " (seed " << seed << ") fired " << fired << " polls, where its loops entered past "
                              << "their counter's set-up take " << fr.corpus.minPolls[s] << " at least";
            std::vector<std::string> diffs = tkfuzz::compareBlocks(
                fr.qemu[name].data(), static_cast<const uint8_t*>(recomp::hostp(tkfuzz::kBlockAddr)), fr.corpus.fpscrBits[s]);
            if (!diffs.empty() && failures++ < 10) {
                std::string all;
                for (const auto& d : diffs) all += "  " + d + "\n";
                ADD_FAILURE() << name << " (seed " << seed << (polls ? ", polls firing" : "") << ") differs:\n" << all;
            }
        }
        const std::string contexts = failures != failed ? std::string() : contextDifferences(final[0], final[1]);
        if (!contexts.empty() && failures++ < 10)
            ADD_FAILURE() << name << " (seed " << seed << ") ends otherwise with polls firing:\n" << contexts;
    }
    EXPECT_EQ(failures, 0u);
    // Loops must give the polls something to do, and compares the FPSCR's compare result.
    if (loops) EXPECT_GT(gPolls, 0u);
    const auto compared = std::count_if(fr.corpus.fpscrBits.begin(), fr.corpus.fpscrBits.end(),
                                        [](uint32_t bits) { return (bits & tkfuzz::kFpscrCompare) != 0; });
    if (fr.corpus.names.size() >= 10) EXPECT_GT(compared, 0);
    std::printf("fuzz: seed %llu, sequences %u to %u of %u, %llu instructions, %llu polls fired, %u differing, "
                "%lld with the FPSCR's compare result compared\n",
                (unsigned long long)seed, first, last - 1, sequences, (unsigned long long)fr.corpus.instructions,
                (unsigned long long)gPolls, failures, (long long)compared);
}

INSTANTIATE_TEST_SUITE_P(Parts, InstructionFuzzer, ::testing::Range(0u, kParts));

// A part of a corpus is that part of the whole corpus.
TEST(InstructionFuzzerCorpus, PartsAreSlicesOfTheWhole) {
    const tkfuzz::Corpus whole = tkfuzz::generate(3, 6, 4), part = tkfuzz::generate(3, 6, 4, 2, 5);
    ASSERT_EQ(part.names, (std::vector<std::string>{"fz_00002", "fz_00003", "fz_00004"}));
    EXPECT_TRUE(std::equal(part.states.begin(), part.states.end(), whole.states.begin() + 2 * tkfuzz::kBlockSize));
    EXPECT_EQ(part.states.size(), 3 * tkfuzz::kBlockSize);
    const size_t from = whole.assembly.find("fz_00002:"), to = whole.assembly.find("    .globl fz_00005");
    EXPECT_NE(part.assembly.find(whole.assembly.substr(from, to - from)), std::string::npos);
    EXPECT_EQ(part.assembly.find("fz_00001:"), std::string::npos);
}

// The checker itself must notice a wrong result.
TEST(InstructionFuzzerCorpus, ComparisonCatchesAWrongValue) {
    tkfuzz::Corpus c = tkfuzz::generate(1, 1, 1);
    std::vector<uint8_t> a(c.states.begin(), c.states.end()), b = a;
    const uint32_t all = tkfuzz::kFpscrControl | tkfuzz::kFpscrCompare;
    EXPECT_TRUE(tkfuzz::compareBlocks(a.data(), b.data(), all).empty());
    b[tkfuzz::kGprOff + 4 * 5 + 3] ^= 1;
    b[tkfuzz::kIntZone + 7] ^= 0x80;
    EXPECT_EQ(tkfuzz::compareBlocks(a.data(), b.data(), all).size(), 2u);
    // The FPSCR's compare result counts only where it is compared.
    b[tkfuzz::kFpscrOff + 6] ^= 0x40;
    EXPECT_EQ(tkfuzz::compareBlocks(a.data(), b.data(), all).size(), 3u);
    EXPECT_EQ(tkfuzz::compareBlocks(a.data(), b.data(), tkfuzz::kFpscrControl).size(), 2u);
}

}  // namespace
