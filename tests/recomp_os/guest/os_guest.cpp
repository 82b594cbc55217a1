// Guest code for the OS tests, written as translated functions are: against ctx.h only, SDK calls
// and hooks through hleLookup, guest memory through the inline helpers, polls at back edges.
#include "recomp/module_abi.h"

#include "os_layout.h"

namespace recomp {

namespace {

// One SDK call site: looked up once, like generated code does.
#define TK_SDK_CALL(name, c)                                                                       \
    do {                                                                                           \
        static HleFn fn_ = nullptr;                                                                \
        if (!fn_) fn_ = hleLookup(name);                                                           \
        if (!fn_) hleMissing(name, 0, c);                                                          \
        fn_(c);                                                                                    \
    } while (0)

// A script's kOpCall operand is an index into this table, so the order must agree with the kSdk
// numbers the scripts use. A list shorter than kSdkCount would still compile and leave null names
// at its end.
const char* const kSdkNames[osguest::kSdkCount] = {
    "OSSendMessage", "OSJamMessage", "OSReceiveMessage", "OSLockMutex", "OSTryLockMutex",
    "OSUnlockMutex", "OSDisableInterrupts", "OSRestoreInterrupts", "VIWaitForRetrace", "OSYieldThread",
    "TestGate", // a GX call's first step: the frame gate
};

// Does the work of TK_SDK_CALL for a name chosen at run time, with one cached pointer per name.
// The code relies on unimplemented() and hleMissing() not returning, since the table read and the
// call follow them directly.
void sdkCall(u32 n, Ctx& c) {
    static HleFn cache[osguest::kSdkCount];
    if (n >= osguest::kSdkCount) c.unimplemented(0, n);
    if (!cache[n]) cache[n] = hleLookup(kSdkNames[n]);
    if (!cache[n]) hleMissing(kSdkNames[n], 0, c);
    cache[n](c);
}

// Passes the value in r3 and puts the old r3 back, so logging between two steps of a script
// changes neither a pending argument nor a result.
void testLog(Ctx& c, u32 v) {
    u32 keep = c.r[3];
    c.r[3] = v;
    TK_SDK_CALL("TestLog", c);
    c.r[3] = keep;
}

} // namespace

// Runs a small script whose address arrives in r3. Each step is two words, an opcode and an
// operand. The position is kept in a host local, so the script may use r3 freely.
void f_80003000(Ctx& c) {
    using namespace osguest;
    c.enter(kScriptFn);
    u32 pc = c.r[3];
    for (;;) {
        u32 op = rd32(pc);
        u32 a = rd32(pc + 4);
        // Moves past the step before running it: kOpSet finds its extra word at pc, and the
        // default case goes back 8 to report the step's own address.
        pc += 8;
        switch (op) {
        case kOpEnd: return;
        case kOpLog: testLog(c, a); break;
        case kOpLogR3: testLog(c, c.r[3]); break;
        // The value is a third word, so this step is 12 bytes long where the others are 8. The
        // mask keeps the register number within 0 to 31.
        case kOpSet: c.r[a & 31] = rd32(pc); pc += 4; break;
        // Arguments are what earlier kOpSet steps left in the registers, and the result stays in
        // r3 for kOpLogR3.
        case kOpCall: sdkCall(a, c); break;
        case kOpWaitFlag:
            // Flags are shared with host test threads: read through a call that reads atomically.
            for (u32 keep = c.r[3];;) {
                c.r[3] = a;
                TK_SDK_CALL("TestFlag", c);
                u32 v = c.r[3];
                // r3 carries the flag's address in and its value out, so the script's own r3 is
                // restored in each round, before the loop ends or polls.
                c.r[3] = keep;
                if (v) break;
                // The poll at the back edge lets the scheduler step in while this thread waits for
                // the flag.
                c.poll();
                TK_SDK_CALL("TestPause", c);
            }
            break;
        case kOpLogWord: testLog(c, rd32(a)); break;
        default: c.unimplemented(pc - 8, op);
        }
    }
}

// __init_registers: never run; the boot reads its instruction words from guest memory.
void f_80004000(Ctx& c) { c.enter(osguest::kInitRegisters); }
void f_80004100(Ctx& c) { c.enter(osguest::kOSInitFn); TK_SDK_CALL("OSInit", c); }
void f_80004200(Ctx& c) { c.enter(osguest::kInitUserFn); TK_SDK_CALL("__init_user", c); }
// Stores the argument in a guest variable, where it can be read after the call.
void f_80004300(Ctx& c) { c.enter(osguest::kSetArenaLoFn); wr32(osguest::kArenaLoVar, c.r[3]); }
void f_80004400(Ctx& c) { c.enter(osguest::kSetArenaHiFn); wr32(osguest::kArenaHiVar, c.r[3]); }
void f_80004500(Ctx& c) {
    c.enter(osguest::kMainFn);
    testLog(c, osguest::kMainMark);
    // r3 is the return register, so this is main's result.
    c.r[3] = osguest::kMainResult;
}
// The three constructors log consecutive marks, so the event log shows which ones ran and in what
// order.
void f_80004600(Ctx& c) { c.enter(osguest::kCtorFn0); testLog(c, osguest::kCtorMark + 0); }
void f_80004700(Ctx& c) { c.enter(osguest::kCtorFn1); testLog(c, osguest::kCtorMark + 1); }
void f_80004800(Ctx& c) { c.enter(osguest::kCtorFn2); testLog(c, osguest::kCtorMark + 2); }
void f_80004900(Ctx& c) { c.enter(osguest::kAlarmHandlerFn); testLog(c, c.r[3]); }
// The mark and the argument share one word, so the argument must fit in the bits the mark leaves
// clear.
void f_80004A00(Ctx& c) { c.enter(osguest::kRetraceCbFn); testLog(c, osguest::kRetraceMark | c.r[3]); }

// Entries of hooked functions call the hook; the hook runs the translated body (orig_*).
void f_80005000(Ctx& c) { c.enter(osguest::kHvqmInitFn); TK_SDK_CALL("Snc_HVQM_Init", c); }
void f_80005100(Ctx& c) { c.enter(osguest::kGetPictureFn); TK_SDK_CALL("Snc_GetPicture", c); }
void f_80005200(Ctx& c) { c.enter(osguest::kForceStopFn); TK_SDK_CALL("Snc_HVQM_ForceStop", c); }
void f_80005300(Ctx& c) { c.enter(osguest::kCheckReadyFn); TK_SDK_CALL("StreamSyncCheckReady", c); }
void f_80005400(Ctx& c) { c.enter(osguest::kPalFrameFn); TK_SDK_CALL("palfn_80007844", c); }

// The orig_* bodies log marks of their own, which show whether a hook went on to run the
// translated body.
void orig_80005000(Ctx& c) { testLog(c, osguest::kHvqmInitMark); }
// The result comes from guest memory, so it can be changed without changing this code.
void orig_80005100(Ctx& c) { c.r[3] = rd32(osguest::kPictureVar); }
void orig_80005200(Ctx& c) { testLog(c, osguest::kForceStopMark); }
void orig_80005300(Ctx& c) {
    testLog(c, osguest::kCheckReadyMark);
    c.r[3] = 1;
}
void orig_80005400(Ctx& c) { testLog(c, osguest::kPalFrameMark); }

namespace {
using namespace osguest;
// Hooked functions are listed with their f_* entries, so a call by address goes through the hook
// as well.
const FuncEntry kFuncs[] = {
    {kScriptFn, &f_80003000},     {kInitRegisters, &f_80004000}, {kOSInitFn, &f_80004100},
    {kInitUserFn, &f_80004200},   {kSetArenaLoFn, &f_80004300},  {kSetArenaHiFn, &f_80004400},
    {kMainFn, &f_80004500},       {kCtorFn0, &f_80004600},       {kCtorFn1, &f_80004700},
    {kCtorFn2, &f_80004800},      {kAlarmHandlerFn, &f_80004900}, {kRetraceCbFn, &f_80004A00},
    {kHvqmInitFn, &f_80005000},   {kGetPictureFn, &f_80005100},  {kForceStopFn, &f_80005200},
    {kCheckReadyFn, &f_80005300}, {kPalFrameFn, &f_80005400},
};
// Names the same functions as kFuncs. For the hooked ones the name is also the string their entry
// looks up.
const SymEntry kSyms[] = {
    {"run_script", kScriptFn},         {"__init_registers", kInitRegisters}, {"OSInit", kOSInitFn},
    {"__init_user", kInitUserFn},      {"OSSetArenaLo", kSetArenaLoFn},      {"OSSetArenaHi", kSetArenaHiFn},
    {"main", kMainFn},                 {"ctor_0", kCtorFn0},                 {"ctor_1", kCtorFn1},
    {"ctor_2", kCtorFn2},              {"alarm_handler", kAlarmHandlerFn},   {"retrace_cb", kRetraceCbFn},
    {"Snc_HVQM_Init", kHvqmInitFn},    {"Snc_GetPicture", kGetPictureFn},    {"Snc_HVQM_ForceStop", kForceStopFn},
    {"StreamSyncCheckReady", kCheckReadyFn}, {"palfn_80007844", kPalFrameFn},
};
// Holds only the hooked functions. A hook that reached its body through kFuncs would enter itself
// again.
const FuncEntry kOrig[] = {
    {kHvqmInitFn, &orig_80005000}, {kGetPictureFn, &orig_80005100}, {kForceStopFn, &orig_80005200},
    {kCheckReadyFn, &orig_80005300}, {kPalFrameFn, &orig_80005400},
};
} // namespace

// A const object at namespace scope is local to its file by default; extern makes the symbol
// visible outside. The counts come from the arrays, so added entries are included by themselves.
extern const GameModule kGameModule = {
    kModuleAbiVersion, "GTKE52", kFuncs, sizeof kFuncs / sizeof kFuncs[0], kSyms, sizeof kSyms / sizeof kSyms[0],
    kOrig, sizeof kOrig / sizeof kOrig[0]};

} // namespace recomp
