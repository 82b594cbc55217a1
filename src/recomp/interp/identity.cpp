// Identity keys and tag scopes: every hash is a chain of mix over the scope stack, the site scope,
// the value's kind, call site and pass, and a per-frame occurrence count.
#include "recomp/interp/identity.h"

#include "recomp/interp/capture_state.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace recomp::interp {

namespace {

// Derives 64-bit identity keys for captured values from the context they are drawn in. Pushed
// scopes hash their parent's identity with an object and its generation; tagGxCall then notes the
// call site and may overlay a scope taken from a guest register; makeKey folds the scope in force
// with kind, site, pass and a repeat count. The stack, the maps and the site scope live in the
// shared capture state, so tagGxCall has to run before the makeKey calls of the same GX call, and
// pushes and pops must balance.
constexpr u32 kMem1End = 0x81800000u;
bool inMem1(u32 a) { return a >= 0x80000000u && a < kMem1End; }

// Null also when the depth is above the limit: such a scope was counted but not stored, and its
// stored ancestor must not stand in for it.
TagScope* top() {
    CaptureState& s = captureState();
    return s.scopeDepth >= 1 && s.scopeDepth <= kMaxScopes ? &s.scopes[s.scopeDepth - 1] : nullptr;
}

// The innermost stored scope while a frame capture is open (the hooks' setters act on it).
TagScope* settableTop() { return captureState().capturing ? top() : nullptr; }

int tagPeekWords() {
    // Read from the environment once, at the first call; later changes have no effect.
    static const int n = peekWords(std::getenv("TK_TAG_PEEK"));
    return n;
}

u32 registerValue(const Ctx& ctx, u8 reg) { return reg > 31 ? 0 : ctx.r[reg]; }

} // namespace

int peekWords(const char* value) {
    if (!value) return 0;
    const long n = std::strtol(value, nullptr, 10);
    // Clamped while still a long, so a huge number becomes 64 instead of wrapping in the cast.
    return static_cast<int>(std::clamp<long>(n, 0, kMaxPeekWords));
}

const char* scopeKindName(u8 kind) {
    static const char* const kNames[] = {"none", "view", "world", "object", "particle", "hud", "effect", "subview"};
    return kind < 8 ? kNames[kind] : "?";
}

// Returns the count before this call: 0 at the first sight of a hash, 1 at the second. Outside a
// capture nothing is inserted.
u32 nextOccurrence(absl::flat_hash_map<u64, u32>& map, u64 hash) {
    if (!captureState().capturing) return 0;
    u32& n = map[hash];
    return n++;
}

// Root parent for scopes and keys without an enclosing scope. It depends on the pass alone, so the
// same pass of two frames gives the same seed.
u64 frameSeed() { return mix((u64{captureState().passIndex} ^ 0x7A65000) << 8); }

u32 objectGeneration(u32 address) {
    if (address == 0) return 0;
    CaptureState& s = captureState();
    // Past 262144 addresses the map starts afresh. Raising the base by 65536 keeps the new zero
    // counts from repeating generations already handed out, as long as an address was bumped fewer
    // times than that.
    if (s.generations.size() > 0x40000) {
        s.generations.clear();
        s.generationBase += 0x10000;
    }
    // The lookup adds an unknown address with count 0, which is what lets later bumps find it.
    return s.generationBase + s.generations[address];
}

void bumpObjectGeneration(u32 address) {
    CaptureState& s = captureState();
    auto it = s.generations.find(address);
    // An address nobody asked about is skipped, since no hash has used its generation yet.
    if (it != s.generations.end()) it->second++;
}

void bumpGenerationRange(u32 address, u32 size) {
    CaptureState& s = captureState();
    if (size == 0 || s.generations.empty()) return;
    // Summed in 64 bits so that a range reaching the top of the address space does not wrap to a
    // small end.
    const u64 end = u64{address} + size;
    for (auto it = s.generations.lower_bound(address); it != s.generations.end() && it->first < end; ++it) it->second++;
}

// Nesting matters through the parent. The generation enters too, so after a bump the same object
// address hashes differently.
u64 scopeHash(u64 parent, u8 kind, u32 object, u32 tag, u32 extra) {
    const u64 h1 = mix(((u64{kind} << 56) | (u64{object} << 20)) ^ (u64{tag} * 0x9E3779B97F4A7C15ull));
    const u64 h2 = mix((u64{extra} << 32) | objectGeneration(object));
    return mix(parent ^ h1 ^ h2);
}

void pushScope(u8 kind, u32 object, u32 tag, u32 extra) {
    CaptureState& s = captureState();
    // The depth still counts up so that pops stay balanced: a push at 64 gives 65, and its pop
    // brings the 64th scope back into force.
    if (s.scopeDepth >= kMaxScopes) {
        s.scopeDepth++;
        return;
    }
    TagScope e;
    e.kind = kind;
    if (s.capturing) {
        const TagScope* p = top();
        const u64 parent = p ? p->identity : frameSeed();
        const u64 t = scopeHash(parent, kind, object, tag, extra);
        // Equal pushes under one parent share t; the repeat count, 0 then 1, separates them.
        // Matching across frames therefore rests on equal scopes being pushed in the same order.
        e.identity = mix(t ^ (u64{nextOccurrence(s.scopeOccurrences, t)} << 44));
        const bool viewLike = kind == kScopeView || kind == kScopeSubview;
        // A view or subview is keyed only if its parent is. Under an unkeyed one, makeKey serves
        // just projections and lights.
        e.keyed = viewLike ? (p && p->keyed) : true;
        e.stable = p ? p->stable : frameSeed();
        e.inSubview = kind == kScopeSubview ? true : (p && p->inSubview);
        // Only views alter stable, and neither generation nor repeat count enters it, so object
        // scopes in between leave it unchanged.
        if (viewLike)
            e.stable = mix(e.stable ^ mix(0x51E3000000000000ull | (u64{kind} << 40) | ((u64{object} << 8) ^ extra)));
        // Copied, not referenced: a setter on the inner scope changes that copy, which goes away
        // with the pop.
        if (p) {
            e.owner = p->owner;
            e.flagA = p->flagA;
            e.flagB = p->flagB;
            e.flagC = p->flagC;
            e.anchor = p->anchor;
        }
    }
    s.scopes[s.scopeDepth] = e;
    s.scopeDepth++;
}

s32 popScope() {
    CaptureState& s = captureState();
    if (s.scopeDepth > 0) s.scopeDepth--;
    return s.scopeDepth;
}

s32 scopeDepth() { return captureState().scopeDepth; }

void setScopeOwner(u32 value) {
    if (TagScope* t = settableTop()) t->owner = mix(u64{value} + 0x6A0F000000000000ull);
}
void setScopeOwnerIfUnset(u32 value) {
    // An owner inherited from an outer scope counts as set, so the outer one wins.
    if (TagScope* t = settableTop(); t && t->owner == 0) t->owner = mix(u64{value} + 0x6A0F000000000000ull);
}
void setScopeFlagsAC() {
    if (TagScope* t = settableTop()) t->flagA = t->flagC = 1;
}
void setScopeFlagC() {
    if (TagScope* t = settableTop()) t->flagC = 1;
}
void setScopeFlagB() {
    if (TagScope* t = settableTop()) t->flagB = 1;
}

void addScopeAnchor(float x, float y, float z) {
    CaptureState& s = captureState();
    TagScope* t = settableTop();
    // A refused position leaves the anchor as it was, possibly inherited. The size limit keeps
    // indexes within 20 bits.
    if (!t || s.work.anchors.size() > 0xFFFFF || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return;
    t->anchor = static_cast<s32>(s.work.anchors.size());
    s.work.anchors.push_back({x, y, z});
}

void addSiteRange(const SiteRange& range) { captureState().siteRanges.push_back(range); }

const TagScope* currentScope() {
    CaptureState& s = captureState();
    if (s.siteScopeActive) return &s.siteScope;
    return top();
}

u32 currentSite() { return captureState().currentSite; }

void setPassIndex(s32 pass) { captureState().passIndex = static_cast<u32>(pass); }

void tagGxCall(const Ctx& ctx) {
    CaptureState& s = captureState();
    s.currentSite = ctx.lr;
    // Cleared before the early return, so a site scope never outlasts the GX call it was made for.
    s.siteScopeActive = false;
    if (!s.capturing) return;
    // The first range that holds the site wins, so overlapping ranges depend on the order in which
    // they were added.
    for (const SiteRange& r : s.siteRanges) {
        if (s.currentSite < r.begin || s.currentSite >= r.end) continue;
        const u32 object = registerValue(ctx, r.objectRegister);
        const u32 aux = registerValue(ctx, r.auxRegister);
        u32 e = 0;
        if (r.counterOffset >= 0 && inMem1(object)) {
            const u32 c = rd16(object + static_cast<u32>(r.counterOffset));
            const u32 n = static_cast<u32>(s.tapeCounter);
            // Stays constant while the object's counter keeps pace with the tapes. With step 1,
            // tape counter 100 and object counter 40 give 60, as do 101 and 41; a counter
            // restarted at 0 gives 101 and so another identity.
            e = (n - static_cast<u32>(r.counterStep) * c) * 0x9E3779B1u + 0x9E3779B1u;
        }
        const TagScope* p = top();
        const u64 parent = p ? p->identity : frameSeed();
        const u64 g = scopeHash(parent, r.kind, object, aux, r.begin ^ e);
        // Consecutive calls with one hash share an identity. For objects A A B A the first two
        // calls use A's count 0 and the last one count 1.
        if (g != s.lastSiteHash) {
            s.lastSiteHash = g;
            if (const int n = tagPeekWords(); n > 0 && inMem1(object)) {
                // The words that lie in MEM1 from the object on.
                const int inside = static_cast<int>(std::min<u32>((kMem1End - object) / 4, static_cast<u32>(n)));
                std::string words;
                char w[12];
                for (int i = 0; i < inside; i++) {
                    std::snprintf(w, sizeof w, " %08X", rd32(object + 4 * static_cast<u32>(i)));
                    words += w;
                }
                log("[peek] f%u site %08X obj %08X type %08X%s", gxFrameCount(), r.begin, object, aux, words.c_str());
            }
            s.siteScope.identity = mix(g ^ (u64{nextOccurrence(s.scopeOccurrences, g)} << 44));
        }
        s.siteScope.kind = r.kind;
        s.siteScope.keyed = true;
        // Only identity, kind and keyed belong to the site; the rest comes from the stack, so
        // scope setters must have run before the call to show up here.
        if (p) {
            s.siteScope.stable = p->stable;
            s.siteScope.inSubview = p->inSubview;
            s.siteScope.owner = p->owner;
            s.siteScope.flagA = p->flagA;
            s.siteScope.flagB = p->flagB;
            s.siteScope.flagC = p->flagC;
            s.siteScope.anchor = p->anchor;
        } else {
            s.siteScope.stable = frameSeed();
            s.siteScope.inSubview = false;
            s.siteScope.owner = 0;
            s.siteScope.flagA = s.siteScope.flagB = s.siteScope.flagC = 0;
            s.siteScope.anchor = -1;
        }
        s.siteScopeActive = true;
        break;
    }
    if (tagLogFrameActive()) {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", ctx.lr);
        s.chainText = text;
        // Register 1 is the PowerPC stack pointer: the word at a frame is the link to the caller's
        // frame, whose word at +4 holds the saved return address. The walk ends after ten frames
        // or at a link outside MEM1.
        u32 fp = ctx.r[1];
        for (int i = 0; i < 10; i++) {
            const u32 next = rd32(fp);
            if (!inMem1(next)) break;
            std::snprintf(text, sizeof text, "<%08X", rd32(next + 4));
            s.chainText += text;
            fp = next;
        }
    }
}

u64 makeKey(u32 kind, u32 src, u32 slot, u8* scopeKind) {
    CaptureState& s = captureState();
    const TagScope* sc = currentScope();
    // Projections and lights get a key even without a keyed scope, from stable or the frame seed;
    // other kinds get 0, meaning no key.
    const bool cameraKind = kind == kProj || kind == kLight;
    u64 base;
    if (sc) {
        *scopeKind = sc->keyed ? sc->kind : 0;
        if (!sc->keyed && !cameraKind) return 0;
        base = sc->keyed ? sc->identity : sc->stable;
    } else {
        *scopeKind = 0;
        if (!cameraKind) return 0;
        base = frameSeed();
    }
    u64 h = mix(base ^ (u64{kind} << 56) ^ (u64{s.currentSite} << 16) ^ (u64{s.passIndex} << 8));
    // Lights loaded from one call site would otherwise differ by their order alone.
    if (kind == kLight) h = mix(u64{slot} ^ (u64{src} << 24) ^ h);
    const u64 occurrence = u64{nextOccurrence(s.keyOccurrences, h) + 1};
    return mix(h ^ (occurrence << 40));
}

} // namespace recomp::interp
