// Test environment of the OS replacements: guest memory, the test module loaded, the calls the
// guest scripts make, an event log of what guest code reported, and script building.
#pragma once

#include "support/guest_harness.h"
#include "support/wait_until.h"

#include "guest/os_layout.h"
#include "recomp/ctx.h"

#include "guest_flag.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ostest {

using recomp::u32;
using tktest::guestFlag;
using tktest::raiseGuestFlag;

// Allocates guest memory, loads the test module and sets the interrupt context; once per process.
void setUpGuest();

// One TestLog call: the value and the OSThread of the guest thread that made it (0 elsewhere).
using Event = tktest::GuestEvent;
std::vector<Event> events();
std::vector<u32> eventValues();
void clearEvents();

// Fast-forward at that speed (TK_FF_SPEED) through the cutscene-skip driver, taken at a frame end;
// 0 puts the driver back to start-up, not fast-forwarding.
void setFastForward(double speed);
// Waits until value has been logged (count times); false after the timeout.
bool waitForEvent(u32 value, int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));
using tktest::waitUntil; // polls a condition; false after the timeout

// Calls a host replacement by name on ctx, as translated code would; r3 after the call.
using tktest::callHle;

// A script in guest memory for the script function.
class Script : public tktest::GuestScript<Script> {
public:
    using GuestScript::GuestScript;
    Script& set(u32 reg, u32 value) { return op(osguest::kOpSet, reg, value); }
    Script& call(u32 sdk) { return op(osguest::kOpCall, sdk); }
    Script& log(u32 v) { return op(osguest::kOpLog, v); }
    Script& logR3() { return op(osguest::kOpLogR3); }
    Script& end() { return op(osguest::kOpEnd); }
};

// Guest memory areas for tests.
inline u32 osThreadAddr(int i) { return 0x80010000 + i * 0x400; }
inline u32 stackTop(int i) { return 0x80080000 + i * 0x2000; }
inline u32 scriptAddr(int i) { return 0x80040000 + i * 0x400; }
inline u32 dataAddr(int i) { return 0x80030000 + i * 0x40; }
inline u32 flagAddr(int i) { return 0x80038000 + i * 4; }

// A guest thread running a script, created and resumed.
bool startScriptThread(int i, int priority, const Script& script);

// Captured standard output lines that start with prefix.
std::vector<std::string> linesWith(const std::string& output, const std::string& prefix);

} // namespace ostest
