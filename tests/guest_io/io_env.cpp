// The replacement tests' environment and the log call their guest code makes.
#include "io_env.h"

#include "easel/dvd/dvd.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/hle.h"
#include "recomp/core/module_loader.h"
#include "support/gcm_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <thread>

namespace iotest {

using namespace recomp;

namespace {

// Never destroyed: timer and guest threads may still log while the process exits.
struct Log {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<u32, u32>> pairs;
};
Log& eventLog() {
    static Log* l = new Log;
    return *l;
}

// Timers armed while the hook is installed: each delay in seconds with its handler, in arm order.
// `mu` is needed because replacements may arm them from other threads while the test reads the
// list.
struct Held {
    std::mutex mu;
    std::vector<std::pair<double, sched::IrqHandler>> timers;
};
Held& held() {
    static Held* h = new Held;
    return *h;
}

void holdTimer(double seconds, sched::IrqHandler h) {
    std::lock_guard<std::mutex> g(held().mu);
    held().timers.emplace_back(seconds, std::move(h));
}

} // namespace

HLE(TestLogPair) {
    std::lock_guard<std::mutex> g(eventLog().mu);
    // Guest code passes its values in r3 and r4, so the pair is taken straight from the calling
    // context.
    eventLog().pairs.emplace_back(c.r[3], c.r[4]);
    eventLog().cv.notify_all();
}

void setUpGuest() { tktest::setUpGuestOnce(TK_IO_GUEST_MODULE); }

std::vector<std::pair<u32, u32>> events() {
    std::lock_guard<std::mutex> g(eventLog().mu);
    return eventLog().pairs;
}

void clearEvents() {
    std::lock_guard<std::mutex> g(eventLog().mu);
    eventLog().pairs.clear();
}

// `count` is the total since the last clearEvents, not the number of new pairs, and more pairs
// than that also satisfy it.
bool waitForEvents(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(eventLog().mu);
    return eventLog().cv.wait_for(lock, timeout, [&] { return eventLog().pairs.size() >= count; });
}

Script& Script::call(const char* sdkName) {
    putString(strings_, sdkName);
    const u32 at = strings_;
    // Moves past the name and its null, rounded up to a whole word: "DVDClose" takes 9 bytes, so
    // the next name starts 12 further on. Names begin 0x300 after the script's start, so longer
    // scripts would run into them.
    strings_ += static_cast<u32>(std::strlen(sdkName) + 1 + 3) & ~3u;
    return op(ioguest::kOpCall, at);
}

bool startScriptThread(int i, int priority, const Script& script) {
    return tktest::startScriptThread(osThreadAddr(i), stackTop(i), ioguest::kScriptFn, script.addr(), priority);
}

void openDisc(const std::string& folder, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files,
              const std::string& gameId) {
    tktest::GcmOptions options;
    options.gameId = gameId;
    for (const auto& [path, bytes] : files) options.files.emplace_back(path, bytes);
    const std::string image = folder + "/disc.iso";
    std::string error;
    // A failed ASSERT returns from this function only; the calling test goes on unless it checks
    // for the failure.
    ASSERT_TRUE(tktest::writeGcm(image, options, &error)) << error;
    ASSERT_TRUE(easel_dvd_open_image(image.c_str()));
}

std::vector<uint8_t> guestBytes(u32 addr, size_t n) {
    const u8* p = hostp(addr);
    return {p, p + n};
}

// The extra byte copies the terminating null, which guest-side readers need.
void putString(u32 addr, const std::string& text) { std::memcpy(hostp(addr), text.c_str(), text.size() + 1); }

HeldTimers::HeldTimers() { recomp::testing::setHostTimer(&holdTimer); }
// Unhooks before clearing, so timers armed later don't join the list. Handlers still held are
// dropped without running.
HeldTimers::~HeldTimers() {
    recomp::testing::setHostTimer(nullptr);
    std::lock_guard<std::mutex> g(held().mu);
    held().timers.clear();
}

std::vector<double> HeldTimers::delays() {
    std::lock_guard<std::mutex> g(held().mu);
    std::vector<double> out;
    for (const auto& t : held().timers) out.push_back(t.first);
    return out;
}

size_t HeldTimers::count() {
    std::lock_guard<std::mutex> g(held().mu);
    return held().timers.size();
}

void HeldTimers::release() {
    std::vector<std::pair<double, sched::IrqHandler>> timers;
    {
        std::lock_guard<std::mutex> g(held().mu);
        // Taking the whole list under the lock and posting after it is freed lets a handler arm a
        // new timer without deadlock; that one waits for the next release.
        timers.swap(held().timers);
    }
    for (auto& t : timers) sched::postInterrupt(std::move(t.second));
}

} // namespace iotest
