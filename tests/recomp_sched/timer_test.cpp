// The timer service driven by a hand-moved clock: order of equal deadlines, immediate timers and
// a newly armed earlier timer overtaking the one being waited for.
#include "recomp/core/timer_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace schedtest {
namespace {

using namespace recomp;
using namespace recomp::sched;
using ::testing::ElementsAre;

class HandClock final : public TimerClock {
public:
    std::atomic<s64> t{1'000'000'000};
    TimerService* service = nullptr;
    s64 now() override { return t.load(); }
    // Only arming or moving the clock wakes the timer thread.
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, s64) override { cv.wait(lock); }
    void spin(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) override { cv.wait(lock); }
    void advance(double seconds) {
        t += static_cast<s64>(seconds * 1e9);
        service->notify();
    }
};

std::mutex gPostedMu;
std::vector<int> gPosted;
std::atomic<bool> gStop{false};

// Each handler, once posted, records its id (the test's stand-in for postInterrupt).
void recordPost(IrqHandler h) {
    Ctx c;
    h(c);
}
bool stopNow() { return gStop.load(); }

IrqHandler tagged(int id) {
    return [id](Ctx&) {
        std::lock_guard<std::mutex> g(gPostedMu);
        gPosted.push_back(id);
    };
}

std::vector<int> posted() {
    std::lock_guard<std::mutex> g(gPostedMu);
    return gPosted;
}

bool waitPosted(size_t n) {
    for (int i = 0; i < 20000; i++) {
        if (posted().size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    return false;
}

class Timers : public ::testing::Test {
protected:
    void SetUp() override {
        clock = new HandClock; // the timer thread is detached: both live for the process
        service = new TimerService(*clock, &recordPost, &stopNow);
        clock->service = service;
        std::lock_guard<std::mutex> g(gPostedMu);
        gPosted.clear();
    }
    void TearDown() override {
        gStop = true;
        service->notify();
    }
    HandClock* clock;
    TimerService* service;
};

TEST_F(Timers, EqualDeadlinesFireInArmOrder) {
    service->arm(0.010, tagged(1));
    service->arm(0.010, tagged(2));
    service->arm(0.005, tagged(0));
    service->arm(0.010, tagged(3));
    clock->advance(0.004);
    clock->advance(0.0005); // inside the final 3 ms: still waiting
    EXPECT_TRUE(posted().empty());
    clock->advance(0.0005);
    ASSERT_TRUE(waitPosted(1));
    clock->advance(0.005);
    ASSERT_TRUE(waitPosted(4));
    EXPECT_THAT(posted(), ElementsAre(0, 1, 2, 3));
    EXPECT_EQ(service->pending(), 0u);
}

TEST_F(Timers, ZeroDelayAndAnEarlierTimerOvertakeAWaitingOne) {
    service->arm(5.0, tagged(9));
    // The thread now waits for the 5 s timer; arming fires the new ones without the clock moving.
    service->arm(0.0, tagged(1));
    ASSERT_TRUE(waitPosted(1));
    service->arm(0.0, tagged(2));
    ASSERT_TRUE(waitPosted(2));
    EXPECT_THAT(posted(), ElementsAre(1, 2));
    clock->advance(5.0);
    ASSERT_TRUE(waitPosted(3));
    EXPECT_THAT(posted(), ElementsAre(1, 2, 9));
}

} // namespace
} // namespace schedtest
