// The fake guest's tables and trampolines.
#include "support/fake_guest.h"

#include "recomp/guest_memory.h"
#include "recomp/hle.h"
#include "recomp/module_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace tktest {

using namespace recomp;

namespace {

// Each fake function owns a slot, its index in fns_, and each slot has one pair of trampolines
// instantiated at compile time.
constexpr unsigned kSlots = 128;

FakeGuest* gGuest = nullptr;
std::vector<FuncEntry> gFuncs, gOrig;
std::vector<SymEntry> gSyms;
GameModule gModule{};

// A GuestFn is called with the context alone, so the slot is baked into the instance: viaHook<5>
// runs fns_[5] after a hook lookup, original<5> runs it without one.
template <unsigned I> void viaHook(Ctx& c) { gGuest->run(I, c, false); }
template <unsigned I> void original(Ctx& c) { gGuest->run(I, c, true); }

template <unsigned... I> constexpr auto hookTable(std::integer_sequence<unsigned, I...>) {
    return std::array<GuestFn, kSlots>{&viaHook<I>...};
}
template <unsigned... I> constexpr auto originalTable(std::integer_sequence<unsigned, I...>) {
    return std::array<GuestFn, kSlots>{&original<I>...};
}
constexpr auto kViaHook = hookTable(std::make_integer_sequence<unsigned, kSlots>{});
constexpr auto kOriginal = originalTable(std::make_integer_sequence<unsigned, kSlots>{});

} // namespace

// Only the first call builds anything; a later call returns the same guest and ignores its
// symbols.
FakeGuest& FakeGuest::install(std::initializer_list<Symbol> symbols) {
    if (gGuest) return *gGuest;
    gGuest = new FakeGuest;
    g_mem = allocGuestMemory();
    EXPECT_NE(g_mem, nullptr);
    for (const Symbol& s : symbols) {
        gSyms.push_back({s.name, s.addr});
        // Data symbols get no slot: a function, a datum and a function take slots 0 and 1.
        if (s.data) continue;
        const unsigned slot = static_cast<unsigned>(gGuest->fns_.size());
        EXPECT_LT(slot, kSlots) << "too many fake guest functions";
        gGuest->fns_.push_back({s.name, s.addr, s.sdk, {}});
        gFuncs.push_back({s.addr, kViaHook[slot]});
        gOrig.push_back({s.addr, kOriginal[slot]});
    }
    // Sorting cannot mix up functions, since each entry already holds the trampoline of its slot.
    auto byAddr = [](const FuncEntry& a, const FuncEntry& b) { return a.addr < b.addr; };
    std::sort(gFuncs.begin(), gFuncs.end(), byAddr);
    std::sort(gOrig.begin(), gOrig.end(), byAddr);
    // The module points into the vectors' storage, so they must not grow after this.
    gModule = {kModuleAbiVersion, "GTKE52", gFuncs.data(), static_cast<u32>(gFuncs.size()),
               gSyms.data(), static_cast<u32>(gSyms.size()), gOrig.data(), static_cast<u32>(gOrig.size())};
    setGameModule(&gModule);
    return *gGuest;
}

void FakeGuest::body(const char* name, std::function<void(Ctx&)> fn) {
    for (Fn& f : fns_) {
        if (std::strcmp(f.name, name) == 0) {
            f.body = std::move(fn);
            return;
        }
    }
    ADD_FAILURE() << name << " is not a fake guest function";
}

std::vector<std::string> FakeGuest::callNames() const {
    std::vector<std::string> names;
    for (const FakeCall& c : calls_) names.push_back(c.name);
    return names;
}

// Clears what a test changed; the functions and the installed module stay.
void FakeGuest::reset() {
    for (Fn& f : fns_) f.body = nullptr;
    calls_.clear();
    std::memset(g_mem, 0, kMem1Size);
}

// A call that a hook takes over is not recorded here; it shows up only if the hook goes on to the
// original, which enters with isOriginal set. Functions marked sdk skip the lookup.
void FakeGuest::run(unsigned slot, Ctx& c, bool isOriginal) {
    Fn& f = fns_[slot];
    if (!isOriginal && !f.sdk) {
        // As the generated code of a hooked function: the registered hook first.
        if (HleFn hook = hleLookup(f.name)) {
            hook(c);
            return;
        }
    }
    // Recorded before the body runs, so the body cannot alter the arguments seen by the test.
    if (recording_) {
        FakeCall call{f.name, {c.r[3], c.r[4], c.r[5], c.r[6], c.r[7], c.r[8]}, {}, c.lr};
        for (int i = 1; i <= 8; i++) call.f[i] = c.f[i];
        calls_.push_back(call);
    }
    if (f.body) f.body(c);
}

} // namespace tktest
