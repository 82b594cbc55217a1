// The settings record under ThreadSanitizer: the menu thread writes fields (directly, through the field
// table and the clamp pass) while a guest thread writes its one field and other threads read them all.
#include "port/settings/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

TEST(SettingsRecord, FieldsAreReadAndWrittenFromSeveralThreads) {
    port::Settings& s = port::settings();
    std::atomic<bool> stop{false};
    std::atomic<long> seen{0};
    std::thread reader([&] {
        long sum = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            sum += s.video.target_fps + int(s.audio.output.load()) + (s.video.vsync ? 1 : 0);
            sum += s.world_lights.intensity() > 0 ? 1 : 0;
            sum += s.world_lights.kind_on[port::kLamps] ? 1 : 0;
        }
        seen = sum;
    });
    std::thread guest([&] {
        for (int i = 0; i < 2000; ++i)
            s.audio.output = port::AudioOutput(i % 5); // the game's own sound option
    });
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(port::setSetting("video", "target_fps", std::to_string(10 + i % 400)));
        s.video.vsync = (i & 1) != 0;
        s.world_lights.intensity() = float(i % 3);
        s.world_lights.kind_on[port::kLamps] = (i & 2) != 0;
        port::clampSettings();
    }
    guest.join();
    stop = true;
    reader.join();
    EXPECT_GE(s.video.target_fps, 30);
    EXPECT_LE(s.video.target_fps, 320);
    EXPECT_GE(seen.load(), 0);
}

} // namespace
