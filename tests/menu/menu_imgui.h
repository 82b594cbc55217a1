// A headless Dear ImGui context for menu tests: frames run without a window or renderer.
#pragma once

#include "easel/easel.h"
#include "port/menu_scale.h"
#include "port/menu_widgets.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>

namespace menutest {

class ImGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(1280, 4000);
        io.IniFilename = nullptr;
        io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    }
    void TearDown() override {
        ImGui::DestroyContext(ctx_);
        port::detail::resetUiScale();
    }
    // A context and menu size of their own, as in a new run: the panel is placed and sized afresh.
    void restart() {
        ImGuiTest::TearDown();
        ImGuiTest::SetUp();
    }

    // One frame with body drawn inside a window of 1200 x 3900 (tall enough for any page).
    void frame(const std::function<void()>& body) {
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1200, 3900));
        ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoSavedSettings);
        body();
        ImGui::End();
        ImGui::Render();
    }

    // Where a page drawn in the settings menu's panel reached, in a game window of a given size.
    struct PageExtent {
        float right = 0;     // the right edge of what the page drew
        float pageRight = 0; // the page's right edge: what lies past it is cut
        float bottom = 0;    // the cursor's height after the page
    };
    // One frame of body drawn as the menu draws a page in a game window of width x height (window units): the
    // menu's size, font and style by its rules for that window, its panel as the menu places it, the page
    // region under the tab bars with its item width. Where the page reached.
    PageExtent panelFrame(int width, int height, const std::function<void()>& body) {
        ImGuiIO& io = ImGui::GetIO();
        const ImVec2 display = io.DisplaySize;
        io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
        const EaselWindowSize size{width, height, width, height, width, height, 1.0f};
        port::updateMenuScale(&size);
        io.DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        port::placeMenuWindow();
        ImGui::Begin(port::kMenuWindowTitle, nullptr, port::kMenuWindowFlags | ImGuiWindowFlags_NoSavedSettings);
        port::beginMenuPage();
        const float top = ImGui::GetCursorPosY();
        body();
        const ImGuiWindow* page = ImGui::GetCurrentWindow();
        const PageExtent extent{page->DC.CursorMaxPos.x, page->WorkRect.Max.x, ImGui::GetCursorPosY() - top};
        port::endMenuPage();
        ImGui::End();
        ImGui::Render();
        io.DisplaySize = display;
        return extent;
    }
    // The last of the frames it takes the panel to settle (its first size, then the page's scroll bar).
    PageExtent panelFrames(int width, int height, const std::function<void()>& body) {
        PageExtent extent;
        for (int i = 0; i < 3; ++i) extent = panelFrame(width, height, body);
        return extent;
    }
    // A left click at a point of the panel's frames, down in one frame and up in the next, then the frames
    // in which what it changed takes effect (a new menu size rescales the panel in the frame after).
    void panelClick(int width, int height, ImVec2 at, const std::function<void()>& body) {
        ImGuiIO& io = ImGui::GetIO();
        io.AddMousePosEvent(at.x, at.y);
        panelFrame(width, height, body);
        io.AddMouseButtonEvent(0, true);
        panelFrame(width, height, body);
        io.AddMouseButtonEvent(0, false);
        panelFrames(width, height, body);
    }

    // The texts a frame drew (through Dear ImGui's log), one item per line.
    std::string frameText(const std::function<void()>& body) {
        frame([&] {
            ImGui::LogToBuffer();
            body();
            text_ = GImGui->LogBuffer.c_str(); // LogFinish empties the buffer
            ImGui::LogFinish();
        });
        return text_;
    }

    // The widgets a frame drew, with their disabled state.
    std::vector<port::detail::DrawnItem> items(const std::function<void()>& body) {
        port::detail::recordItems(true);
        frame(body);
        std::vector<port::detail::DrawnItem> out = port::detail::drawnItems();
        port::detail::recordItems(false);
        return out;
    }

    // Disabled state of a drawn widget; fails the test when it was not drawn.
    static bool disabled(const std::vector<port::detail::DrawnItem>& list, const std::string& label) {
        for (const auto& i : list)
            if (i.label == label) return i.disabled;
        ADD_FAILURE() << "'" << label << "' was not drawn";
        return false;
    }
    static bool drawn(const std::vector<port::detail::DrawnItem>& list, const std::string& label) {
        for (const auto& i : list)
            if (i.label == label) return true;
        return false;
    }

    // A left click at a point, down in one frame and up in the next, with body drawn each frame.
    void click(float x, float y, const std::function<void()>& body) {
        ImGuiIO& io = ImGui::GetIO();
        io.AddMousePosEvent(x, y);
        frame(body);
        io.AddMouseButtonEvent(0, true);
        frame(body);
        io.AddMouseButtonEvent(0, false);
        frame(body);
        io.AddMousePosEvent(-FLT_MAX, -FLT_MAX);
        frame(body);
    }

    // Clicks the centre of a drawn widget, or the "+" step button left of a slider.
    void clickItem(const std::string& label, const std::function<void()>& body, bool plus = false) {
        const auto list = items(body);
        for (const auto& i : list) {
            if (i.label != label) continue;
            const float f = ImGui::GetFrameHeight();
            const float x = plus ? i.x0 - ImGui::GetStyle().ItemInnerSpacing.x - f / 2 : (i.x0 + i.x1) / 2;
            click(x, (i.y0 + i.y1) / 2, body);
            return;
        }
        ADD_FAILURE() << "'" << label << "' was not drawn";
    }

    ImGuiContext* ctx_ = nullptr;
    std::string text_;
};

} // namespace menutest
