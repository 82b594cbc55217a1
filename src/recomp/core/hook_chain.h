// Host layers chained around one hooked guest function, for the functions that more than one
// feature hooks. Each layer runs the next one (and the last the translated original) through its
// HookCall, so every layer's work stays around the same original call; the order is explicit,
// never the order in which static initialisers happen to run.
#pragma once

#include "recomp/ctx.h"

namespace recomp {

class HookChain;

// What a layer calls to run the layers inside it and then the original.
class HookCall {
public:
    HookCall(const HookChain* chain, unsigned index) : chain_(chain), index_(index) {}
    void next(Ctx& c) const;

private:
    const HookChain* chain_;
    unsigned index_;
};

using HookLayerFn = void (*)(Ctx& c, const HookCall& call);

// Layer orders: a lower order runs outside a higher one.
inline constexpr int kLayerDevTools = 50;        // the developer tools' hero switches, first of all
inline constexpr int kLayerInterpTags = 100;     // interpolation's draw-identity scope
inline constexpr int kLayerWidescreen = 200;     // the widescreen patches' work
inline constexpr int kLayerCoopFirst = 30;       // co-op's look at an actor message, before the others
inline constexpr int kLayerCoop = 300;           // co-op's shared health, right around the game's code
inline constexpr int kLayerGameplay = 250;       // the gameplay multipliers, outside co-op's shared health
inline constexpr int kLayerRules = 300;          // the second-quest rules and riding

// Adds a layer around the guest function of that US symbol name (a string literal) and registers
// the chain as its host replacement. Layers of equal order run in registration order. Called from
// static initialisers; returns token. A plain registration of the same name made later replaces
// the whole chain, so every handler of a chained name must be a layer.
const void* registerHookLayer(const void* token, const char* name, int order, HookLayerFn fn);

} // namespace recomp

// HOOK_LAYER(fn, "guest symbol", order) registers fn as a layer of that symbol's chain.
#define HOOK_LAYER(fn, symbol, order)                                                                  \
    [[maybe_unused]] static const void* const TK_HOOK_LAYER_CAT(tkHookLayer_, __LINE__) =             \
        ::recomp::registerHookLayer(&TK_HOOK_LAYER_CAT(tkHookLayer_, __LINE__), symbol, order, &fn)
#define TK_HOOK_LAYER_CAT2(a, b) a##b
#define TK_HOOK_LAYER_CAT(a, b) TK_HOOK_LAYER_CAT2(a, b)
