// Guest addresses, SDK call numbers and script operations shared by the OS tests and their guest
// code. Freestanding: included by the test module too.
#pragma once

namespace osguest {

using u32 = __UINT32_TYPE__;

// Guest functions of the test module.
inline constexpr u32 kScriptFn = 0x80003000;       // r3 = script address
inline constexpr u32 kInitRegisters = 0x80004000;  // __init_registers: the test writes its words
inline constexpr u32 kOSInitFn = 0x80004100;       // OSInit (an SDK call)
inline constexpr u32 kInitUserFn = 0x80004200;     // __init_user (an SDK call)
inline constexpr u32 kSetArenaLoFn = 0x80004300;   // OSSetArenaLo: stores r3 at kArenaLoVar
inline constexpr u32 kSetArenaHiFn = 0x80004400;   // OSSetArenaHi: stores r3 at kArenaHiVar
inline constexpr u32 kMainFn = 0x80004500;         // main: logs kMainMark, returns kMainResult
inline constexpr u32 kCtorFn0 = 0x80004600;        // static constructors: log kCtorMark + i
inline constexpr u32 kCtorFn1 = 0x80004700;
inline constexpr u32 kCtorFn2 = 0x80004800;
inline constexpr u32 kAlarmHandlerFn = 0x80004900; // logs r3 (the alarm)
inline constexpr u32 kRetraceCbFn = 0x80004A00;    // logs kRetraceMark | r3 (the retrace count)

// Hooked game functions: the entry calls the host hook, the translated body logs its mark.
inline constexpr u32 kHvqmInitFn = 0x80005000;
inline constexpr u32 kGetPictureFn = 0x80005100;   // body: r3 = the word at kPictureVar
inline constexpr u32 kForceStopFn = 0x80005200;
inline constexpr u32 kCheckReadyFn = 0x80005300;   // body: logs kCheckReadyMark, r3 = 1
inline constexpr u32 kPalFrameFn = 0x80005400;     // palfn_80007844; body logs kPalFrameMark

inline constexpr u32 kArenaLoVar = 0x80006000;
inline constexpr u32 kArenaHiVar = 0x80006004;
inline constexpr u32 kPictureVar = 0x80006008;

inline constexpr u32 kMainMark = 0x3A1;
inline constexpr u32 kMainResult = 7;
inline constexpr u32 kCtorMark = 0xC00;
inline constexpr u32 kRetraceMark = 0x10000000;
inline constexpr u32 kHvqmInitMark = 0xA1;
inline constexpr u32 kForceStopMark = 0xA3;
inline constexpr u32 kCheckReadyMark = 0xA4;
inline constexpr u32 kPalFrameMark = 0xA5;

// SDK functions a script can call, by number (kSdkNames in the guest code).
enum : u32 {
    kSdkSend = 0, kSdkJam, kSdkReceive, kSdkLock, kSdkTryLock, kSdkUnlock, kSdkDisable, kSdkRestore,
    kSdkWaitRetrace, kSdkYield, kSdkGate, kSdkCount
};

// Script operations: pairs of words (op, a); kOpSet takes a third word (the value).
enum : u32 {
    kOpEnd = 0,      // return
    kOpLog = 1,      // TestLog(a)
    kOpLogR3 = 2,    // TestLog(r3)
    kOpSet = 3,      // r[a] = value
    kOpCall = 4,     // SDK function number a with the registers as set
    kOpWaitFlag = 5, // poll (with a pause) until the flag at a is non-zero (TestFlag)
    kOpLogWord = 6,  // TestLog(word at a)
};

} // namespace osguest
