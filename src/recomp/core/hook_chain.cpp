// The hook chains: a fixed set of trampolines, one per chained guest function.
#include "recomp/core/hook_chain.h"

#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace recomp {

// Registering a layer finds or claims the slot for its guest function's name, inserts the layer by
// order and installs that slot's trampoline as the host replacement. A call then enters the
// trampoline, which starts at layer 0, and each layer continues inward through its HookCall until
// callOriginal runs.
class HookChain {
public:
    const char* name = nullptr;
    struct Layer {
        int order;
        HookLayerFn fn;
    };
    std::vector<Layer> layers;
};

namespace {

constexpr unsigned kMaxChains = 8;

// Created on first use: registrations run from static initialisers in any order.
std::array<HookChain, kMaxChains>& chains() {
    static auto* c = new std::array<HookChain, kMaxChains>;
    return *c;
}

// The slot is a template argument, so each chain has its own entry point that needs nothing but
// the Ctx.
template <unsigned I> void trampoline(Ctx& c) { HookCall(&chains()[I], 0).next(c); }

template <unsigned... I> constexpr std::array<HleFn, kMaxChains> makeTrampolines(std::integer_sequence<unsigned, I...>) {
    return {&trampoline<I>...};
}
constexpr std::array<HleFn, kMaxChains> kTrampolines = makeTrampolines(std::make_integer_sequence<unsigned, kMaxChains>{});

} // namespace

void HookCall::next(Ctx& c) const {
    // With two layers, indices 0 and 1 run them and index 2 reaches the original.
    if (index_ >= chain_->layers.size()) {
        callOriginal(c, chain_->name);
        return;
    }
    chain_->layers[index_].fn(c, HookCall(chain_, index_ + 1));
}

const void* registerHookLayer(const void* token, const char* name, int order, HookLayerFn fn) {
    auto& all = chains();
    unsigned slot = kMaxChains;
    for (unsigned i = 0; i < kMaxChains && slot == kMaxChains; i++) {
        if (all[i].name && std::strcmp(all[i].name, name) == 0) slot = i;
    }
    for (unsigned i = 0; i < kMaxChains && slot == kMaxChains; i++) {
        if (!all[i].name) {
            // Keeps the pointer, not a copy, so the name must outlive the chain.
            all[i].name = name;
            slot = i;
        }
    }
    if (slot == kMaxChains) fatal("hook chains: more than %u chained functions (%s)", kMaxChains, name);
    auto& layers = all[slot].layers;
    // Passes equal orders too: adding 200 to {100, 200, 300} inserts at position 2, before 300.
    auto at = layers.begin();
    while (at != layers.end() && at->order <= order) ++at;
    layers.insert(at, {order, fn});
    return registerHle(token, name, kTrampolines[slot]);
}

} // namespace recomp
