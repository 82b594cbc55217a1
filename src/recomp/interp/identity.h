// Identity keys of captured values: the stack of tag scopes that game hooks push around their
// draws, guest code ranges whose GX calls take their identity from a register, per-frame occurrence
// counts and object generations.
#pragma once

#include "recomp/ctx.h"

namespace recomp::interp {

inline constexpr int kMaxScopes = 64;

// Scope kinds.
enum ScopeKind : u8 {
    kScopeNone = 0,
    kScopeView = 1,
    kScopeWorld = 2,
    kScopeObject = 3,
    kScopeParticle = 4,
    kScopeHud = 5,
    kScopeEffect = 6,
    kScopeSubview = 7,
};
// The name the logs print for a scope kind ("none", "view", ...).
const char* scopeKindName(u8 kind);
// TK_TAG_PEEK's word count: a number from 0 to kMaxPeekWords (beyond: that many), 0 for none.
constexpr int kMaxPeekWords = 64;
int peekWords(const char* value);

struct TagScope {
    u64 identity = 0;
    u8 kind = 0;
    bool keyed = false;
    u64 stable = 0;
    bool inSubview = false;
    u64 owner = 0;
    u8 flagA = 0, flagB = 0, flagC = 0;
    s32 anchor = -1;
};

// A guest code range whose GX calls take their identity from an object held in a register.
struct SiteRange {
    u32 begin;
    u32 end;            // [begin, end)
    u8 kind;            // scope kind
    u8 objectRegister;  // above 31: none
    u8 auxRegister;     // above 31: none
    s16 counterOffset;  // a 16-bit big-endian counter inside the object, -1 none
    s8 counterStep;
};

// Opens a scope for the draws that follow (beyond depth 64 only counted).
void pushScope(u8 kind, u32 object, u32 tag, u32 extra);
// Closes the innermost scope (never below depth 0); the new depth.
s32 popScope();
s32 scopeDepth();
void setScopeOwner(u32 value);
void setScopeOwnerIfUnset(u32 value);
void setScopeFlagsAC();
void setScopeFlagC();
void setScopeFlagB();
// A world position (motion vector) registered for the innermost scope.
void addScopeAnchor(float x, float y, float z);
void addSiteRange(const SiteRange& range);
// Per GX call: the call site, the site scope and the chain text of the tag log.
void tagGxCall(const Ctx& ctx);
// The site scope while one is active, else the innermost stored scope; null when none.
const TagScope* currentScope();
u64 frameSeed();
u64 scopeHash(u64 parent, u8 kind, u32 object, u32 tag, u32 extra);
// The identity key of a value of `kind`; scopeKind receives the kind of the scope that keyed it.
u64 makeKey(u32 kind, u32 src, u32 slot, u8* scopeKind);
u32 objectGeneration(u32 address);
void bumpObjectGeneration(u32 address);
void bumpGenerationRange(u32 address, u32 size);
void setPassIndex(s32 pass);
// The guest call site of the current GX call.
u32 currentSite();

} // namespace recomp::interp
