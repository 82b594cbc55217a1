// The OS tests' environment and the test calls their guest code makes.
#include "os_env.h"

#include "recomp/guest_calls.h"
#include "recomp/guest_memory.h"
#include "recomp/hle.h"
#include "recomp/module_loader.h"
#include "recomp/sched.h"

#include "guest_flag.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

namespace ostest {

using namespace recomp;

namespace {
// Never destroyed: timer, retrace and guest threads may still log while the process exits.
struct Log {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;
};
Log& eventLog() {
    static Log* l = new Log;
    return *l;
}
} // namespace


HLE(TestLog) {
    std::lock_guard<std::mutex> g(eventLog().mu);
    eventLog().events.push_back({c.r[3], sched::currentThreadAddress()});
    eventLog().cv.notify_all();
}
HLE(TestPause) {
    (void)c;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}
HLE(TestFlag) { c.r[3] = tktest::guestFlag(c.r[3]); }

void setUpGuest() { tktest::setUpGuestOnce(TK_OS_GUEST_MODULE); }

std::vector<Event> events() {
    std::lock_guard<std::mutex> g(eventLog().mu);
    return eventLog().events;
}

std::vector<u32> eventValues() {
    std::vector<u32> v;
    for (const Event& e : events()) v.push_back(e.value);
    return v;
}

void clearEvents() {
    std::lock_guard<std::mutex> g(eventLog().mu);
    eventLog().events.clear();
}

bool waitForEvent(u32 value, int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(eventLog().mu);
    return eventLog().cv.wait_for(lock, timeout, [&] {
        int n = 0;
        for (const Event& e : eventLog().events) n += e.value == value;
        return n >= count;
    });
}

bool startScriptThread(int i, int priority, const Script& script) {
    return tktest::startScriptThread(osThreadAddr(i), stackTop(i), osguest::kScriptFn, script.addr(), priority);
}

std::vector<std::string> linesWith(const std::string& output, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

} // namespace ostest
