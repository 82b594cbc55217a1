// What the runtime tests that run a guest module share: its set-up, scripts for its script function
// and the threads that run them, calls of the host replacements by name, and the log of what guest
// code reported.
#pragma once

#include "recomp/core/guest_memory.h"
#include "recomp/core/hle.h"
#include "recomp/core/module_loader.h"
#include "recomp/core/sched.h"
#include "recomp/ctx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace tktest {

// Writes a script as pairs of words (op, a), some ops followed by a value word. What the operations
// mean is the test module's own; `Self` (the test's script type) names them.
template <class Self>
class GuestScript {
public:
    explicit GuestScript(recomp::u32 addr) : addr_(addr), pc_(addr) {}
    Self& op(recomp::u32 op, recomp::u32 a = 0) {
        recomp::wr32(pc_, op);
        recomp::wr32(pc_ + 4, a);
        pc_ += 8;
        return static_cast<Self&>(*this);
    }
    // An operation with a value word after its pair.
    Self& op(recomp::u32 op, recomp::u32 a, recomp::u32 value) {
        this->op(op, a);
        recomp::wr32(pc_, value);
        pc_ += 4;
        return static_cast<Self&>(*this);
    }
    recomp::u32 addr() const { return addr_; }

private:
    recomp::u32 addr_, pc_;
};

// Creates and resumes a guest thread (its OSThread at `thread`, a 4 KiB stack below `stackTop`) that
// runs `scriptFn` with the script's address.
inline bool startScriptThread(recomp::u32 thread, recomp::u32 stackTop, recomp::u32 scriptFn, recomp::u32 script,
                              int priority) {
    if (!recomp::sched::create(thread, scriptFn, script, stackTop, 0x1000, priority, 0)) return false;
    recomp::sched::resume(thread);
    // Nobody holds the guest CPU: a no-op interrupt makes the poster pick a thread.
    recomp::sched::postInterrupt([](recomp::Ctx&) {});
    return true;
}

// Allocates guest memory, loads the test module and sets `irq` as the interrupt context (its stack
// at 0x80300000); once per process.
inline void setUpGuestOnce(const char* module, const recomp::Ctx& irq = {}) {
    static bool done = false;
    if (done) return;
    done = true;
    recomp::g_mem = recomp::allocGuestMemory();
    ASSERT_NE(recomp::g_mem, nullptr);
    std::string error;
    ASSERT_TRUE(recomp::loadGameModule(module, error)) << error;
    recomp::sched::setInterruptContext(irq, 0x80300000);
}

// Calls a replacement by name on a context, as translated code would (here on the calling thread); r3
// after the call.
inline recomp::u32 callHle(const char* name, recomp::Ctx& ctx) {
    const recomp::HleFn fn = recomp::hleLookup(name);
    EXPECT_NE(fn, nullptr) << name << " is not registered";
    if (fn) fn(ctx);
    return ctx.r[3];
}
// The same with the arguments in r3, r4, ... of a fresh context.
inline recomp::u32 callHle(const char* name, std::initializer_list<recomp::u32> args) {
    recomp::Ctx c;
    int reg = 3;
    for (recomp::u32 a : args) c.r[reg++] = a;
    return callHle(name, c);
}

// One report of guest code: the value and the OSThread of the guest thread that made it (0 on a
// host thread that drains interrupts as no guest thread).
struct GuestEvent {
    recomp::u32 value;
    recomp::u32 thread;
};

// What guest code reports through the test module's log call, in order.
class GuestEventLog {
public:
    // The process's log. Never destroyed: timer, retrace and guest threads may still report while
    // the process exits.
    static GuestEventLog& instance() {
        static GuestEventLog* log = new GuestEventLog;
        return *log;
    }
    // Records a report made on the calling thread.
    void add(recomp::u32 value) {
        std::lock_guard<std::mutex> g(mu_);
        events_.push_back({value, recomp::sched::currentThreadAddress()});
        cv_.notify_all();
    }
    std::vector<GuestEvent> events() {
        std::lock_guard<std::mutex> g(mu_);
        return events_;
    }
    std::vector<recomp::u32> values() {
        std::vector<recomp::u32> v;
        for (const GuestEvent& e : events()) v.push_back(e.value);
        return v;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        events_.clear();
    }
    // Waits until `value` has been reported `count` times; false after the timeout.
    bool waitFor(recomp::u32 value, int count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            int n = 0;
            for (const GuestEvent& e : events_) n += e.value == value;
            return n >= count;
        });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<GuestEvent> events_;
};

} // namespace tktest
