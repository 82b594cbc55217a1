// A fake guest for tests of game hooks: the game's functions are host functions that record each
// call (name and registers at entry) and run an optional body, installed as the game module's
// translated code and as the originals of hooked functions, so callOriginal and callGuest reach them.
// The runtime indexes the module's symbols once per process: define every function a test program
// needs, install once, and change bodies per test with setBody.
#pragma once

#include "recomp/core/module_loader.h"
#include "recomp/ctx.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tktest {

class FakeGuest {
public:
    using Body = std::function<void(recomp::Ctx&)>;
    struct Call {
        std::string name;
        recomp::Ctx ctx; // the registers at entry
    };

    // A function at address; body runs after the call is recorded (none: it returns at once).
    void function(const std::string& name, recomp::u32 address, Body body = {}) {
        const int slot = slotOf(name);
        entries_[slot] = {name, address, std::move(body)};
        used_.push_back(slot);
    }

    // Replaces the body of a defined function.
    void setBody(const std::string& name, Body body) { entries_[slotOf(name)].body = std::move(body); }

    // Makes these functions the game module's (and the current fake guest the one that records).
    void install() {
        current() = this;
        funcs_.clear();
        syms_.clear();
        for (int slot : used_) {
            funcs_.push_back({entries_[slot].address, trampolines()[slot]});
            syms_.push_back({entries_[slot].name.c_str(), entries_[slot].address});
        }
        std::sort(funcs_.begin(), funcs_.end(), [](const auto& a, const auto& b) { return a.addr < b.addr; });
        module_ = {recomp::kModuleAbiVersion, "GTKE52", funcs_.data(), static_cast<recomp::u32>(funcs_.size()),
                   syms_.data(), static_cast<recomp::u32>(syms_.size()), funcs_.data(),
                   static_cast<recomp::u32>(funcs_.size())};
        recomp::setGameModule(&module_);
    }

    ~FakeGuest() {
        if (current() == this) {
            current() = nullptr;
            recomp::setGameModule(nullptr);
        }
    }

    std::vector<Call> calls;

    // The names of the calls made, in order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Call& c : calls) out.push_back(c.name);
        return out;
    }

private:
    static constexpr int kSlots = 256;
    struct Entry {
        std::string name;
        recomp::u32 address = 0;
        Body body;
    };

    static FakeGuest*& current() {
        static FakeGuest* g = nullptr;
        return g;
    }

    // One trampoline per name for the whole process: callOriginal keeps what it found per name.
    static int slotOf(const std::string& name) {
        static std::map<std::string, int> slots;
        static std::mutex mu;
        std::lock_guard<std::mutex> lock(mu);
        auto it = slots.find(name);
        if (it != slots.end()) return it->second;
        const int slot = static_cast<int>(slots.size());
        if (slot >= kSlots) std::abort();
        slots.emplace(name, slot);
        return slot;
    }

    template <int I>
    static void trampoline(recomp::Ctx& c) {
        FakeGuest* g = current();
        if (!g) return;
        const Entry& e = g->entries_[I];
        g->calls.push_back({e.name, c});
        if (e.body) e.body(c);
    }

    template <int... I>
    static std::array<recomp::GuestFn, kSlots> makeTrampolines(std::integer_sequence<int, I...>) {
        return {&trampoline<I>...};
    }
    static const std::array<recomp::GuestFn, kSlots>& trampolines() {
        static const auto t = makeTrampolines(std::make_integer_sequence<int, kSlots>{});
        return t;
    }

    std::array<Entry, kSlots> entries_;
    std::vector<int> used_;
    std::vector<recomp::FuncEntry> funcs_;
    std::vector<recomp::SymEntry> syms_;
    recomp::GameModule module_{};
};

} // namespace tktest
