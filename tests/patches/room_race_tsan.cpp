// Room visits started from the menu's thread while the game thread reports map loads and frames:
// the visit's flags are shared between the two without a data race.
#include <gtest/gtest.h>

#include "recomp/patches/room_swap.h"

#include <atomic>
#include <thread>

namespace {

using namespace recomp;

TEST(RoomVisitRace, VisitsStartedWhileTheGameReportsItsFrames) {
    recomp::testing::resetRoomVisits();
    std::atomic<bool> done{false};
    std::thread game([&] {
        Ctx c;
        // Frames before the visit's map has loaded: the flags are read, nothing else is done.
        while (!done.load()) roomVisitFrame(c, true, false, 2, 67);
    });
    for (int i = 0; i < 1000; i++) visitRoom(i % 2 ? 2 : 3);
    done.store(true);
    game.join();
    recomp::testing::resetRoomVisits();
}

} // namespace
