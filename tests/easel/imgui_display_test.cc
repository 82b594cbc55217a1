// Dear ImGui on a real X window, on both renderer paths (WebGPU on the software Vulkan driver, and
// the SDL renderer of the null backend): windows drawn over the frame, a texture made for ImGui,
// and mouse clicks, typed text and keys that reach ImGui through the input router.
#include "easel/device/gpu.h"
#include "easel/easel.h"
#include "easel/frame/present_record.h"
#include "easel/gx/state.h"
#include "easel/imgui_glue.h"
#include "easel/frame/render_worker.h"
#include "easel/window.h"
#include "peak_memory.h"
#include "present_record.h"
#include "screen.h"
#include "sdl_window.h"
#include "special_files.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Ui {
    int ended = 0; // frames begun and ended
    int presses = 0;
    char text[64] = {};
    bool focusText = false;
    ImTextureID texture = 0;
};

// One frame with a green window holding a button, a text field and (when made) a red texture.
void frame(Ui& ui) {
    easel_update();
    if (!easel_begin_frame()) return;
    ImGui::SetNextWindowPos(ImVec2(40, 40));
    ImGui::SetNextWindowSize(ImVec2(300, 200));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 1, 0, 1));
    ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
    ImGui::SetCursorPos(ImVec2(20, 20));
    if (ImGui::Button("press", ImVec2(100, 40))) ui.presses++;
    ImGui::SetCursorPos(ImVec2(20, 80));
    if (ui.focusText) {
        ImGui::SetKeyboardFocusHere();
        ui.focusText = false;
    }
    ImGui::SetNextItemWidth(200);
    ImGui::InputText("##text", ui.text, sizeof ui.text);
    if (ui.texture) {
        ImGui::SetCursorPos(ImVec2(20, 130));
        ImGui::Image(ImTextureRef(ui.texture), ImVec2(100, 30));
    }
    ImGui::End();
    ImGui::PopStyleColor();
    easel_end_frame();
    ui.ended++;
}

void frames(Ui& ui, int n) {
    for (int i = 0; i < n; ++i) frame(ui);
    easel::gfx::render_worker::wait_idle();
}

tktest::Image shot() { return tktest::screenshotWindow(); }

void push(SDL_Event ev) { ASSERT_TRUE(SDL_PushEvent(&ev)); }

using tktest::mouseEvent;

// A 640 x 480 window whose configuration and cache folder is a new temporary folder (its path and a
// separator); WebGPU on the software adapter or the SDL renderer of the null backend.
EaselConfig config_in_new_folder(bool webgpu, std::string& dir) {
    char tmpl[] = "/tmp/easel-imgui-XXXXXX";
    dir = mkdtemp(tmpl);
    static std::string path;
    path = dir + "/";
    EaselConfig cfg{};
    cfg.app_name = "Easel ImGui Test";
    cfg.config_path = path.c_str();
    cfg.cache_path = path.c_str();
    cfg.window_width = 640;
    cfg.window_height = 480;
    cfg.allow_cpu_adapter = webgpu;
    return cfg;
}

// Runs the whole check in a child process (each needs a fresh graphics layer); true when all held.
bool check(bool webgpu) {
    std::string dir;
    const EaselConfig cfg = config_in_new_folder(webgpu, dir);
    easel_initialize(0, nullptr, &cfg);
    bool ok = easel::imgui::uses_sdl_renderer() == !webgpu;
    easel::gx::g_gxState.clearColor[0] = 0.0f;
    easel::gx::g_gxState.clearColor[1] = 0.0f;
    easel::gx::g_gxState.clearColor[2] = 1.0f;
    Ui ui;
    std::vector<uint8_t> red(100 * 3 * 4);
    for (size_t i = 0; i < red.size(); i += 4) red[i] = red[i + 3] = 0xFF;
    ui.texture = ImTextureID(easel_imgui_add_texture(100, 3, red.data()));
    ok = ok && ui.texture != 0;
    frames(ui, 4);

    // The window body is green; the frame around it shows the scene clear (WebGPU) or nothing.
    tktest::Image img = shot();
    ok = ok && img.width == 640 && img.at(300, 200) == 0x00FF00;
    if (webgpu) ok = ok && img.at(500, 400) == 0x0000FF;
    ok = ok && img.at(110, 185) == 0xFF0000; // the texture, stretched to 100 x 30
    if (!ok) std::fprintf(stderr, "pixels %06x %06x %06x\n", img.at(300, 200), img.at(500, 400), img.at(110, 185));

    // A click on the button (40+20+50, 40+20+20): down in one frame, up in the next.
    push(mouseEvent(SDL_EVENT_MOUSE_MOTION, 110, 80));
    push(mouseEvent(SDL_EVENT_MOUSE_BUTTON_DOWN, 110, 80));
    frames(ui, 2);
    push(mouseEvent(SDL_EVENT_MOUSE_BUTTON_UP, 110, 80));
    frames(ui, 2);
    ok = ok && ui.presses == 1;

    // Typed text and a backspace reach the focused field.
    ui.focusText = true;
    frames(ui, 2);
    SDL_Event ev{};
    ev.type = SDL_EVENT_TEXT_INPUT;
    ev.text.windowID = SDL_GetWindowID(easel_get_sdl_window());
    ev.text.text = "disc.isoo";
    push(ev);
    frames(ui, 2);
    ev = {};
    ev.type = SDL_EVENT_KEY_DOWN;
    ev.key.windowID = SDL_GetWindowID(easel_get_sdl_window());
    ev.key.scancode = SDL_SCANCODE_BACKSPACE;
    ev.key.key = SDLK_BACKSPACE;
    ev.key.down = true;
    push(ev);
    frames(ui, 2);
    ev.type = SDL_EVENT_KEY_UP;
    ev.key.down = false;
    push(ev);
    frames(ui, 2);
    ok = ok && std::string(ui.text) == "disc.iso";
    if (!ok) std::fprintf(stderr, "presses %d text '%s'\n", ui.presses, ui.text);

    easel_shutdown();
    std::filesystem::remove_all(dir);
    return ok;
}

// The present record on: every present of the frames is in it, in order, judged whole, with the picture
// asked for saved; off: no picture is copied or read for it, and the swap chain cannot be copied from.
bool record(bool webgpu, bool on) {
    std::string dir;
    const EaselConfig cfg = config_in_new_folder(webgpu, dir);
    const std::filesystem::path folder = std::filesystem::path(dir) / "record";
    if (on) {
        std::filesystem::create_directories(folder);
        std::ofstream{folder / "ask"};
        setenv("EASEL_TEST_PRESENT_RECORD", folder.c_str(), 1);
    }
    easel_initialize(0, nullptr, &cfg);
    easel::gx::g_gxState.clearColor[0] = 0.0f;
    easel::gx::g_gxState.clearColor[1] = 0.0f;
    easel::gx::g_gxState.clearColor[2] = 1.0f;
    Ui ui;
    frames(ui, 6);
    const bool copySource = (easel::webgpu::g_present_config.surface.usage & WGPUTextureUsage_CopySrc) != 0;
    easel_shutdown();
    bool ok = easel::present_record::readbacks() == (on ? uint64_t(ui.ended) : 0) && ui.ended > 0;
    if (webgpu && copySource != on) {
        std::fprintf(stderr, "the swap chain %s be copied from with the record %s\n", copySource ? "can" : "cannot", on ? "on" : "off");
        ok = false;
    }
    if (!on) {
        if (easel::present_record::readbacks() != 0)
            std::fprintf(stderr, "%llu pictures taken for the record with it off\n",
                         static_cast<unsigned long long>(easel::present_record::readbacks()));
        ok = ok && !std::filesystem::exists(folder);
    } else {
        tktest::PresentRecord presents(folder);
        try {
            presents.update();
        } catch (const tktest::PictureFault& e) {
            std::fprintf(stderr, "%s\n", e.what());
            ok = false;
        }
        ok = ok && presents.presents().size() == size_t(ui.ended) && !std::filesystem::exists(folder / "ask");
        const tktest::Image first = presents.presents().empty() ? tktest::Image{} : presents.picture(presents.presents()[0]);
        ok = ok && first.width == 640 && first.at(300, 200) == 0x00FF00;
        if (webgpu) ok = ok && first.at(500, 400) == 0x0000FF;
        for (const tktest::Present& p : presents.presents()) {
            ok = ok && p.scene == "none" && p.frame == -1 && tktest::nearColor(p.thumb.at(7, 5), 0x00FF00, 8);
            if (webgpu) ok = ok && p.clearColour == 0x0000FF && p.clear > 500;
        }
        if (!ok) {
            std::fprintf(stderr, "%zu presents of %d frames, %llu read back, first picture %ux%u (%06x at 300,200, %06x at 500,400)\n",
                         presents.presents().size(), ui.ended, static_cast<unsigned long long>(easel::present_record::readbacks()),
                         first.width, first.height, first.empty() ? 0 : first.at(300, 200), first.empty() ? 0 : first.at(500, 400));
            for (const tktest::Present& p : presents.presents())
                std::fprintf(stderr, "%s: thumbnail %06x, clear colour %06x %d\n", p.name().c_str(), p.thumb.at(7, 5),
                             p.clearColour, p.clear);
        }
    }
    std::filesystem::remove_all(dir);
    return ok;
}

std::vector<std::string> g_lines;

void keep_line(EaselLogLevel, const char*, const char* message, uint32_t) { g_lines.push_back(message); }

// A named pipe at the configuration folder's imgui.ini holds no frame: ImGui's loading at the first frame
// and its saving later are refused, said once with the file's name. The pipe is never opened: a frame that
// would wait on it is let go by the watch, which notes it.
bool pipe_at_the_ini_file() {
    std::string dir;
    EaselConfig cfg = config_in_new_folder(false, dir);
    cfg.log_callback = keep_line;
    const std::string ini = dir + "/imgui.ini";
    mkfifo(ini.c_str(), 0600);
    size_t opened = 0;
    {
        const tktest::PipeWatch watch({ini});
        easel_initialize(0, nullptr, &cfg);
        Ui ui;
        frames(ui, 3);
        ImGui::GetIO().IniSavingRate = 0.0f;
        ImGui::MarkIniSettingsDirty();
        frames(ui, 2);
        easel_shutdown();
        opened = watch.used().size();
    }
    // The folder is given with its separator: the graphics layer adds no second one.
    const std::string said = "Dear ImGui's file not used: " + dir + "/imgui.ini is a named pipe, not a regular file";
    const auto times = std::count_if(g_lines.begin(), g_lines.end(),
                                     [&](const std::string& l) { return l.rfind(said, 0) == 0; });
    const bool ok = times == 1 && opened == 0 && std::filesystem::is_fifo(ini);
    if (!ok) std::fprintf(stderr, "said %d times, the pipe opened: %s\n", static_cast<int>(times), opened ? "yes" : "no");
    std::filesystem::remove_all(dir);
    return ok;
}

// A damaged imgui.ini of 2 GiB (sparse) crashed every start: the frames run on the default window places,
// the file's size and the limit said once, and nothing of its size is taken (a whole read takes 2 GiB).
bool huge_ini_file() {
    std::string dir;
    EaselConfig cfg = config_in_new_folder(false, dir);
    cfg.log_callback = keep_line;
    const std::string ini = dir + "/imgui.ini";
    std::ofstream{ini} << "[Window][test]\n";
    std::filesystem::resize_file(ini, uint64_t(2) << 30); // the rest a hole, never written
    easel_initialize(0, nullptr, &cfg);
    Ui ui;
    const uint64_t grew = tktest::peakGrowth([&] { frames(ui, 3); });
    easel_shutdown();
    const std::string said = "Dear ImGui's file not used: " + dir + "/imgui.ini is 2147483648 bytes, over the limit of "
                             "1048576 bytes";
    const auto times = std::count_if(g_lines.begin(), g_lines.end(),
                                     [&](const std::string& l) { return l.rfind(said, 0) == 0; });
    const bool ok = times == 1 && grew < (uint64_t(256) << 20);
    if (!ok) std::fprintf(stderr, "said %d times, the peak grew by %llu bytes\n", static_cast<int>(times),
                          static_cast<unsigned long long>(grew));
    std::filesystem::remove_all(dir);
    return ok;
}

TEST(ImGuiDisplayIni, AHugeIniFileStartsWithTheDefaults) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server";
    setenv("SDL_VIDEO_DRIVER", "x11", 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(huge_ini_file() ? 0 : 3), ::testing::ExitedWithCode(0), "");
}

TEST(ImGuiDisplayIni, APipeAtTheIniFileHoldsNoFrame) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server";
    setenv("SDL_VIDEO_DRIVER", "x11", 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(pipe_at_the_ini_file() ? 0 : 3), ::testing::ExitedWithCode(0), "");
}

class ImGuiDisplayTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server";
        setenv("SDL_VIDEO_DRIVER", "x11", 1);
    }
};

TEST_P(ImGuiDisplayTest, DrawsTexturesAndTakesInput) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bool webgpu = GetParam();
    EXPECT_EXIT(std::exit(check(webgpu) ? 0 : 3), ::testing::ExitedWithCode(0), "");
}

TEST_P(ImGuiDisplayTest, ThePresentRecordHoldsEveryPresentAndOffReadsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const bool webgpu = GetParam();
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        EXPECT_EXIT(std::exit(record(webgpu, on) ? 0 : 3), ::testing::ExitedWithCode(0), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ImGuiDisplayTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WebGpu" : "SdlRenderer");
                         });

} // namespace
