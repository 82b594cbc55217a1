// The Dear ImGui integration's parts that need no window: input event kinds, frame metrics,
// upload pitch, refused textures, the cursor lock and the file functions on SDL streams.
#include "easel/imgui_files.h"
#include "easel/imgui_glue.h"
#include "easel/input/input.h"
#include "support/peak_memory.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

SDL_Event key(uint32_t type) {
    SDL_Event ev{};
    ev.type = type;
    return ev;
}

TEST(InputRouter, EventKindsBySource) {
    EXPECT_TRUE(easel::input::is_input_event(key(SDL_EVENT_TEXT_INPUT)));
    EXPECT_TRUE(easel::input::is_input_event(key(SDL_EVENT_MOUSE_WHEEL)));
    EXPECT_TRUE(easel::input::is_input_event(key(SDL_EVENT_GAMEPAD_BUTTON_DOWN)));
    EXPECT_FALSE(easel::input::is_input_event(key(SDL_EVENT_WINDOW_RESIZED)));
    EXPECT_FALSE(easel::input::is_input_event(key(SDL_EVENT_DROP_FILE)));
}

TEST(ImGuiGlue, FrameMetricsAndUploadPitch) {
    EaselWindowSize m{};
    m.width = 1280;
    m.height = 960;
    m.native_fb_width = 2560;
    m.native_fb_height = 1920;
    auto f = easel::imgui::detail::frame_metrics(m);
    EXPECT_EQ(f.display_w, 1280.0f);
    EXPECT_EQ(f.display_h, 960.0f);
    EXPECT_EQ(f.scale_x, 2.0f);
    EXPECT_EQ(f.scale_y, 2.0f);
    m.width = 0;
    f = easel::imgui::detail::frame_metrics(m);
    EXPECT_EQ(f.scale_x, 1.0f) << "a zero axis scales by 1";
    EXPECT_EQ(f.scale_y, 2.0f);

    EXPECT_EQ(easel::imgui::detail::upload_row_pitch(100), 512u) << "100 x 3: 1536-byte staging buffer";
    EXPECT_EQ(easel::imgui::detail::upload_row_pitch(64), 256u);
    EXPECT_EQ(easel::imgui::detail::upload_row_pitch(1), 256u);
    EXPECT_EQ(easel::imgui::detail::upload_row_pitch(65), 512u);
}

std::vector<std::string> g_warnings;
void keepWarnings(EaselLogLevel level, const char* module, const char* message, uint32_t) {
    if (level == EASEL_LOG_WARNING) g_warnings.push_back(std::string(module) + ": " + message);
}

TEST(ImGuiGlue, TexturesWithoutSizeOrPixelsAreRefused) {
    const easel::LogConfig saved = easel::log_config();
    easel::set_log_config({keepWarnings, 0});
    const uint8_t px[16] = {};
    EXPECT_EQ(easel_imgui_add_texture(0, 4, px), 0u);
    EXPECT_EQ(easel_imgui_add_texture(4, -1, px), 0u);
    EXPECT_EQ(easel_imgui_add_texture(2, 2, nullptr), 0u);
    easel::set_log_config(saved);
    ASSERT_EQ(g_warnings.size(), 3u);
    EXPECT_EQ(g_warnings[0], "easel::imgui: Refusing an ImGui texture of 0x4");
    EXPECT_EQ(g_warnings[2], "easel::imgui: Refusing an ImGui texture of 2x2 without pixels");
}

TEST(ImGuiGlue, CursorLockLeavesTheHostsFlagAlone) {
    easel::imgui::set_cursor_locked(true); // no context: nothing happens
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    easel::imgui::set_cursor_locked(true);
    EXPECT_TRUE(io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange);
    easel::imgui::set_cursor_locked(false);
    EXPECT_FALSE(io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange);
    // Set by the host before: locking and unlocking keep it.
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    easel::imgui::set_cursor_locked(true);
    easel::imgui::set_cursor_locked(false);
    EXPECT_TRUE(io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange);
    ImGui::DestroyContext();
}

TEST(ImGuiGlue, FileFunctionsUseSdlStreams) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / ("tk-imgui-files-" + std::to_string(getpid()));
    const char text[] = "[Window][Demo]\nPos=1,2\n";
    ImFileHandle f = ImFileOpen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ImFileWrite(text, 1, sizeof text - 1, f), sizeof text - 1);
    EXPECT_TRUE(ImFileClose(f));
    f = ImFileOpen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ImFileGetSize(f), sizeof text - 1);
    char back[64] = {};
    EXPECT_EQ(ImFileRead(back, 4, 100, f), (sizeof text - 1) / 4) << "whole items only when short";
    EXPECT_TRUE(ImFileClose(f));
    EXPECT_EQ(std::string(back, 20), std::string(text, 20));
    std::filesystem::remove(path);

    EXPECT_EQ(ImFileOpen(nullptr, "rb"), nullptr);
    EXPECT_EQ(ImFileOpen(path.c_str(), "rb"), nullptr);
    EXPECT_TRUE(ImFileClose(nullptr));
    EXPECT_EQ(ImFileGetSize(nullptr), ~0ull);
    EXPECT_EQ(ImFileRead(back, 1, 4, nullptr), 0u);
    EXPECT_EQ(ImFileRead(back, 0, 4, f = nullptr), 0u);
}

std::vector<std::string> g_file_failures;

// ImGui's own loading and saving of its ini file through a named pipe of that name: nothing waits on it,
// and each refusal reaches the graphics layer's hook naming the file; a missing file is not worth one.
TEST(ImGuiGlue, AnIniFileThatIsAPipeIsRefusedWithoutWaiting) {
    tktest::TempDir dir("tk-imgui-ini");
    const std::string ini = (dir / "imgui.ini").string();
    ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0);
    g_file_failures.clear();
    easel::imgui::set_file_failure_hook([](const char* why) { g_file_failures.push_back(why); });
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    const auto took = tktest::timeUnblocked(
        [&] {
            ImGui::LoadIniSettingsFromDisk((dir / "missing.ini").c_str());
            ImGui::LoadIniSettingsFromDisk(ini.c_str());
            ImGui::SaveIniSettingsToDisk(ini.c_str());
        },
        ini, std::chrono::seconds(5));
    ImGui::DestroyContext();
    easel::imgui::set_file_failure_hook(nullptr);
    ASSERT_TRUE(took.has_value()) << "ImGui waited on the pipe";
    const std::string said = ini + " is a named pipe, not a regular file";
    EXPECT_EQ(g_file_failures, (std::vector<std::string>{said, said}));
    EXPECT_TRUE(std::filesystem::is_fifo(ini));
}

// imgui.ini is read before the first frame within its limit: a damaged file over it (a sparse 2 GiB one
// crashed every start, and one of 1 GiB cost 2.2 GB) is refused with one warning naming its size and the
// limit, and the frame starts with the default window places; a file at the limit is loaded.
TEST(ImGuiGlue, AnIniFileOverItsLimitStartsWithTheDefaults) {
    struct Case {
        const char* name;
        uint64_t size;
        bool loaded;
    };
    const uint64_t limit = easel::imgui::detail::kMaxIniBytes;
    const Case cases[] = {
        {"one byte over the limit", limit + 1, false},
        {"2 GiB, sparse", uint64_t(2) << 30, false},
        {"at the limit", limit, true},
    };
    const std::string entry = "[Window][Kept]\nPos=11,22\nSize=300,200\n;";
    tktest::TempDir dir("tk-imgui-ini-size");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ini = (dir / "imgui.ini").string();
        {
            const int fd = ::open(ini.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, entry.data(), entry.size()), ssize_t(entry.size()));
            ASSERT_EQ(::ftruncate(fd, off_t(c.size)), 0); // the rest a hole of zeros, never written
            ::close(fd);
        }
        g_warnings.clear();
        const easel::LogConfig saved = easel::log_config();
        easel::set_log_config({keepWarnings, 0});
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = ini.c_str();
        io.DisplaySize = ImVec2(640, 480);
        io.DeltaTime = 1.0f / 60.0f;
        io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
        const uint64_t grew = tktest::peakGrowth([] {
            easel::imgui::detail::load_ini_settings();
            ImGui::NewFrame(); // ImGui's own first-frame load must not read the file again
            ImGui::Begin("Kept");
            ImGui::End();
            ImGui::Render();
        });
        const ImGuiWindow* kept = ImGui::FindWindowByName("Kept");
        const ImVec2 pos = kept != nullptr ? kept->Pos : ImVec2(-1, -1);
        io.IniFilename = nullptr; // nothing saved back at the end of the test
        ImGui::DestroyContext();
        easel::set_log_config(saved);

        EXPECT_LT(grew, uint64_t(16) << 20) << "the peak grew by " << grew << " bytes";
        ASSERT_NE(kept, nullptr);
        if (c.loaded) {
            EXPECT_EQ(pos.x, 11.0f);
            EXPECT_EQ(pos.y, 22.0f);
            EXPECT_TRUE(g_warnings.empty()) << g_warnings.front();
        } else {
            EXPECT_NE(pos.x, 11.0f) << "the default place, not the file's";
            const std::string said = "easel::imgui: Dear ImGui's file not used: " + ini + " is " +
                                     std::to_string(c.size) + " bytes, over the limit of " + std::to_string(limit) +
                                     " bytes (window places and sizes start from the defaults; the file is "
                                     "replaced when they are next saved)";
            EXPECT_EQ(g_warnings, std::vector<std::string>{said});
        }
    }
}

} // namespace
