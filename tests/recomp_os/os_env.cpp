// The OS tests' environment and the test calls their guest code makes.
#include "os_env.h"

#include "recomp/core/guest_calls.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/hle.h"
#include "recomp/core/module_loader.h"
#include "recomp/core/sched.h"
#include "recomp/patches/cutscene_skip.h"

#include "guest_flag.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

namespace ostest {

using namespace recomp;

// The logged value comes from r3. The entry lands in the one log that events(), eventValues() and
// waitForEvent() read, so a test sees the values in the order guest code reported them.
HLE(TestLog) { tktest::GuestEventLog::instance().add(c.r[3]); }
HLE(TestPause) {
    (void)c;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}
// The answer replaces the address in r3, so guest code that still needs its r3 has to save it
// around this call.
HLE(TestFlag) { c.r[3] = tktest::guestFlag(c.r[3]); }

void setUpGuest() { tktest::setUpGuestOnce(TK_OS_GUEST_MODULE); }

std::vector<Event> events() { return tktest::GuestEventLog::instance().events(); }
std::vector<u32> eventValues() { return tktest::GuestEventLog::instance().values(); }
void clearEvents() { tktest::GuestEventLog::instance().clear(); }

bool waitForEvent(u32 value, int count, std::chrono::milliseconds timeout) {
    return tktest::GuestEventLog::instance().waitFor(value, count, timeout);
}

bool startScriptThread(int i, int priority, const Script& script) {
    return tktest::startScriptThread(osThreadAddr(i), stackTop(i), osguest::kScriptFn, script.addr(), priority);
}

std::vector<std::string> linesWith(const std::string& output, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(output);
    std::string line;
    // rfind with position 0 can match only at the start of the line, so this is a starts-with
    // test; an empty prefix keeps every line.
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

void setFastForward(double speed) {
    if (speed > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", speed);
        setenv("TK_FF_SPEED", text, 1);
    } else {
        unsetenv("TK_FF_SPEED");
    }
    recomp::testing::resetSkip();
    // Zero or less ends here, with the variable removed and the driver reset.
    if (speed <= 0) return;
    recomp::requestFastForward(true);
    // The request is only taken at a frame end, so one retrace is run by hand.
    recomp::skip::retrace();
}

} // namespace ostest
