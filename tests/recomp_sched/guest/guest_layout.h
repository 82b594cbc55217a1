// Guest addresses and script operations shared by the scheduler tests and their guest code.
// Freestanding: included by the test module too.
#pragma once

namespace schedguest {

using u32 = __UINT32_TYPE__;

// Guest functions of the test module.
inline constexpr u32 kScriptFn = 0x80003000; // r3 = script address
inline constexpr u32 kWorkerFn = 0x80003100; // r3 = worker block
inline constexpr u32 kTickFn = 0x80003200;   // stress timer interrupt
inline constexpr u32 kSpinFn = 0x80003300;   // r3 = flag address: polls until it is non-zero

// Script operations: pairs of words (op, a); store ops take one more word (the value).
enum : u32 {
    kOpEnd = 0,       // return from the thread function (exit value r3)
    kOpLog = 1,       // TestLog(a)
    kOpLogR3 = 2,     // TestLog(r3): the result of the previous call
    kOpSetR3 = 3,     // r3 = a
    kOpResume = 4,    // r3 = resume(a)
    kOpSuspend = 5,   // r3 = suspend(a)
    kOpSleep = 6,     // sleepOn(a)
    kOpWake = 7,      // wakeup(a)
    kOpCancel = 8,    // cancel(a)
    kOpExit = 9,      // exitCurrent(a)
    kOpBlockHost = 10,// releaseCpu, wait for host gate a, reacquireCpu
    kOpEeOff = 11,    // msr EE off
    kOpEeOn = 12,     // msr EE on, then poll
    kOpStore = 13,    // wr32(a, value)
    kOpStore16 = 14,  // wr16(a, value)
    kOpStore8 = 15,   // wr8(a, value)
    kOpWaitFlag = 16, // poll until the flag at a is non-zero (TestFlag)
    kOpPoll = 17,     // one poll
    kOpRaiseFlag = 18,// TestRaiseFlag(a): the test thread waits for it
};

// Stress test data.
inline constexpr u32 kStressWorkers = 8;
inline constexpr u32 kStressCounter = 0x80100000;
inline constexpr u32 kStressInside = 0x80100004;
inline constexpr u32 kStressViolations = 0x80100008;
inline constexpr u32 kStressTicks = 0x8010000C;
inline constexpr u32 kStressScratch = 0x80100010;
inline constexpr u32 kStressStop = 0x80100014; // non-zero: each worker ends at its next pass or token wait
inline constexpr u32 kStressTokens = 0x80100100; // one word per worker
inline constexpr u32 kStressQueues = 0x80100200; // one 8-byte thread queue per worker
inline constexpr u32 kStressWorkerBlocks = 0x80100400; // kWorkerSize bytes per worker

// Worker block fields.
inline constexpr u32 kWorkerIterations = 0x00;
inline constexpr u32 kWorkerMyTokens = 0x04;
inline constexpr u32 kWorkerMyQueue = 0x08;
inline constexpr u32 kWorkerNextTokens = 0x0C;
inline constexpr u32 kWorkerNextQueue = 0x10;
inline constexpr u32 kWorkerStamp = 0x14; // non-zero: BenchStamp after each token taken
inline constexpr u32 kWorkerHostWait = 0x18; // non-zero: TestHostWait(value - 1) after each token taken
inline constexpr u32 kWorkerPasses = 0x1C; // written by the worker: the passes it has made
inline constexpr u32 kWorkerSize = 0x20;

} // namespace schedguest
