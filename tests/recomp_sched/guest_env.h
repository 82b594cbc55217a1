// Test environment: guest memory, the test module loaded, the SDK calls the guest scripts use,
// an event log of what guest code reported, and host gates for threads blocked in host code.
#pragma once

#include "support/guest_harness.h"
#include "support/wait_until.h"

#include "guest/guest_layout.h"
#include "recomp/ctx.h"

#include "guest_flag.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace schedtest {

using recomp::u32;
using tktest::guestFlag;
using tktest::raiseGuestFlag;

// Allocates guest memory, loads the test module and sets the interrupt context; once per process.
void setUpGuest();

// One TestLog call: the value and the OSThread of the guest thread that made it (0 on a host
// thread that drains interrupts as no guest thread).
using Event = tktest::GuestEvent;
std::vector<Event> events();
std::vector<u32> eventValues();
// Waits until `value` has been logged; false after the timeout.
bool waitForEvent(u32 value, std::chrono::milliseconds timeout = std::chrono::seconds(10));
using tktest::waitUntil; // polls a condition; false after the timeout

// Opens host gate i, ending the host wait of a thread in kOpBlockHost i.
void openGate(u32 i);
// Threads currently waiting at a gate.
int gateWaiters();
// What kOpBlockHost i does, for host code on a guest thread: releases the guest CPU, waits for
// gate i and takes the CPU back.
void blockInHost(u32 gate);

// A script in guest memory for the script function.
class Script : public tktest::GuestScript<Script> {
public:
    using GuestScript::GuestScript;
    // An operation with a value word after its pair (a store of `value` at `addr`, or a register set).
    Script& store(u32 op, u32 addr, u32 value) { return this->op(op, addr, value); }
    Script& log(u32 v) { return op(schedguest::kOpLog, v); }
    Script& end() { return op(schedguest::kOpEnd); }
};

// Guest memory areas for tests: OSThreads, stacks, scripts, queues and flags.
inline u32 osThreadAddr(int i) { return 0x80010000 + i * 0x400; }
inline u32 stackTop(int i) { return 0x80080000 + i * 0x2000; }
inline u32 scriptAddr(int i) { return 0x80040000 + i * 0x400; }
inline u32 queueAddr(int i) { return 0x80030000 + i * 8; }
inline u32 flagAddr(int i) { return 0x80038000 + i * 4; }

// create() of a script thread with the test's stack layout.
bool createScriptThread(int i, int priority, const Script& script, u32 attr = 0);

// A handler that runs a guest script on the interrupt context.
std::function<void(recomp::Ctx&)> scriptHandler(const Script& script);

} // namespace schedtest
