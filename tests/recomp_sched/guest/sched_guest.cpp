// Guest code for the scheduler tests, written as translated functions are: against ctx.h only,
// SDK calls through hleLookup, guest memory through the inline helpers, polls at back edges.
#include "recomp/module_abi.h"

#include "guest_layout.h"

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

} // namespace

// f_80003000: runs a script of operations from guest memory at r3 (see guest_layout.h).
void f_80003000(Ctx& c) {
    using namespace schedguest;
    c.enter(kScriptFn);
    u32 pc = c.r[3];
    for (;;) {
        u32 op = rd32(pc);
        u32 a = rd32(pc + 4);
        pc += 8;
        switch (op) {
        case kOpEnd: return;
        case kOpLog: c.r[3] = a; TK_SDK_CALL("TestLog", c); break;
        case kOpLogR3: TK_SDK_CALL("TestLog", c); break;
        case kOpSetR3: c.r[3] = a; break;
        case kOpResume: c.r[3] = a; TK_SDK_CALL("TestResume", c); break;
        case kOpSuspend: c.r[3] = a; TK_SDK_CALL("TestSuspend", c); break;
        case kOpSleep: c.r[3] = a; TK_SDK_CALL("TestSleep", c); break;
        case kOpWake: c.r[3] = a; TK_SDK_CALL("TestWakeup", c); break;
        case kOpCancel: c.r[3] = a; TK_SDK_CALL("TestCancel", c); break;
        case kOpExit: c.r[3] = a; TK_SDK_CALL("TestExit", c); break;
        case kOpBlockHost: c.r[3] = a; TK_SDK_CALL("TestBlockInHost", c); break;
        case kOpEeOff: c.msr &= ~0x8000u; break;
        case kOpEeOn:
            // OSRestoreInterrupts: re-enabling services what arrived meanwhile.
            c.msr |= 0x8000u;
            c.poll();
            break;
        case kOpStore: wr32(a, rd32(pc)); pc += 4; break;
        case kOpStore16: wr16(a, rd32(pc)); pc += 4; break;
        case kOpStore8: wr8(a, rd32(pc)); pc += 4; break;
        case kOpWaitFlag:
            // Flags are shared with host test threads: read through a call that reads atomically.
            for (u32 keep = c.r[3];;) {
                c.r[3] = a;
                TK_SDK_CALL("TestFlag", c);
                u32 v = c.r[3];
                c.r[3] = keep;
                if (v) break;
                c.poll();
                TK_SDK_CALL("TestPause", c);
            }
            break;
        case kOpPoll: c.poll(); break;
        case kOpRaiseFlag: {
            u32 keep = c.r[3];
            c.r[3] = a;
            TK_SDK_CALL("TestRaiseFlag", c);
            c.r[3] = keep;
            break;
        }
        default: c.unimplemented(pc - 8, op);
        }
    }
}

// f_80003100: one ring worker of the stress test. r3 = its worker block.
// Waits for a token, bumps the shared counter without any scheduling point in between (a second
// host thread running guest code at the same time would lose increments or see `inside` set),
// passes a token on and polls for interrupts. With a host wait it gives the guest CPU away after
// taking each token and takes it back before the counter. It ends after its iterations, or once the
// stop word is set (a worker waiting for a token sees it at its next wake-up, a spurious one of the
// timer's if none other comes); its block says how many passes it made.
void f_80003100(Ctx& c) {
    using namespace schedguest;
    c.enter(kWorkerFn);
    u32 w = c.r[3];
    u32 iterations = rd32(w + kWorkerIterations);
    u32 myTokens = rd32(w + kWorkerMyTokens);
    u32 myQueue = rd32(w + kWorkerMyQueue);
    u32 nextTokens = rd32(w + kWorkerNextTokens);
    u32 nextQueue = rd32(w + kWorkerNextQueue);
    u32 stamp = rd32(w + kWorkerStamp);
    u32 hostWait = rd32(w + kWorkerHostWait);
    for (u32 i = 0; i < iterations && rd32(kStressStop) == 0; i++) {
        while (rd32(myTokens) == 0) {
            if (rd32(kStressStop) != 0) return;
            c.r[3] = myQueue;
            TK_SDK_CALL("TestSleep", c);
        }
        wr32(myTokens, rd32(myTokens) - 1);
        if (stamp) TK_SDK_CALL("BenchStamp", c);
        if (hostWait) {
            // Straight from the host wait into the exclusive part: back without the CPU, this
            // thread would meet the running one there.
            c.r[3] = hostWait - 1;
            TK_SDK_CALL("TestHostWait", c);
        }

        if (rd32(kStressInside) != 0) wr32(kStressViolations, rd32(kStressViolations) + 1);
        wr32(kStressInside, 1);
        u32 v = rd32(kStressCounter);
        for (u32 k = 0; k < 16; k++) wr32(kStressScratch, rd32(kStressScratch) * 33u + k);
        wr32(kStressCounter, v + 1);
        wr32(kStressInside, 0);
        wr32(w + kWorkerPasses, i + 1);

        wr32(nextTokens, rd32(nextTokens) + 1);
        c.r[3] = nextQueue;
        TK_SDK_CALL("TestWakeup", c);
        for (u32 k = 0; k < 4; k++) c.poll();
    }
}

// f_80003200: the stress test's timer interrupt, on the interrupt context. Bumps the counter
// under the same exclusion check and wakes one worker's queue (a spurious wake-up: no token).
void f_80003200(Ctx& c) {
    using namespace schedguest;
    c.enter(kTickFn);
    if (rd32(kStressInside) != 0) wr32(kStressViolations, rd32(kStressViolations) + 1);
    wr32(kStressInside, 1);
    u32 v = rd32(kStressCounter);
    u32 ticks = rd32(kStressTicks);
    wr32(kStressCounter, v + 1);
    wr32(kStressTicks, ticks + 1);
    wr32(kStressInside, 0);
    c.r[3] = kStressQueues + (ticks % kStressWorkers) * 8;
    TK_SDK_CALL("TestWakeup", c);
}

// f_80003300: polls until the word at r3 is non-zero (a busy guest loop with its back-edge poll).
void f_80003300(Ctx& c) {
    c.enter(schedguest::kSpinFn);
    u32 flag = c.r[3];
    while (rd32(flag) == 0) c.poll();
}

namespace {
const FuncEntry kFuncs[] = {
    {schedguest::kScriptFn, &f_80003000},
    {schedguest::kWorkerFn, &f_80003100},
    {schedguest::kTickFn, &f_80003200},
    {schedguest::kSpinFn, &f_80003300},
};
const SymEntry kSyms[] = {
    {"run_script", schedguest::kScriptFn},
    {"ring_worker", schedguest::kWorkerFn},
    {"timer_tick", schedguest::kTickFn},
    {"spin_poll", schedguest::kSpinFn},
};
} // namespace

extern const GameModule kGameModule = {kModuleAbiVersion, "GTKE52", kFuncs, 4, kSyms, 4, nullptr, 0};

} // namespace recomp
