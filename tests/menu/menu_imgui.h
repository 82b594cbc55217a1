// A headless Dear ImGui context for menu tests: frames run without a window or renderer.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>

namespace menutest {

class ImGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(1280, 960);
        io.IniFilename = nullptr;
        io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    }
    void TearDown() override { ImGui::DestroyContext(ctx_); }

    // One frame with body drawn inside a window of 1200 x 900.
    void frame(const std::function<void()>& body) {
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1200, 900));
        ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoSavedSettings);
        body();
        ImGui::End();
        ImGui::Render();
    }

    ImGuiContext* ctx_ = nullptr;
};

} // namespace menutest
