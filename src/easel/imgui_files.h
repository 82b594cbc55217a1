// What the graphics layer hears from Dear ImGui's file functions (src/easel/imgui_files.cpp).
#pragma once

namespace easel::imgui {

/// Told, on the thread that asked, each time ImGui's ini or log file could not be opened (a missing file
/// read excepted), with a sentence naming the file and why; null: nobody.
using FileFailureHook = void (*)(const char* why);
void set_file_failure_hook(FileFailureHook hook);

} // namespace easel::imgui
