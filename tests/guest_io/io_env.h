// Test environment of the disc, ARAM and card replacements: guest memory and the test module,
// the pairs guest code logs, scripts that call replacements by name on guest threads, a disc
// image, and a timer and clock the test drives by hand.
#pragma once

#include "support/guest_harness.h"
#include "support/wait_until.h"

#include "guest/io_layout.h"
#include "recomp/core/host_clock.h"
#include "recomp/core/sched.h"
#include "recomp/ctx.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace iotest {

using recomp::u32;

// Allocates guest memory, loads the test module and sets the interrupt context; once per process.
void setUpGuest();

// The (r3, r4) pairs that guest code logged, in order.
std::vector<std::pair<u32, u32>> events();
void clearEvents();
// Waits until `count` pairs have been logged; false after the timeout.
bool waitForEvents(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
using tktest::waitUntil; // polls a condition; false after the timeout

// Calls a replacement by name on a context, as translated code would (here on the test thread).
using tktest::callHle;

// A script in guest memory for the script function; names of called functions are stored after it.
class Script : public tktest::GuestScript<Script> {
public:
    explicit Script(u32 addr) : GuestScript(addr), strings_(addr + 0x300) {}
    Script& set(u32 reg, u32 value) { return op(ioguest::kOpSet, reg, value); }
    Script& call(const char* sdkName);
    Script& log(u32 v) { return op(ioguest::kOpLog, v); }
    Script& logR3() { return op(ioguest::kOpLogR3); }
    Script& end() { return op(ioguest::kOpEnd); }

private:
    u32 strings_;
};

inline u32 osThreadAddr(int i) { return 0x80010000 + i * 0x400; }
inline u32 stackTop(int i) { return 0x80080000 + i * 0x2000; }
inline u32 scriptAddr(int i) { return 0x80040000 + i * 0x400; }
// Buffers the tests read into and records they pass.
inline u32 bufferAddr(int i) { return 0x80100000 + i * 0x10000; }
inline u32 recordAddr(int i) { return 0x80030000 + i * 0x100; }

// Creates and resumes a guest thread running the script.
bool startScriptThread(int i, int priority, const Script& script);

// Writes a disc image with these files (path, bytes) and opens it in the disc reader.
void openDisc(const std::string& folder, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files,
              const std::string& gameId = "GTKE52");

// Guest bytes.
std::vector<uint8_t> guestBytes(u32 addr, size_t n);
void putString(u32 addr, const std::string& text);

// Timers armed by the replacements are kept here instead of running; the test runs them.
class HeldTimers {
public:
    HeldTimers();
    ~HeldTimers();
    std::vector<double> delays();
    size_t count();
    // Posts every held handler as an interrupt, in arm order, and forgets them.
    void release();
};

// A clock that stays where the test puts it.
class StillClock : public recomp::HostClock {
public:
    explicit StillClock(recomp::s64 now) : now_(now) { recomp::testing::setHostClock(this); }
    ~StillClock() override { recomp::testing::setHostClock(nullptr); }
    recomp::s64 now() override { return now_; }
    void sleepUntil(recomp::s64) override {}
    void yield() override {}

private:
    recomp::s64 now_;
};

} // namespace iotest
