// The queue of tasks for the main thread, against a main loop that waits for window events.
#include "easel/easel.h"
#include "easel/window.h"
#include "port/main_thread_tasks.h"
#include "support/child_run.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// A task posted while the loop sleeps in a paused window's wait for events wakes it: the pump returns and
// the task runs, with no other event to come. (A pump that sleeps on is ended with the child.) Only the
// wait is timed: the graphics layer's start before it and the child's end after it may take long on a
// loaded machine.
TEST(MainThreadTasks, APostWakesALoopThatWaitsForWindowEvents) {
    const tktest::ChildRun run = tktest::runInChild([](const tktest::ChildWrite& write) {
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "offscreen");
        EaselConfig cfg{};
        cfg.app_name = "Tamro's Korvath Recompiled";
        cfg.desired_backend = EASEL_BACKEND_NULL;
        easel_initialize(0, nullptr, &cfg);
        // The events of the window's start, while the pump does not wait.
        for (int i = 0; i < 3; ++i) easel_update();
        easel::window::set_presentable(false);
        if (!easel::window::should_wait_for_events()) return write("the pump would not wait");
        write("waiting\n");
        std::atomic<bool> waits{false}, ran{false};
        std::thread poster([&] {
            while (!waits) std::this_thread::yield();
            port::postMainThreadTask([&] { ran = true; });
        });
        waits = true;
        while (!ran) {
            easel_update();
            port::runMainThreadTasks();
        }
        poster.join();
        // The run is over here, without the graphics layer's shutdown or the child's exit.
        write("ran");
    }, 10, "waiting\n", "ran");
    EXPECT_EQ(run.stopped, "") << run.output;
    EXPECT_EQ(run.output, "waiting\nran");
}

} // namespace
