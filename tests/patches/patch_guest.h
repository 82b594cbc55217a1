// The fake guest every test of the game patches runs on: the guest functions the hooks call and
// wrap, at their US addresses, and a few of the tests' own. Calls of hooked functions in these tests
// go to the hook itself (through hleLookup); the fake functions are the translated bodies.
#pragma once

#include "support/fake_guest.h"

#include "port/install_state.h"
#include "recomp/core/guest_memory.h"

#include <cstring>
#include <vector>

namespace patchtest {

// One guest function the fake knows. The name is the key that tests use to give it a body with
// setBody and that shows up in the list of recorded calls; the address is where guest() registers
// it.
struct Fn {
    const char* name;
    recomp::u32 addr;
};

// The one list behind both guest(), which registers each entry, and reset(), which clears each
// entry's body. A function that a new test wraps or expects to be called belongs here: a body set
// under a name missing from the list would outlive reset() and leak into the next test. The static
// local is built on first use and handed out by reference. fn_800620F4__Fi is placed at
// 0x800620F8, four bytes after fn_800620F4, so the two names do not share an address.
inline const std::vector<Fn>& functions() {
    static const std::vector<Fn> fns = {
        // Widescreen.
        {"fn_80008D58", 0x80008D58},
        {"fn_8000C598", 0x8000C598},
        {"fn_800115F8", 0x800115F8},
        {"fn_8003BE9C", 0x8003BE9C},
        {"fn_8003D634", 0x8003D634},
        {"fn_800417F8", 0x800417F8},
        {"fn_80045BDC", 0x80045BDC},
        {"fn_80050524", 0x80050524},
        {"fn_80059C54", 0x80059C54},
        {"fn_8005C9E4", 0x8005C9E4},
        {"fn_8005CBBC", 0x8005CBBC},
        {"fn_801142C4", 0x801142C4},
        {"fn_80114E18", 0x80114E18},
        {"test_screen_draw", 0x80002000},
        {"test_picture_draw", 0x80002100},
        {"test_fill_box", 0x80002200},
        // Doorway portal fix.
        {"fn_8001333C", 0x8001333C},
        {"fn_8001B278", 0x8001B278},
        {"fn_80018238", 0x80018238},
        // Leftover room visits.
        {"fn_800129FC", 0x800129FC},
        {"findTamroAppearIndex__Q24Mirl9EnManagerFPQ24Mirl8ToolDataUl", 0x80012000},
        {"getValue__Q24Mirl8ToolDataCFiPCcPf", 0x80012100},
        // Playful world options.
        {"fn_80157030", 0x80157030},
        {"fn_8015066C", 0x8015066C},
        {"fn_800CD1F4", 0x800CD1F4},
        {"fn_801589A8", 0x801589A8},
        {"fn_80151CC8", 0x80151CC8},
        {"fn_80059710", 0x80059710},
        {"fn_80164F5C", 0x80164F5C},
        {"fn_800E8904", 0x800E8904},
        {"fn_800E9750__Q24Mirl9EnManagerFl", 0x800E9750},
        {"setPitch__8SNVSoundFfUlUc", 0x80190000},
        {"GXSetChanAmbColor", 0x801A0000},
        // Hero appearance.
        {"fn_80058850", 0x80058850},
        // Developer tools.
        {"TKChangeFrameBuffer__Fv", 0x80003000},
        {"fn_8000C188", 0x8000C188},
        {"fn_8000B4A0", 0x8000B4A0},
        {"fn_8002B6D4", 0x8002B6D4},
        {"fn_8018712C", 0x8018712C},
        {"fn_801D7114", 0x801D7114},
        {"fn_800B172C", 0x800B172C},
        {"fn_8003BEEC", 0x8003BEEC},
        {"fn_8003EBB0", 0x8003EBB0},
        {"fn_800B783C", 0x800B783C},
        {"PSMTXConcat", 0x80003100},
        {"fn_80094170", 0x80094170},
        {"TKDefaultOrthoView__Fv", 0x80003200},
        {"fn_800B9488", 0x800B9488},
        {"fn_800E977C", 0x800E977C},
        {"fn_80069130", 0x80069130},
        {"fn_800620F4", 0x800620F4},
        {"fn_80066FB4", 0x80066FB4},
        {"getResource__Q24Mirl7ArchiveFUlPCc", 0x80003300},
        {"fn_8015FE9C", 0x8015FE9C},
        // Two-player mode.
        {"__ct__Q24Mirl7GamePadFQ24Mirl7PadPort", 0x80004000},
        {"fn_80011150", 0x80011150},
        {"fn_80020654", 0x80020654},
        {"fn_80010F20", 0x80010F20},
        {"fn_80021AF4", 0x80021AF4},
        {"fn_80021618", 0x80021618},
        {"fn_800112F8", 0x800112F8},
        {"fn_8003E7B0", 0x8003E7B0},
        {"fn_800850B4", 0x800850B4},
        {"fn_80145534", 0x80145534},
        {"fn_80143174", 0x80143174},
        {"fn_800C60B0", 0x800C60B0},
        {"fn_800AC164", 0x800AC164},
        {"fn_8001CEAC", 0x8001CEAC},
        {"fn_8012BF4C", 0x8012BF4C},
        {"fn_800C0F08", 0x800C0F08},
        // Playing as the brother.
        {"fn_80061B40", 0x80061B40},
        {"fn_8005C760", 0x8005C760},
        {"fn_80061C94", 0x80061C94},
        {"fn_80061A24", 0x80061A24},
        // Restored content.
        {"fn_8000E050", 0x8000E050},
        {"fn_80057ACC", 0x80057ACC},
        {"fn_80057AD8", 0x80057AD8},
        {"GXInitTexObj", 0x80004040},
        {"fn_80121E14", 0x80121E14},
        {"fn_80124890", 0x80124890},
        {"fn_800122BC", 0x800122BC},
        {"fn_8002F4DC", 0x8002F4DC},
        {"getResource__Q24Mirl7ArchiveFPCc", 0x80003400},
        {"getResSize__Q24Mirl7ArchiveCFPCv", 0x80003500},
        {"fn_8003CFC0", 0x8003CFC0},
        {"fn_80060E70", 0x80060E70},
        {"fn_8005A5D4", 0x8005A5D4},
        // The jukebox's stop and start of a track, served by the frame step.
        {"fn_8018A570", 0x8018A570},
        {"fn_80188760", 0x80188760},
        // The model viewer's backdrop, drawn every frame while it is open.
        {"GXSetProjection", 0x801F0000},
        {"GXSetViewport", 0x801F0100},
        {"GXSetScissor", 0x801F0200},
        {"GXLoadPosMtxImm", 0x801F0300},
        {"GXSetCurrentMtx", 0x801F0400},
        {"GXSetNumChans", 0x801F0500},
        {"GXSetChanCtrl", 0x801F0600},
        {"GXSetChanMatColor", 0x801F0700},
        {"GXSetNumTexGens", 0x801F0800},
        {"GXSetNumTevStages", 0x801F0900},
        {"GXSetNumIndStages", 0x801F0A00},
        {"GXSetTevDirect", 0x801F0B00},
        {"GXSetTevOrder", 0x801F0C00},
        {"GXSetTevOp", 0x801F0D00},
        {"GXSetBlendMode", 0x801F0E00},
        {"GXSetAlphaCompare", 0x801F0F00},
        {"GXSetZMode", 0x801F1000},
        {"GXSetCullMode", 0x801F1100},
        {"GXSetColorUpdate", 0x801F1200},
        {"GXSetAlphaUpdate", 0x801F1300},
        {"GXSetDstAlpha", 0x801F1400},
        {"GXSetZCompLoc", 0x801F1500},
        {"GXSetFog", 0x801F1600},
        {"GXClearVtxDesc", 0x801F1700},
        {"GXSetVtxDesc", 0x801F1800},
        {"GXSetVtxAttrFmt", 0x801F1900},
        {"GXBegin", 0x801F1A00},
        // Release rules, second quest and mirror mode.
        {"fn_800E70BC", 0x800E70BC},
        {"fn_800E7698", 0x800E7698},
        {"fn_800AD39C", 0x800AD39C},
        {"fn_800B9680", 0x800B9680},
        {"fn_8006CFBC", 0x8006CFBC},
        {"fn_8003DF88", 0x8003DF88},
        {"fn_8009FD54", 0x8009FD54},
        {"fn_800B41E0", 0x800B41E0},
        {"fn_800168EC", 0x800168EC},
        {"fn_80043104", 0x80043104},
        {"fn_8009F1DC", 0x8009F1DC},
        {"fn_80067CB0", 0x80067CB0},
        {"fn_800A184C", 0x800A184C},
        {"fn_8000965C", 0x8000965C},
        {"fn_800AC2B4", 0x800AC2B4},
        {"fn_800A441C", 0x800A441C},
        {"fn_800A5BA0", 0x800A5BA0},
        {"fn_800A926C", 0x800A926C},
        {"fn_800A47BC", 0x800A47BC},
        {"fn_8005F8B8", 0x8005F8B8},
        {"fn_8007F9B8", 0x8007F9B8},
        {"fn_800807EC", 0x800807EC},
        {"fn_800809CC", 0x800809CC},
        {"fn_80009B80__Fv", 0x80009B80},
        {"fn_8005DF84", 0x8005DF84},
        {"fn_80041214", 0x80041214},
        {"fn_80009148", 0x80009148},
        {"fn_80055C54", 0x80055C54},
        {"fn_80029A74", 0x80029A74},
        {"fn_8018865C", 0x8018865C},
        {"fn_80189054", 0x80189054},
        {"fn_80029DD4", 0x80029DD4},
        {"fn_8002A01C", 0x8002A01C},
        {"fn_8001D894", 0x8001D894},
        {"fn_8002A5A0", 0x8002A5A0},
        {"fn_8002A74C", 0x8002A74C},
        {"fn_80164F58", 0x80164F58},
        {"test_rect_set", 0x80002300},
        // Gameplay multipliers and hero status effects.
        {"fn_800AEEA8", 0x800AEEA8},
        {"fn_800AD5AC", 0x800AD5AC},
        {"fn_800AE1A4", 0x800AE1A4},
        {"fn_80081BCC", 0x80081BCC},
        {"fn_800AD3C0", 0x800AD3C0},
        {"fn_80074D60", 0x80074D60},
        {"fn_80189F78", 0x80189F78},
        {"fn_8007CE04", 0x8007CE04},
        {"fn_800AD504", 0x800AD504},
        {"fn_80045F58", 0x80045F58},
        {"fn_80046120", 0x80046120},
        {"fn_800B9124", 0x800B9124},
        {"fn_80188D04", 0x80188D04},
        {"fn_800D1458", 0x800D1458},
        {"fn_800C08DC", 0x800C08DC},
        {"fn_800E9E48", 0x800E9E48},
        {"fn_800553FC", 0x800553FC},
        {"getValue__Q24Mirl8ToolDataCFiPCcPPCc", 0x80012200},
        {"fn_800E58D4__Q24Mirl9EnManagerFUlPQ24Mirl8ToolDatal", 0x800E58D4},
        {"vt_0C__Q24Mirl9EnManagerFP11ToolDataRef", 0x80012400},
        // Lightning test aid and nozzles.
        {"fn_8002D7C8", 0x8002D7C8},
        {"fn_800B36B8", 0x800B36B8},
        {"fn_800B9064", 0x800B9064},
        {"fn_800620F4__Fi", 0x800620F8},
        // The tests' own.
        {"test_wrapped", 0x80001000},
        {"test_clobber", 0x80001100},
        {"test_chained", 0x80001200},
    };
    // The list is const and lives until the process ends, so callers may keep the reference.
    return fns;
}

// The guest, installed once per process with guest memory, running as the US release.
inline tktest::FakeGuest& guest() {
    // The lambda initialises a static local, so it runs on the first call only; later calls skip
    // straight to the release line below. Tests therefore share one guest and one block of memory,
    // and whatever a test leaves in either is still there for the next one until reset() clears
    // it.
    static tktest::FakeGuest* g = [] {
        // This sets the global pointer that reset() clears through, so guest() has to run before
        // the first reset(). Fixtures get the order right by passing guest() as the argument:
        // patchtest::reset(patchtest::guest()).
        recomp::g_mem = recomp::allocGuestMemory();
        // The guest is not deleted. It stays in place for the rest of the process, so references
        // returned from here remain valid across tests.
        auto* guest = new tktest::FakeGuest;
        // Every function is registered before install(), so the whole list is in place when the
        // guest goes live. The functions have no bodies yet; a test adds those it needs.
        for (const Fn& f : functions()) guest->function(f.name, f.addr);
        guest->install();
        return guest;
    }();
    // Outside the lambda on purpose, so that it runs on each call. Tests switch the running
    // release, to 1 for the European game or 2 for the Japanese one, and a test that stops early
    // may not put it back; the next fixture that asks for the guest is on the US release, 0,
    // again.
    port::installState().runningRelease = 0;
    return *g;
}

// Every body back to none, no calls recorded, MEM1 zero.
inline void reset(tktest::FakeGuest& g) {
    // An empty function stands for no body. Bodies are often lambdas that capture a test's locals
    // by reference, so one left in place would write to variables that no longer exist if a later
    // test called the function.
    for (const Fn& f : functions()) g.setBody(f.name, {});
    // Tests compare the recorded calls with exact lists, or expect none, so calls made by an
    // earlier test must not remain.
    g.calls.clear();
    // Only MEM1 is zeroed, so texels, matrices and flag words have to be written after the reset,
    // not before. State that the patches keep on the host side, such as settings, caches and
    // switches, is not touched here; fixtures reset it with calls of their own, like resetMirror
    // or resetOutfitRecolour.
    std::memset(recomp::g_mem, 0, recomp::kMem1Size);
}

} // namespace patchtest
