// Scripts in guest memory for the script functions of the runtime tests' guest modules, the threads
// that run them, and the guest set-up those tests share.
#pragma once

#include "recomp/ctx.h"
#include "recomp/guest_memory.h"
#include "recomp/module_loader.h"
#include "recomp/sched.h"

#include <gtest/gtest.h>

#include <string>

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

} // namespace tktest
