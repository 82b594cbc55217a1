// Host replacements of guest functions: the registry, its HLE registration
// macro, the HLE guest heap and the runtime patch switches.
#pragma once

#include "recomp/core/guest_calls.h"
#include "recomp/ctx.h"
#include "recomp/log.h"

#include <string>
#include <vector>

namespace recomp {

// Enters name -> fn into the registry (a later registration of the same name
// replaces the earlier one). Called from static initialisers, before any
// guest code runs; returns token.
const void* registerHle(const void* token, const char* name, HleFn fn);

// The registered function of a guest symbol name, or null.
HleFn hleLookup(const char* name);

// An SDK function without a registered replacement was called.
[[noreturn]] void hleMissing(const char* name, u32 addr, Ctx& c);

// Zero-filled guest memory from the HLE heap (0x81820000..0x819A0000); never
// given back. alignment must be a power of two. Fatal when exhausted.
u32 hleAlloc(u32 size, u32 alignment);
// The same for optional content: 0 when the heap cannot hold it, and nothing is taken.
u32 hleTryAlloc(u32 size, u32 alignment);

namespace testing {
// Every name with a registered replacement, sorted.
std::vector<std::string> hleRegisteredNames();
// The HLE heap's next free address (tests fill the heap by moving it).
u32 hleHeapNext();
void setHleHeapNext(u32 next);
} // namespace testing

// Sets runtime patch switch id (0..63); other ids are ignored.
void setPatch(u32 id, bool on);

} // namespace recomp

#define TK_HLE_CAT2(a, b) a##b
#define TK_HLE_CAT(a, b) TK_HLE_CAT2(a, b)

// HLE(OSInit) { ... } defines recomp-side `hle_OSInit(Ctx& c)` in the current
// namespace and registers it under the guest symbol "OSInit".
#define HLE(name)                                                                                  \
    void hle_##name(::recomp::Ctx& c);                                                             \
    [[maybe_unused]] static const void* const tkHleToken_##name =                                  \
        ::recomp::registerHle(&tkHleToken_##name, #name, &hle_##name);                             \
    void hle_##name(::recomp::Ctx& c)

// HLE_AS(fn, "guest symbol") registers an existing function under a symbol
// that is not a valid identifier (mangled names) or under a hook's own name.
#define HLE_AS(fn, symbol)                                                                         \
    [[maybe_unused]] static const void* const TK_HLE_CAT(tkHleToken_, __LINE__) =                  \
        ::recomp::registerHle(&TK_HLE_CAT(tkHleToken_, __LINE__), symbol, &fn)
