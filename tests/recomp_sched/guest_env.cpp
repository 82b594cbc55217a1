// The scheduler tests' environment and the SDK calls their guest code makes.
#include "guest_env.h"

#include "recomp/core/guest_calls.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/hle.h"
#include "recomp/core/module_loader.h"
#include "recomp/core/sched.h"

#include "guest_flag.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace schedtest {

using namespace recomp;

namespace {

// Guards the gate flags and the waiter count. Openings and arrivals share one condition variable,
// so a woken thread rechecks its own gate.
std::mutex gMu;
std::condition_variable gCv;
// Valid gates are 0 to 15. Nothing closes a gate again, so later waits on an opened one pass
// straight through.
bool gGateOpen[16];
int gGateWaiters = 0;

} // namespace

// The SDK calls of the guest scripts, registered under test names.
HLE(TestLog) { tktest::GuestEventLog::instance().add(c.r[3]); }
HLE(TestResume) { c.r[3] = static_cast<u32>(sched::resume(c.r[3])); }
HLE(TestSuspend) { c.r[3] = static_cast<u32>(sched::suspend(c.r[3])); }
HLE(TestSleep) { sched::sleepOn(c.r[3]); }
HLE(TestWakeup) { sched::wakeup(c.r[3]); }
HLE(TestCancel) { sched::cancel(c.r[3]); }
HLE(TestExit) { sched::exitCurrent(c.r[3]); }
HLE(TestPause) { std::this_thread::sleep_for(std::chrono::microseconds(50)); }
HLE(TestFlag) { c.r[3] = tktest::guestFlag(c.r[3]); }
HLE(TestRaiseFlag) { tktest::raiseGuestFlag(c.r[3]); }
HLE(TestBlockInHost) { blockInHost(c.r[3]); }

// The lock's scope ends before the CPU is requested again. That request may wait for another guest
// thread, and with gMu still held openGate and gateWaiters would block meanwhile. The waiter count
// also drops first, so a test can see the host wait end while another thread still holds the CPU.
void blockInHost(u32 gate) {
    sched::releaseCpu();
    {
        std::unique_lock<std::mutex> lock(gMu);
        gGateWaiters++;
        gCv.notify_all();
        gCv.wait(lock, [&] { return gGateOpen[gate]; });
        gGateWaiters--;
    }
    sched::reacquireCpu();
}

void setUpGuest() {
    Ctx irq;
    irq.r[2] = 0x80500000;
    irq.r[13] = 0x80510000;
    tktest::setUpGuestOnce(TK_SCHED_GUEST_MODULE, irq);
}

std::vector<Event> events() { return tktest::GuestEventLog::instance().events(); }
std::vector<u32> eventValues() { return tktest::GuestEventLog::instance().values(); }

bool waitForEvent(u32 value, std::chrono::milliseconds timeout) {
    return tktest::GuestEventLog::instance().waitFor(value, 1, timeout);
}

void openGate(u32 i) {
    std::lock_guard<std::mutex> g(gMu);
    gGateOpen[i] = true;
    gCv.notify_all();
}

int gateWaiters() {
    std::lock_guard<std::mutex> g(gMu);
    return gGateWaiters;
}

bool createScriptThread(int i, int priority, const Script& script, u32 attr) {
    // The stack is passed by its high end: thread 1 gets 80082000 down to 80081000.
    return sched::create(osThreadAddr(i), schedguest::kScriptFn, script.addr(), stackTop(i), 0x1000, priority, attr);
}

// Captures only the script's guest address, so the handler may outlive the Script object, but the
// script's words must stay in guest memory until it has run.
std::function<void(Ctx&)> scriptHandler(const Script& script) {
    u32 addr = script.addr();
    return [addr](Ctx& c) { callGuest(c, schedguest::kScriptFn, addr); };
}

} // namespace schedtest
