// Differential run of the PowerPC fixtures: each function is called with the same
// registers recompiled on the runtime and under qemu-ppc, on the same DOL at the same
// addresses with the stack at the same place, and every register the call changed
// (ppc_regs.h) must agree, the condition register, XER's bits, CTR, LR and the FPSCR's compare
// result and control bits among them.
// On the runtime every vector runs twice, with the store watch off and on: with the
// watch on, each copy of a function or loop whose stores are direct gives way to the
// one whose stores are checked, so the two runs compare them, and the watch must see
// every store. The module takes the processor's NaN rule, so that NaNs compare bit for
// bit; the player's, without it, must agree on every fixture but those that look at a
// NaN's bits.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ppc_regs.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/module_loader.h"
#include "support/child_run.h"
#include "support/guest_dol.h"
#include "support/loaded_module.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Where the recompiled functions' stack starts.
struct Placement {
    const char* what;
    uint32_t top;
};
constexpr Placement kPlacements[] = {
    {"cached", 0x81700000},
    // The same memory through the uncached mirror: a function whose stack accesses are
    // direct behind a test at entry runs its checked copy there.
    {"uncached mirror", 0xC1700000},
    // The stack's top four bytes past the window's end, where checked accesses wrap to
    // the window's start.
    {"window end", 0x84000004},
};

// What asm_stack.S's stack_mirror holds on the runtime: the distance from the stack to
// its other mirror, which reaches the same bytes.
uint32_t mirrorDistance(uint32_t top) { return (top >> 30) == 2 ? 0x40000000u : 0xC0000000u; }

using tktest::readBytes;

// The module's poll (its flag, and the polls that fired) and hardware-register
// reads (counted; each word a function of its address), for the tests that call
// recompiled functions in this process.
bool gPending = false;
uint64_t gPolls = 0, gHardwareReads = 0;
void countPoll(recomp::Ctx&) { gPolls++; }
uint32_t hardwareWord(uint32_t a) { return (a * 2654435761u) ^ 0x5A5A5A5Au; }
uint32_t readHardware(uint32_t a, int) {
    gHardwareReads++;
    return hardwareWord(a);
}

// Copies the DOL's sections into a cleared window, as the loader of the program does. The window's
// pages are given back rather than written over where they can be: they read as zeros again, and a
// child that shares them with its parent copies none of its 64 MiB (a copy that a busy machine
// made take most of a test's time).
bool loadDol(const std::vector<uint8_t>& dol) {
    recomp::g_mem = recomp::allocGuestMemory();
    if (!recomp::g_mem) return false;
    const size_t size = size_t(recomp::kHostMemSize) + recomp::kHostMemTail;
    if (reinterpret_cast<uintptr_t>(recomp::g_mem) % size_t(sysconf(_SC_PAGESIZE)) != 0 ||
        madvise(recomp::g_mem, size, MADV_DONTNEED) != 0)
        std::memset(recomp::g_mem, 0, size);
    tktest::copyDolSections(dol);
    return true;
}

// The address of a data symbol of the map, or 0.
uint32_t dataAddress(const std::string& map, const std::string& name) {
    std::istringstream in(map);
    for (std::string line; std::getline(in, line);) {
        unsigned addr = 0;
        if (line.rfind(name + " = .", 0) == 0 && std::sscanf(line.c_str() + line.find(':'), ":0x%x;", &addr) == 1) return addr;
    }
    return 0;
}

// The window offsets a fixture writes: from the start (where the end's accesses wrap) to
// the end of the program's image and data, the stack below its top, and the tail past
// the window's end. Small, as they are looked at before and after every vector.
using Regions = std::vector<std::pair<uint32_t, uint32_t>>;
Regions writtenRegions(const std::vector<uint8_t>& dol, uint32_t top) {
    auto be32 = [&](size_t at) { return uint32_t(dol[at]) << 24 | uint32_t(dol[at + 1]) << 16 | uint32_t(dol[at + 2]) << 8 | dol[at + 3]; };
    uint32_t imageEnd = recomp::hostOffset(be32(0xD8)) + be32(0xDC);
    for (size_t i = 0; i < 18; i++)
        if (const uint32_t size = be32(0x90 + 4 * i)) imageEnd = std::max(imageEnd, recomp::hostOffset(be32(0x48 + 4 * i)) + size);
    constexpr uint32_t kEnd = recomp::kHostMemSize + recomp::kHostMemTail, kStack = 0x8000;
    const uint32_t from = recomp::hostOffset(top - kStack);
    return {{0, imageEnd}, {from, std::min(from + kStack + 0x100, kEnd)}, {recomp::kHostMemSize, kEnd}};
}

// The regions' bytes into `out`, whose storage serves again from one vector to the next: a fresh
// one each time cost a mapping of its own and its page faults.
void image(const Regions& regions, std::string& out) {
    out.clear();
    for (const auto& [from, to] : regions) out.append(reinterpret_cast<const char*>(recomp::g_mem) + from, to - from);
}

std::vector<uint64_t> hashes(const Regions& regions) {
    std::vector<uint64_t> out;
    for (const auto& [from, to] : regions)
        out.push_back(std::hash<std::string_view>()({reinterpret_cast<const char*>(recomp::g_mem) + from, to - from}));
    return out;
}

// The stores the module reported to the watch, in order.
struct Store {
    uint32_t addr, value;
    int size;
};
std::vector<Store> gStores;
void recordStore(uint32_t addr, uint32_t value, int size) { gStores.push_back({addr, value, size}); }

// Whether the stores, written into the image of the regions as it was (`img`, which this changes)
// the way the runtime writes them, give the memory as it is; a line with the first byte they do
// not, or empty.
std::string unwatchedStore(const Regions& regions, std::string& img, const std::vector<Store>& stores) {
    for (const Store& st : stores) {
        if (recomp::is_mmio(st.addr)) continue;
        const uint32_t off = recomp::hostOffset(st.addr);
        for (int b = 0; b < st.size; b++) {
            const char byte = char(st.value >> (8 * (st.size - 1 - b)));
            size_t base = 0;
            for (const auto& [from, to] : regions) {
                if (off + b >= from && off + b < to) img[base + off + b - from] = byte;
                base += to - from;
            }
        }
    }
    size_t at = 0;
    for (const auto& [from, to] : regions) {
        for (uint32_t o = from; o < to; o++, at++) {
            if (uint8_t(img[at]) == recomp::g_mem[o]) continue;
            char buf[128];
            std::snprintf(buf, sizeof buf, "  a store the watch did not see: window offset %08X is %02X, not %02X\n", o,
                          recomp::g_mem[o], uint8_t(img[at]));
            return buf;
        }
    }
    return {};
}

// Starts the module again with the watch on and its reports recorded.
bool watchStores(const std::string& modulePath) {
    void* lib = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto init = lib ? reinterpret_cast<recomp::ModuleInitFn>(dlsym(lib, TK_MODULE_INIT_SYMBOL)) : nullptr;
    static recomp::RuntimeApi api;
    recomp::fillRuntimeApi(api);
    api.watchOn = true;
    api.watchStore = &recordStore;
    return init && init(&api);
}

uint32_t symbolAddress(const std::string& name) {
    const recomp::GameModule* m = recomp::gameModule();
    for (uint32_t i = 0; i < m->symCount; i++)
        if (name == m->syms[i].name) return m->syms[i].addr;
    return 0;
}

// The registers of a context as the runner keeps them, and back.
fx_regs regsOf(const recomp::Ctx& c) {
    fx_regs s{};
    for (int i = 0; i < 32; i++) s.gpr[i] = c.r[i], s.fpr[i] = std::bit_cast<uint64_t>(c.f[i]);
    for (int f = 0; f < 8; f++) s.cr |= uint32_t(c.cr[f] & 15u) << (28 - 4 * f);
    s.xer = (c.so & 1) << 31 | (c.ov & 1) << 30 | (c.ca & 1) << 29;
    s.ctr = c.ctr;
    s.lr = c.lr;
    s.fpscr = c.fpscr;
    return s;
}
void setRegs(recomp::Ctx& c, const fx_regs& s) {
    for (int i = 0; i < 32; i++) c.r[i] = s.gpr[i], c.f[i] = std::bit_cast<double>(s.fpr[i]);
    for (int f = 0; f < 8; f++) c.cr[f] = uint8_t(s.cr >> (28 - 4 * f) & 15);
    c.so = s.xer >> 31 & 1, c.ov = s.xer >> 30 & 1, c.ca = s.xer >> 29 & 1;
    c.ctr = s.ctr;
    c.lr = s.lr;
    c.fpscr = uint32_t(s.fpscr);
}

// Runs the vectors and writes one result line for each, in the runner's format. With
// `unwatched` (the hashes of the regions after each vector of the run without the watch)
// the watch is on: the stores it saw must make the memory what it is, and that must be
// what the run without it left; a line below the result says where either is not so.
// Otherwise the hashes go to `keep`.
using RegionHashes = std::vector<std::vector<uint64_t>>;
void runVectors(const std::string& vectors, const Regions& regions, uint32_t stackTop, uint32_t returnAddress,
                const RegionHashes* unwatched, RegionHashes* keep, const tktest::ChildWrite& write) {
    std::istringstream in(vectors);
    size_t n = 0;
    std::string before;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string name, kind;
        if (!(words >> name) || name[0] == '#') continue;
        words >> kind;
        // The registers as the runner under qemu-ppc sets them.
        fx_regs seeded;
        fx_seed(&seeded);
        fx_skip skip{};
        bool bad = false;
        int args = 0;
        for (int r = 3; r <= 10; r++) seeded.gpr[r] = 0;
        for (std::string t; words >> t;) {
            if (t[0] == '~') bad |= !fx_parse_skip(t.c_str(), &skip);
            else if (args < 8)
                seeded.gpr[3 + args++] = t[0] == '-' ? uint32_t(-std::stoul(t.substr(1), nullptr, 0))
                                                     : uint32_t(std::stoul(t, nullptr, 0) & 0xFFFFFFFF);
        }
        const uint32_t address = symbolAddress(name);
        recomp::GuestFn fn = recomp::findGuestFunction(address);
        if (!fn || kind.empty() || bad) {
            write(line + " -> bad vector\n");
            continue;
        }
        seeded.gpr[1] = stackTop;
        seeded.ctr = address;
        seeded.lr = returnAddress;
        recomp::Ctx c;
        setRegs(c, seeded);
        // The line first, so that a run that faults names its vector.
        write(line);
        if (unwatched) image(regions, before), gStores.clear();
        fn(c);
        char buf[32];
        if (kind[0] == 'd') std::snprintf(buf, sizeof buf, "%08X %08X", c.r[3], c.r[4]);
        else std::snprintf(buf, sizeof buf, "%08X", c.r[3]);
        write(" -> " + std::string(buf) + "\n");
        char changes[4096];
        const fx_regs after = regsOf(c);
        fx_changes(&seeded, &after, &skip, changes, sizeof changes);
        write(changes);
        if (keep) keep->push_back(hashes(regions));
        if (unwatched) {
            write(unwatchedStore(regions, before, gStores));
            const std::vector<uint64_t> now = hashes(regions);
            for (size_t r = 0; r < regions.size() && n < unwatched->size(); r++) {
                if (now[r] == (*unwatched)[n][r]) continue;
                char text[128];
                std::snprintf(text, sizeof text, "  window offsets %08X-%08X are not what the run without the watch left\n",
                              regions[r].first, regions[r].second - 1);
                write(text);
            }
        }
        n++;
    }
}

constexpr std::string_view kWatchOn = "-- with the store watch on\n";

// The vectors' results with the stack at `top`, without the watch and then, after
// kWatchOn, with it, each run on a freshly loaded window.
void runPlacement(const std::vector<uint8_t>& dol, uint32_t mirror, const std::string& modulePath,
                  const std::string& vectors, uint32_t top, uint32_t returnAddress, const tktest::ChildWrite& write) {
    const Regions regions = writtenRegions(dol, top);
    RegionHashes unwatched;
    for (const bool watch : {false, true}) {
        if (!loadDol(dol)) return write("no guest memory\n");
        recomp::wr32(mirror, mirrorDistance(top));
        if (watch) {
            if (!watchStores(modulePath)) return write("the module did not start again with the watch on\n");
            write(kWatchOn);
        }
        runVectors(vectors, regions, top, returnAddress, watch ? &unwatched : nullptr, watch ? nullptr : &unwatched, write);
    }
}

// Where the recompiled side's lines first differ from qemu-ppc's, with the lines around.
std::string firstDifference(const std::string& actual, const std::string& expected) {
    std::istringstream a(actual), e(expected);
    std::string la, le, before;
    for (int line = 1;; line++, before = la) {
        bool moreA = bool(std::getline(a, la)), moreE = bool(std::getline(e, le));
        if (!moreA && !moreE) return {};
        if (moreA && moreE && la == le) continue;
        std::string out = "first difference at line " + std::to_string(line) + ", after\n  " + before + "\nrecompiled:\n";
        for (int i = 0; i < 4 && moreA; i++, moreA = bool(std::getline(a, la))) out += "  " + la + "\n";
        out += "qemu-ppc:\n";
        for (int i = 0; i < 4 && moreE; i++, moreE = bool(std::getline(e, le))) out += "  " + le + "\n";
        return out;
    }
}

std::vector<std::string> fixtureNames() {
    std::vector<std::string> names;
    std::stringstream s(TK_PPC_FIXTURES);
    for (std::string n; std::getline(s, n, ',');) names.push_back(n);
    return names;
}

// The fixtures' module of one NaN mode (built with the fixtures, ppc_fixture_module.cpp) loaded, and
// the DOL, once for a suite.
struct Suite {
    std::string setupError, summary, modulePath;
    bool exactNans = true;
    uint32_t mirror = 0;  // stack_mirror's address
    std::vector<uint8_t>* dol = nullptr;

    void load(bool exact) {
        exactNans = exact;
        const fs::path dir = TK_PPC_FIXTURE_DIR, module = dir / (exact ? "exact" : "player");
        dol = new std::vector<uint8_t>(readBytes(dir / "fixtures.dol"));
        try {
            summary = tktest::readFile(module / "summary.txt");
            mirror = dataAddress(tktest::readFile(dir / "fixtures.map"), "stack_mirror");
        } catch (const std::exception& e) {
            setupError = std::string(e.what()) + " (the ppc_fixtures target builds it)";
            return;
        }
        if (!mirror) {
            setupError = "no stack_mirror in the fixtures' map";
            return;
        }
        modulePath = (module / "module.so").string();
        if (!loadDol(*dol)) setupError = "no guest memory";
        else {
            static recomp::RuntimeApi api;
            recomp::fillRuntimeApi(api);
            api.irqPending = &gPending;
            api.serviceIrq = &countPoll;
            api.mmioRead = &readHardware;
            setupError = tktest::loadModuleWithApi(modulePath, api);
        }
    }
    void tearDown() {
        delete dol;
        dol = nullptr;
    }
};

// Without the NaN rule which NaN a register holds is the host's: every NaN a changed
// floating-point register holds reads as one.
std::string anyNan(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("  changed:", 0) == 0) {
            std::istringstream words(line);
            line.clear();
            for (std::string w; words >> w; line += " " + w) {
                const size_t eq = w.find('=');
                if (w[0] == 'f' && eq != std::string::npos && eq <= 3 && w.size() == eq + 17 &&
                    std::isnan(std::bit_cast<double>(uint64_t(std::stoull(w.substr(eq + 1), nullptr, 16)))))
                    w.replace(eq + 1, 16, "NaN");
            }
            line = " " + line;
        }
        out += line + "\n";
    }
    return out;
}

// Runs the named fixtures' vectors on the suite's module, once with each placement
// of the stack, in a process of its own, and compares the results with qemu-ppc's with
// the stack at the same place.
void expectQemuResults(const Suite& s, const std::vector<std::string>& names, std::span<const Placement> placements) {
    const fs::path dir = TK_PPC_FIXTURE_DIR;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const fs::path vecPath = fs::path(TK_PPC_SOURCE_DIR) / (name + ".vec");
        const std::string vectors = tktest::readFile(vecPath);
        for (const Placement& p : placements) {
            char top[16], distance[16];
            std::snprintf(top, sizeof top, "0x%08X", p.top);
            std::snprintf(distance, sizeof distance, "0x%08X", mirrorDistance(p.top));
            tktest::ProgramResult qemu = tktest::runProgram({TK_QEMU_PPC, (dir / "fixtures.qemu").string(), (dir / "fixtures.dol").string(),
                                                             (dir / "fixtures.map").string(), vecPath.string(), top, distance});
            // The first line is where the functions return to, which LR holds as they are called.
            unsigned returnAddress = 0;
            const size_t first = qemu.output.find('\n');
            ASSERT_TRUE(qemu.exitCode == 0 && first != std::string::npos &&
                        std::sscanf(qemu.output.c_str(), "return address %x", &returnAddress) == 1)
                << "stack " << p.what << ": " << qemu.output;
            const std::string results = qemu.output.substr(first + 1), expected = results + std::string(kWatchOn) + results;
            // Both sides would agree on a vector neither can run.
            const size_t bad = results.find(" -> bad vector"), from = results.rfind('\n', bad) + 1;
            EXPECT_EQ(bad, std::string::npos) << "a vector that runs nowhere: " << results.substr(from, bad - from);
            const tktest::ChildRun run = tktest::runInChild(
                [&](const tktest::ChildWrite& write) {
                    runPlacement(*s.dol, s.mirror, s.modulePath, vectors, p.top, returnAddress, write);
                },
                120);
            if (!run.stopped.empty()) {
                const size_t from = run.output.rfind('\n', run.output.size() - std::min<size_t>(run.output.size(), 400));
                ADD_FAILURE() << "stack " << p.what << ": " << run.stopped << "; the run ended with:\n"
                              << run.output.substr(from == std::string::npos ? 0 : from + 1);
                continue;
            }
            const std::string difference =
                s.exactNans ? firstDifference(run.output, expected) : firstDifference(anyNan(run.output), anyNan(expected));
            EXPECT_TRUE(difference.empty()) << "stack " << p.what << ": " << difference;
        }
    }
}

// The fixtures' module, loaded once per suite: with the processor's NaN rule (exact), as the tests of
// the recompiled code build it so that NaNs compare bit for bit, or without it, as the player's is.
template <bool Exact>
class ModuleSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_.load(Exact); }
    static void TearDownTestSuite() { s_.tearDown(); }
    void SetUp() override { ASSERT_EQ(s_.setupError, ""); }

    static inline Suite s_;
};
using Differential = ModuleSuite<true>;

// Every instruction of a fixture must be translated: an unsupported one would only show up as a
// fatal stop when reached.
TEST_F(Differential, EveryInstructionIsTranslated) {
    EXPECT_EQ(s_.summary.find("unsupported"), std::string::npos) << s_.summary;
    EXPECT_NE(s_.summary.find("(1 HLE)"), std::string::npos) << s_.summary;
}

// One fixture per test (a process each under ctest), so that none takes long on a busy machine.
template <bool Exact>
class FixtureSuite : public ModuleSuite<Exact>, public ::testing::WithParamInterface<std::string> {};
using ExactFixture = FixtureSuite<true>;
using PlayerFixture = FixtureSuite<false>;

// A fixture's vectors run on a fresh memory image, as each qemu run starts afresh, once with
// each placement of the stack, in a process of their own: a fault there fails the test with
// what it ran last.
TEST_P(ExactFixture, RecompiledMatchesQemu) { expectQemuResults(s_, {GetParam()}, kPlacements); }

INSTANTIATE_TEST_SUITE_P(Differential, ExactFixture, ::testing::ValuesIn(fixtureNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// Without the NaN rule a NaN's sign and which operand's NaN comes through are the
// host's, but everything else is as before: every fixture that does not look at a
// NaN's bits, and what code sees of NaNs (that they are NaNs, compares, fsel, the
// conversions, frsp's quieting), matches qemu-ppc.
std::vector<std::string> playerFixtureNames() {
    std::vector<std::string> names;
    for (const std::string& name : fixtureNames())
        if (name != "fp_nans" && name != "asm_fp_nans") names.push_back(name);
    return names;
}

TEST(PlayerModeFixtures, TakeInWhatCodeSeesOfNans) {
    const std::vector<std::string> names = playerFixtureNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "asm_fp_facts"), names.end());
}

TEST_P(PlayerFixture, RecompiledMatchesQemuButForNanBits) { expectQemuResults(s_, {GetParam()}, std::span(kPlacements, 1)); }

INSTANTIATE_TEST_SUITE_P(PlayerMode, PlayerFixture, ::testing::ValuesIn(playerFixtureNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// A recompiled fixture function called with the given arguments, the stack cached;
// r3 after it. With polls set, an interrupt is pending all along and enabled.
uint32_t callGuest(const std::string& name, std::vector<uint32_t> args, bool polls = false) {
    recomp::Ctx c;
    c.r[1] = kPlacements[0].top;
    for (size_t i = 0; i < args.size(); i++) c.r[3 + i] = args[i];
    c.msr = polls ? 0x8000 : 0;
    recomp::GuestFn fn = recomp::findGuestFunction(symbolAddress(name));
    EXPECT_NE(fn, nullptr) << name;
    if (!fn) return 0;
    gPending = polls;
    fn(c);
    gPending = false;
    return c.r[3];
}

// A word at a guest address as the translated code reads it (masked into the
// window as every access is, the locked cache's 16 KiB repeated), a hardware
// register's as this suite serves it.
uint32_t guestWord(uint32_t a, uint64_t& hardware) {
    if (recomp::is_mmio(a)) return hardware++, hardwareWord(a);
    return recomp::rd32(a);
}

// A recompiled call's r3 and the polls and hardware-register reads it made.
struct CallResult {
    uint32_t r3 = 0;
    uint64_t polls = 0, hardware = 0;
};

// The calls made in a child, an interrupt pending all along: a call that faults fails the test
// (stopped says what ended the child) instead of ending the suite. Their results as far as it came.
std::vector<CallResult> callsInChild(const std::vector<std::pair<std::string, std::vector<uint32_t>>>& calls, std::string& stopped) {
    const tktest::ChildRun run = tktest::runInChild(
        [&](const tktest::ChildWrite& write) {
            for (const auto& [fn, args] : calls) {
                gPolls = gHardwareReads = 0;
                const uint32_t r3 = callGuest(fn, args, true);
                char line[80];
                std::snprintf(line, sizeof line, "%08X %llu %llu\n", r3, static_cast<unsigned long long>(gPolls),
                              static_cast<unsigned long long>(gHardwareReads));
                write(line);
            }
        },
        60);
    stopped = run.stopped;
    std::vector<CallResult> out;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) {
        CallResult r;
        unsigned long long polls = 0, hardware = 0;
        if (std::sscanf(line.c_str(), "%X %llu %llu", &r.r3, &polls, &hardware) != 3) break;
        r.polls = polls, r.hardware = hardware;
        out.push_back(r);
    }
    return out;
}

// The neighbour lanes' loops (lanes.c) take their copy with direct accesses only
// where the index's span, computed at entry from the lane and the count, lies
// below the hardware registers. A table placed so that one lane more, a wrong
// xor or shift bound, or a lane that wraps would reach them shows which copy ran:
// the copy as it was reads the registers and polls at each back edge, the direct
// one (of a small count) reads memory and does not poll.
TEST_F(Differential, LaneLoopsTakeTheirDirectCopyOnlyWhereTheIndexSpanHolds) {
    ASSERT_TRUE(loadDol(*s_.dol));
    // Words below the hardware registers and at the window's start, where an address past its end lands.
    for (uint32_t a : {0x80100000u - 0x100u, 0x8BFFFF00u, 0x80000000u})
        for (uint32_t i = 0; i < 0x300; i += 4) recomp::wr32(a + i, (a + i) * 0x9E3779B9u + 7);
    struct Case {
        const char* what;
        const char* fn;
        uint32_t t, x, count;
        uint32_t step;  // what the loop adds to the lane: lanes_at reads it before, lanes_after after
        bool direct;
    } cases[] = {
        {"a table in MEM1", "lanes_at", 0x80100000u, 0, 8, 1, true},
        {"the last word just below the registers", "lanes_at", 0xCBFFFFC0u, 0, 8, 1, true},
        {"lane 6's neighbour at the first register", "lanes_at", 0xCBFFFFC8u, 0, 8, 1, false},
        {"lane 8's neighbour, 9, at the first register", "lanes_at", 0xCBFFFFB8u, 0, 9, 1, false},
        {"a lane far out", "lanes_at", 0x00000040u, 0x197FFFF8u, 8, 1, false},
        {"a lane that wraps", "lanes_at", 0x80100000u, 0xFFFFFFF0u, 32, 1, false},
        {"lanes read after their step, in MEM1", "lanes_after", 0x80100000u, 0, 2, 3, true},
        {"lanes read after their step, the last at the registers", "lanes_after", 0xCBFFFFE0u, 0, 2, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool after = std::string(c.fn) == "lanes_after";
        uint32_t expected = 0;
        uint64_t hardware = 0;
        for (uint32_t i = 0; i < c.count; i++) {
            const uint32_t x = c.x + c.step * (i + (after ? 1 : 0));
            const uint32_t a = c.t + ((x ^ 1) << 3);
            const uint32_t high = guestWord(a, hardware), low = guestWord(a + 4, hardware);
            expected = expected * 33 + low + high;
        }
        gPolls = gHardwareReads = 0;
        EXPECT_EQ(callGuest(c.fn, {c.t, c.x, c.count}, true), expected);
        EXPECT_EQ(gHardwareReads, hardware);
        EXPECT_EQ(gPolls, c.direct ? 0u : c.count - 1);
    }

    // The loop counted to 8 without CTR (asm_lanes.S) on a table at the window's end: the copy with
    // direct accesses runs only while the lanes' 64 bytes lie in the window; past its end an
    // access lands at its start, as the loop as it was reads it.
    for (const uint32_t t : {0x83FFFFC0u, 0x83FFFFC8u, 0x83FFFFF8u}) {
        SCOPED_TRACE(t);
        uint32_t expected = 0;
        uint64_t hardware = 0;
        for (uint32_t lane = 0; lane < 8; lane++) {
            const uint32_t a = t + ((lane ^ 1) << 3);
            expected = expected * 33 + guestWord(a + 4, hardware) + guestWord(a, hardware);
        }
        EXPECT_EQ(callGuest("lanes_bounded", {t, 0}), expected);
    }
}

// Indexes that reach further than their bits first suggest (asm_spans.S) leave their
// accesses checked. Halfwords loaded sign-extended, 0x8000 and 0xFFFF among them, index
// before a table at the window's start: the checked access reads where the address
// lands, the window's end, where a direct one would read outside the window. A lane
// shifted left by 29 from 6 to 8 past a table at 0x0C000010 reaches the register at
// 0xCC000010 and the locked cache at 0xEC000010 before it wraps to the table.
TEST_F(Differential, SignExtendedAndShiftedIndexesReadWhereTheyReach) {
    ASSERT_TRUE(loadDol(*s_.dol));
    for (uint32_t off = 0; off < 0x10000; off++) {
        recomp::g_mem[off] = uint8_t((off * 0x9E3779B1u) >> 24);
        recomp::g_mem[recomp::kHostMemSize - 0x10000 + off] = uint8_t((off * 0x85EBCA77u) >> 24) | 1;
    }
    const uint32_t halves = 0x80100000u;
    const uint16_t h[8] = {0x8000, 0xFFFF, 0x7FFF, 0x0000, 0x0001, 0x8001, 0xFFFE, 0x1234};
    for (uint32_t i = 0; i < 8; i++) recomp::wr16(halves + 2 * i, h[i]);
    recomp::wr32(0xEC000010u, 0x1C0C0C0Cu);

    struct Case {
        const char* what;
        std::string fn;
        std::vector<uint32_t> args;
        uint32_t expected;
        uint64_t polls = 0, hardware = 0;
    };
    std::vector<Case> cases;
    const uint32_t t = 0x80000000u;
    for (const char* fn : {"halves_lhax", "halves_lha", "halves_extsh", "halves_lhz"}) {
        const bool signedLoad = std::string(fn) != "halves_lhz";
        uint32_t s = 0;
        for (uint16_t v : h) s = s * 33 + recomp::rd8(t + (signedLoad ? uint32_t(int32_t(int16_t(v))) : v));
        cases.push_back({fn, fn, {t, halves}, s});
    }
    const struct {
        const char* what;
        uint32_t x, count;
    } shifts[] = {{"lanes 6 to 8: the register, the locked cache, the table", 6, 3}, {"lanes 7 and 8: the locked cache, the table", 7, 2}};
    for (const auto& sh : shifts) {
        const uint32_t table = 0x0C000010u;
        uint32_t s = 0;
        uint64_t hardware = 0;
        for (uint32_t i = 0; i < sh.count; i++) s = s * 33 + guestWord(table + ((sh.x + i) << 29), hardware);
        cases.push_back({sh.what, "shifted_at", {table, sh.x, sh.count}, s, sh.count - 1, hardware});
    }

    std::vector<std::pair<std::string, std::vector<uint32_t>>> calls;
    for (const Case& c : cases) calls.emplace_back(c.fn, c.args);
    std::string stopped;
    const std::vector<CallResult> got = callsInChild(calls, stopped);
    EXPECT_EQ(stopped, "") << "after " << got.size() << " of " << cases.size() << " calls";
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(got[i].r3, cases[i].expected);
        EXPECT_EQ(got[i].hardware, cases[i].hardware);
        EXPECT_EQ(got[i].polls, cases[i].polls);
    }
}

// A lane xor 0x80000000 may have any bits: its access stays checked while the loop's
// plain stepped access keeps its copy, which runs (a small count's copy does not poll)
// where that access's span holds, and not where it reaches the hardware registers.
TEST_F(Differential, AnIndexWithAnyBitsLeavesTheOtherAccessesTheirCopy) {
    ASSERT_TRUE(loadDol(*s_.dol));
    for (uint32_t i = 0; i < 0x100; i += 4) {
        recomp::wr32(0x80100000u + i, i * 0x9E3779B9u + 1);
        recomp::wr32(0x80200000u + i, i * 0x85EBCA77u + 3);
        recomp::wr32(0x8BFFFF00u + i, i * 0xC2B2AE3Du + 5);
    }
    const struct {
        const char* what;
        uint32_t t, x, count;
        bool direct;
    } cases[] = {
        {"words in MEM1", 0x80100000u, 0x80000000u, 5, true},
        {"words up to the registers", 0xCBFFFFF8u, 0x80000000u, 5, false},
    };
    const uint32_t u = 0x80200000u;
    std::vector<std::pair<std::string, std::vector<uint32_t>>> calls;
    for (const auto& c : cases) calls.push_back({"flipped_at", {c.t, u, c.x, c.count}});
    std::string stopped;
    const std::vector<CallResult> got = callsInChild(calls, stopped);
    EXPECT_EQ(stopped, "");
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t k = 0; k < got.size(); k++) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.what);
        uint32_t s = 0;
        uint64_t hardware = 0;
        for (uint32_t i = 0; i < c.count; i++) s = s * 33 + recomp::rd8(u + ((c.x + i) ^ 0x80000000u)) + guestWord(c.t + 4 * i, hardware);
        EXPECT_EQ(got[k].r3, s);
        EXPECT_EQ(got[k].hardware, hardware);
        EXPECT_EQ(got[k].polls, c.direct ? 0u : c.count - 1);
    }
}

}  // namespace
