// The draw-identity hooks: each replaced game draw function opens a tag scope naming the drawn
// object around the game's own body; the site table of guest code ranges whose GX calls take their
// identity from a register. This file's static initialiser registers every tag hook.
#include "recomp/tags/tag_hooks.h"

#include "recomp/interp/identity.h"
#include "recomp/core/guest_calls.h"
#include "recomp/core/hle.h"
#include "recomp/core/hook_chain.h"
#include "recomp/patches/mirror_world.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/release.h"
#include "recomp/patches/silly_world.h"

namespace recomp::interp {

namespace {

bool gSitesBuilt = false;
s32 gNesting = 0;

// Closes the scope a hook opened when the game function returns or unwinds.
struct ScopeGuard {
    ~ScopeGuard() { popScope(); }
};

struct NestGuard {
    NestGuard() { gNesting++; }
    ~NestGuard() { gNesting--; }
};

// push(kind, object, tag, extra) around the game function `name`; owner (when not 0) set first.
void scoped(Ctx& c, const char* name, u8 kind, u32 object, u32 tag, u32 extra) {
    pushScope(kind, object, tag, extra);
    ScopeGuard close;
    callOriginal(c, name);
}

void objectWithOwner(Ctx& c, const char* name, u32 tag) {
    const u32 object = c.r[3];
    pushScope(kScopeObject, object, tag, c.r[4]);
    setScopeOwnerIfUnset(object);
    ScopeGuard close;
    callOriginal(c, name);
}

// The scope of an object whose type word follows its first word, owned by the object.
void openTypedObject(const Ctx& c) {
    initTagSites();
    const u32 object = c.r[3];
    pushScope(kScopeObject, object, rd32(object + 4), 0);
    setScopeOwner(object);
}

void objectTypedByWord(Ctx& c, const char* name) {
    openTypedObject(c);
    ScopeGuard close;
    callOriginal(c, name);
}

// Called from inside the ghost draw function, whose r21 holds the ghost.
bool fromGhostDraw(const Ctx& c) {
    static const u32 begin = VA(0x80060E70), end = VA(0x80061278);
    return c.lr >= begin && c.lr < end;
}

void hook1(Ctx& c) {
    initTagSites();
    static const u32 self = VA(0x8006033C);
    scoped(c, "fn_8006033C", kScopeView, self, 0, c.r[3]);
}
// A layer of the object draw's chain (the widescreen result-screen blink runs inside it).
void hook2(Ctx& c, const HookCall& call) {
    openTypedObject(c);
    ScopeGuard close;
    call.next(c);
}
void hook3(Ctx& c) {
    initTagSites();
    const u32 object = c.r[3];
    u32& element = currentStreamElement();
    pushScope(kScopeObject, object, rd32(object + 4), 0);
    setScopeOwner(element != 0 ? element : object);
    ScopeGuard close;
    // The element is hidden from what the game function calls.
    struct Hide {
        u32& element;
        u32 saved;
        ~Hide() { element = saved; }
    } hide{element, element};
    element = 0;
    callOriginal(c, "fn_80059F6C");
}
void hook4(Ctx& c) { objectTypedByWord(c, "fn_8005A280"); }
void hook5(Ctx& c) { objectWithOwner(c, "fn_800597C0", 0x597C0); }
void hook6(Ctx& c) { objectWithOwner(c, "fn_800598E0", 0x598E0); }
void hook7(Ctx& c) { objectWithOwner(c, "fn_800599E8", 0x599E8); }
void hook8(Ctx& c) { objectWithOwner(c, "fn_80058A60", 0x58A60); }
void hook9(Ctx& c) { objectWithOwner(c, "fn_800595B8", 0x595B8); }
void hook10(Ctx& c) {
    if (fromGhostDraw(c)) scoped(c, "fn_80057F90", kScopeObject, c.r[21], 0x57F90, 0);
    else scoped(c, "fn_80057F90", kScopeView, 0, 0, 0);
}
void hook11(Ctx& c) {
    if (!fromGhostDraw(c)) {
        scoped(c, "fn_800581E8", kScopeView, 0, 0, 0);
        return;
    }
    const u32 ghost = c.r[21];
    pushScope(kScopeObject, ghost, 0x581E8, 0);
    ScopeGuard close;
    tintGhostColor(ghost, c.r[3]);
    callOriginal(c, "fn_800581E8");
    silly::tintAmbientColor(c, ghost);
}
void hook12(Ctx& c) {
    initTagSites();
    NestGuard nest;
    scoped(c, "fn_8001F098", kScopeObject, c.r[3], 0x1F098, 0);
}
void hook13(Ctx& c) {
    initTagSites();
    NestGuard nest;
    scoped(c, "fn_8001F138", kScopeObject, c.r[3], 0x1F138, 0);
}
void hook14(Ctx& c) {
    initTagSites();
    const u8 kind = gNesting > 0 || c.r[4] != 0 ? kScopeObject : kScopeWorld;
    scoped(c, "fn_80015CF4", kind, c.r[3], c.r[4], c.r[5] & 0xFF);
}
void hook15(Ctx& c) {
    pushScope(kScopeWorld, c.r[3], 0x15BDC, 0);
    ScopeGuard close;
    mirror::viewMatrixArg(c);
    callOriginal(c, "fn_80015BDC");
    mirror::finishMatrixDraw();
}
void hook16(Ctx& c) {
    scoped(c, "fn_80015844", gNesting > 0 ? kScopeObject : kScopeWorld, 0, 0x15844, c.r[6]);
}
void hook17(Ctx& c) { scoped(c, "fn_80091A70", kScopeEffect, c.r[3], 0x91A70, c.r[4]); }
void hook18(Ctx& c) { scoped(c, "fn_80027F08", kScopeObject, c.r[3], 0x27F08, 0); }
void hook19(Ctx& c) { scoped(c, "fn_80025E00", kScopeObject, c.r[3], 0x25E00, 0); }
void hook20(Ctx& c) { scoped(c, "fn_8005E110", kScopeObject, c.r[5] - 8, 0x5E110, 0); }
void hook21(Ctx& c) { scoped(c, "fn_80118E44", kScopeEffect, c.r[3], 0x118E44, 0); }
void hook22(Ctx& c) {
    if (c.r[5] != 0) bumpObjectGeneration(c.r[5]);
    callOriginal(c, "fn_80127A74");
}
void hook23(Ctx& c) {
    for (int r : {3, 4, 5})
        if (c.r[r] != 0) bumpObjectGeneration(c.r[r]);
    callOriginal(c, "fn_80127AA8");
}
void hook24(Ctx& c) {
    const u32 packet = c.r[3];
    pushScope(kScopeObject, packet, 317, 0);
    setScopeOwner(rd32(packet + 20));
    ScopeGuard close;
    callOriginal(c, "fn_801B791C");
}
void hook25(Ctx& c) { scoped(c, "fn_801B79FC", kScopeObject, 0, 1239, c.r[5] & 0xFFFF); }
void hook26(Ctx& c) { scoped(c, "fn_801B7A58", kScopeObject, 0, 1239, c.r[5] & 0xFFFF); }
void hook27(Ctx& c) { scoped(c, "fn_801B7AB8", kScopeObject, 0, 1239, c.r[5] & 0xFFFF); }
void hook28(Ctx& c) { scoped(c, "fn_801B7B08", kScopeObject, 0, 1239, c.r[5] & 0xFFFF); }
void hook29(Ctx& c) { scoped(c, "fn_801B5F2C", kScopeObject, c.r[3], 209, 0); }
void hook30(Ctx& c) { scoped(c, "fn_801B77D4", kScopeObject, c.r[3], 318, 0); }
void hook31(Ctx& c) { scoped(c, "fn_801B0CB0", kScopeHud, c.r[3], 45, 0); }

// Every tag hook: the identity hooks, then the text box, sky, heap and particle hooks. The object
// draw is shared with the widescreen patches, so it is a layer of its chain, outside theirs.
HLE_AS(hook1, "fn_8006033C");
HOOK_LAYER(hook2, "fn_80059C54", kLayerInterpTags);
HLE_AS(hook3, "fn_80059F6C");
HLE_AS(hook4, "fn_8005A280");
HLE_AS(hook5, "fn_800597C0");
HLE_AS(hook6, "fn_800598E0");
HLE_AS(hook7, "fn_800599E8");
HLE_AS(hook8, "fn_80058A60");
HLE_AS(hook9, "fn_800595B8");
HLE_AS(hook10, "fn_80057F90");
HLE_AS(hook11, "fn_800581E8");
HLE_AS(hook12, "fn_8001F098");
HLE_AS(hook13, "fn_8001F138");
HLE_AS(hook14, "fn_80015CF4");
HLE_AS(hook15, "fn_80015BDC");
HLE_AS(hook16, "fn_80015844");
HLE_AS(hook17, "fn_80091A70");
HLE_AS(hook18, "fn_80027F08");
HLE_AS(hook19, "fn_80025E00");
HLE_AS(hook20, "fn_8005E110");
HLE_AS(hook21, "fn_80118E44");
HLE_AS(hook22, "fn_80127A74");
HLE_AS(hook23, "fn_80127AA8");
HLE_AS(hook24, "fn_801B791C");
HLE_AS(hook25, "fn_801B79FC");
HLE_AS(hook26, "fn_801B7A58");
HLE_AS(hook27, "fn_801B7AB8");
HLE_AS(hook28, "fn_801B7B08");
HLE_AS(hook29, "fn_801B5F2C");
HLE_AS(hook30, "fn_801B77D4");
HLE_AS(hook31, "fn_801B0CB0");
HLE_AS(hookTextBox, "fn_80044138");
HLE_AS(hookSky, "fn_8002FA34");
HLE_AS(hookHeapFree, "fn_801CF470");
HLE_AS(hookHeapAlloc, "fn_801CECE8");
HLE_AS(hookParticleStream, "fn_800F3120");
HLE_AS(hookPointParticles, "fn_80120C30");

// The site table (US addresses): one whole function per row, except the fourth, a stretch of the
// function of hook 17.
struct SiteRow {
    u32 begin, end;
    u8 kind, objectRegister, auxRegister;
    s16 counterOffset;
    s8 counterStep;
};
const SiteRow kSites[] = {
    {0x8012FD14, 0x8012FE84, kScopeParticle, 30, 29, -1, 0}, {0x8012B6C4, 0x8012B918, kScopeParticle, 29, 28, 36, -1},
    {0x801796EC, 0x8017996C, kScopeParticle, 28, 25, -1, 0}, {0x80091EF4, 0x80092110, kScopeEffect, 27, 29, -1, 0},
    {0x8016169C, 0x80161ECC, kScopeParticle, 19, 30, 50, 1}, {0x801620AC, 0x801628E4, kScopeParticle, 19, 26, 50, 1},
    {0x801611CC, 0x80161618, kScopeParticle, 30, 29, -1, 0},
};

} // namespace

void initTagSites() {
    if (gSitesBuilt) return;
    gSitesBuilt = true;
    for (const SiteRow& r : kSites)
        addSiteRange({toReleaseAddress(r.begin), toReleaseAddress(r.end), r.kind, r.objectRegister, r.auxRegister,
                      r.counterOffset, r.counterStep});
}

void prepareTags() { initTagSites(); }

u32& currentStreamElement() {
    static u32 element = 0;
    return element;
}

void resetScreenHooks();
void resetParticleTracking();

namespace testing {
void resetTagHooks() {
    gSitesBuilt = false;
    gNesting = 0;
    currentStreamElement() = 0;
    resetScreenHooks();
    resetParticleTracking();
}
} // namespace testing

} // namespace recomp::interp
