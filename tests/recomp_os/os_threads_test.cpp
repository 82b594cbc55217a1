// Message queues, mutexes and interrupt enable on guest threads of the scheduler.
#include "os_env.h"

#include "recomp/core/sched.h"
#include "recomp/release.h"

#include "port/install_state.h"
#include "support/captured_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace ostest {
namespace {

using namespace recomp;
using namespace osguest;
using ::testing::ElementsAre;

// The test thread calls the replacements directly and plays the other side, while scripts on guest
// threads make the calls that may block. The two meet through waiting(), guest flags and the event
// log.
class Threads : public ::testing::Test {
protected:
    void SetUp() override { setUpGuest(); }
    static u32 call(const char* name, u32 r3 = 0, u32 r4 = 0, u32 r5 = 0) { return callHle(name, {r3, r4, r5}); }
    // The handler does nothing. Posting it gives the scheduler an interrupt to service after the
    // test thread itself has made guest threads ready.
    static void kick() { sched::postInterrupt([](Ctx&) {}); }
    // The scheduler mirrors the state into the record under its mutex.
    static bool waiting(int i) {
        // Without the lock this read could race with the scheduler's update of the state.
        std::lock_guard<std::mutex> g(sched::schedMutex());
        return rd16(osThreadAddr(i) + sched::kOsState) == sched::kOsWaiting;
    }
    static bool allExited() { return sched::waitAllExited(10.0); }

    const u32 q = dataAddr(0), array = dataAddr(1), out = dataAddr(2);
    // The word at 0x18 is the slot index of the oldest message and the one at 0x1C the number
    // held. The next message goes to slot (first + held) modulo the count.
    u32 first() const { return rd32(q + 0x18); }
    u32 held() const { return rd32(q + 0x1C); }
    u32 slot(u32 i) const { return rd32(array + 4 * i); }
};

TEST_F(Threads, FullQueueRefusesOrBlocksUntilAReceive) {
    call("OSInitMessageQueue", q, array, 3);
    for (u32 m : {0xD1u, 0xD2u, 0xD3u}) EXPECT_EQ(call("OSSendMessage", q, m, 0), 1u);
    EXPECT_EQ(call("OSSendMessage", q, 0xBAD, 0), 0u); // full, not blocking: nothing changes
    EXPECT_EQ(held(), 3u);
    EXPECT_EQ(first(), 0u);
    EXPECT_THAT((std::vector<u32>{slot(0), slot(1), slot(2)}), ElementsAre(0xD1u, 0xD2u, 0xD3u));

    Script s(scriptAddr(0));
    s.set(3, q).set(4, 0xD4).set(5, 1).call(kSdkSend).logR3().log(100).end();
    ASSERT_TRUE(startScriptThread(0, 10, s));
    ASSERT_TRUE(waitUntil([&] { return waiting(0); }));
    // Nothing is logged yet because the script's send has not returned.
    EXPECT_TRUE(events().empty());

    // This takes slot 0, leaving first at 1 and held at 2. The woken sender then stores into slot
    // (1 + 2) % 3 = 0, which brings held back to 3.
    EXPECT_EQ(call("OSReceiveMessage", q, out, 0), 1u); // wakes the sender
    kick();
    ASSERT_TRUE(allExited());
    EXPECT_THAT(eventValues(), ElementsAre(1u, 100u));
    EXPECT_EQ(rd32(out), 0xD1u);
    EXPECT_EQ(first(), 1u);
    EXPECT_EQ(held(), 3u);
    EXPECT_EQ(slot(0), 0xD4u); // the slot after the last message
}

TEST_F(Threads, JamGoesToTheFrontAndReceiveMayDropTheMessage) {
    call("OSInitMessageQueue", q, array, 4);
    EXPECT_EQ(call("OSJamMessage", q, 0xA1, 0), 1u);
    // A jam steps first back by one, wrapping from 0 to 3 in a queue of four. The send after it
    // goes to slot (3 + 1) % 4 = 0, and two receives move first through 0 to 1.
    EXPECT_EQ(first(), 3u);
    EXPECT_EQ(slot(3), 0xA1u);
    EXPECT_EQ(call("OSSendMessage", q, 0xB2, 0), 1u);
    EXPECT_EQ(slot(0), 0xB2u);
    EXPECT_EQ(call("OSReceiveMessage", q, out, 0), 1u);
    EXPECT_EQ(rd32(out), 0xA1u);
    EXPECT_EQ(call("OSReceiveMessage", q, 0, 0), 1u); // no pointer: removed all the same
    EXPECT_EQ(held(), 0u);
    EXPECT_EQ(first(), 1u);
    EXPECT_EQ(call("OSReceiveMessage", q, out, 0), 0u);
    // A refused receive leaves the output word alone, so the earlier message is still there.
    EXPECT_EQ(rd32(out), 0xA1u);
}

// A queue of count 0 is both full and empty, whatever its other words say.
TEST_F(Threads, QueueOfCountZeroIsFullAndEmpty) {
    call("OSInitMessageQueue", q, array, 0);
    EXPECT_EQ(call("OSSendMessage", q, 1, 0), 0u);
    EXPECT_EQ(call("OSJamMessage", q, 1, 0), 0u);
    EXPECT_EQ(call("OSReceiveMessage", q, out, 0), 0u);
    wr32(q + 0x1C, 2); // held > count: damaged by the game
    EXPECT_EQ(call("OSReceiveMessage", q, out, 0), 0u);
    EXPECT_EQ(call("OSJamMessage", q, 1, 0), 0u);
}

TEST_F(Threads, MutexIsRecursiveAndUnlockWakesTheWaiter) {
    const u32 m = dataAddr(4);
    call("OSInitMutex", m);
    Script s0(scriptAddr(0)), s1(scriptAddr(1));
    // Two locks and one unlock leave a lock count of 1 at 0x0C and thread 0 as owner at 0x08. The
    // script logs both words before it waits for the flag.
    s0.set(3, m).call(kSdkLock).set(3, m).call(kSdkLock).set(3, m).call(kSdkUnlock)
        .op(kOpLogWord, m + 0x0C).op(kOpLogWord, m + 0x08)
        .op(kOpWaitFlag, flagAddr(0))
        .set(3, m).call(kSdkUnlock).log(11)
        .set(3, m).call(kSdkUnlock) // no longer the owner: nothing
        .end();
    s1.set(3, m).call(kSdkTryLock).logR3().set(3, m).call(kSdkLock).log(21).op(kOpLogWord, m + 0x0C).end();
    ASSERT_TRUE(startScriptThread(0, 10, s0));
    // The owner word is logged last, so from here on thread 0 is known to hold the mutex.
    ASSERT_TRUE(waitForEvent(osThreadAddr(0)));
    ASSERT_TRUE(startScriptThread(1, 5, s1)); // better: takes the CPU at thread 0's next poll
    ASSERT_TRUE(waitUntil([&] { return waiting(1); }));
    raiseGuestFlag(flagAddr(0));
    ASSERT_TRUE(allExited());
    // The 0 is the failed try-lock. Thread 1 has the better priority, so it gets the mutex inside
    // thread 0's unlock and logs 21 and its count of 1 before thread 0 reaches 11.
    EXPECT_THAT(eventValues(), ElementsAre(1u, osThreadAddr(0), 0u, 21u, 1u, 11u));
    // Thread 1 ended without unlocking and still owns the mutex, which also shows that thread 0's
    // extra unlock changed nothing.
    EXPECT_EQ(rd32(m + 0x08), osThreadAddr(1));
}

TEST_F(Threads, RestoreInterruptsServicesOnlyWhenReEnabling) {
    Script s(scriptAddr(0));
    s.call(kSdkDisable).logR3()
        .op(kOpWaitFlag, flagAddr(0)) // polls with EE off: the interrupt stays queued
        .set(3, 0).call(kSdkRestore).logR3().log(2)
        .set(3, 1).call(kSdkRestore).logR3().log(3)
        .end();
    ASSERT_TRUE(startScriptThread(0, 10, s));
    // The 1 is the previous state returned by the disable, so interrupts are off before the
    // handler is posted.
    ASSERT_TRUE(waitForEvent(1));
    sched::postInterrupt([](Ctx& c) {
        c.r[3] = 50;
        callHle("TestLog", c);
    });
    raiseGuestFlag(flagAddr(0));
    ASSERT_TRUE(allExited());
    // Restoring 0 keeps interrupts off, so 2 comes before the handler's 50. Restoring 1 runs the
    // handler inside the call, and the script then still logs its own r3, the previous state 0.
    EXPECT_THAT(eventValues(), ElementsAre(1u, 0u, 2u, 50u, 0u, 3u));
}

// The last ready thread exits with interrupts off and a handler queued: nobody polls any more,
// so the exit itself must run it.
TEST_F(Threads, HandlerQueuedWhileTheLastThreadExitsStillRuns) {
    Script s(scriptAddr(0));
    s.call(kSdkDisable).log(1).op(kOpWaitFlag, flagAddr(0)).end();
    ASSERT_TRUE(startScriptThread(0, 10, s));
    ASSERT_TRUE(waitForEvent(1));
    sched::postInterrupt([](Ctx& c) {
        c.r[3] = 50;
        callHle("TestLog", c);
    });
    raiseGuestFlag(flagAddr(0));
    ASSERT_TRUE(allExited());
    // The handler may log only after the exit has been noted, so the test waits for it separately.
    ASSERT_TRUE(waitForEvent(50));
    EXPECT_THAT(eventValues(), ElementsAre(1u, 50u));
}

TEST_F(Threads, YieldDoesNotHandOverToAnEqual) {
    Script s0(scriptAddr(0)), s1(scriptAddr(1));
    s0.log(1).call(kSdkYield).log(2).end();
    s1.log(3).end();
    ASSERT_TRUE(sched::create(osThreadAddr(0), kScriptFn, s0.addr(), stackTop(0), 0x1000, 10, 0));
    ASSERT_TRUE(sched::create(osThreadAddr(1), kScriptFn, s1.addr(), stackTop(1), 0x1000, 10, 0));
    sched::resume(osThreadAddr(0));
    sched::resume(osThreadAddr(1));
    kick();
    ASSERT_TRUE(allExited());
    // Both threads have priority 10. A yield that rotated among equals would give 1, 3, 2.
    EXPECT_THAT(eventValues(), ElementsAre(1u, 2u, 3u));
}

// The VI's own queue is found on the running release through the address map, as the scheduler
// dump finds it; on the other releases the US address is just another queue.
struct TraceCase {
    const char* name;
    int release;
    u32 viObject;
};

// GoogleTest prints a parameter through this overload, so a failure names the release instead of
// dumping bytes.
void PrintTo(const TraceCase& k, std::ostream* os) { *os << k.name; }

class QueueTrace : public Threads, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(QueueTrace, SkipsTheViQueueOfTheRunningReleaseAndJams) {
    const TraceCase& k = GetParam();
    // The scheduler side is handed a pointer to the tables, so they are static and outlive the
    // test body.
    static AddressTables tables;
    std::string error;
    // The columns follow the release numbers 0, 1 and 2, and each matches the viObject of its
    // case.
    ASSERT_TRUE(parseAddressMap("0x803A3600 0x80390000 0x80380000\n", tables, error)) << error;
    recomp::testing::setAddressTables(&tables);
    port::installState().runningRelease = k.release;
    setenv("TK_TRACE_MQ", "", 1);
    // The queue lies 8 bytes into the object. On release 0 both names mean 0x803A3608.
    const u32 viQueue = k.viObject + 8, usViQueue = 0x803A3608;
    call("OSInitMessageQueue", usViQueue, array, 2);
    call("OSInitMessageQueue", viQueue, array, 2);
    call("OSInitMessageQueue", q, array, 2);
    tktest::captureStdout();
    call("OSSendMessage", viQueue, 1, 0);
    call("OSReceiveMessage", viQueue, out, 0);
    call("OSJamMessage", q, 2, 0);
    // The trace prints the link register, so this receive sets one. It asks to block, but the
    // jammed message is waiting, so it returns at once.
    Ctx c;
    c.r[3] = q;
    c.r[4] = out;
    c.r[5] = 1;
    c.lr = 0x80012344;
    callHle("OSReceiveMessage", c);
    call("OSSendMessage", usViQueue, 3, 0);
    std::vector<std::string> lines = linesWith(tktest::capturedStdout(), "[mq]");
    // On release 0 the last send went to the VI's own queue and stays silent. Elsewhere that
    // address is traced like other queues, with lr 0 because call() sets none.
    if (k.release == 0)
        EXPECT_THAT(lines, ElementsAre("[mq] recv 80030000 flags 1 (lr 80012344) used 1"));
    else
        EXPECT_THAT(lines, ElementsAre("[mq] recv 80030000 flags 1 (lr 80012344) used 1",
                                       "[mq] send 803A3608 msg 00000003 flags 0 (lr 00000000) used 0"));
}

INSTANTIATE_TEST_SUITE_P(Releases, QueueTrace,
                         ::testing::Values(TraceCase{"Usa", 0, 0x803A3600}, TraceCase{"European", 1, 0x80390000},
                                           TraceCase{"Japanese", 2, 0x80380000}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace ostest
