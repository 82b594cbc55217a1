// The program's start-up, run and shutdown, in their fixed order.
#pragma once

#include "easel/easel.h"
#include "setup/installed_module.h"
#include "setup/setup_window.h"

#include <filesystem>
#include <string>

namespace port {

// The real main function: start-up, first-run setup, the guest boot, the main loop, the shutdown.
// Returns 1 when a start-up check fails; a normal end leaves through _Exit(0).
int appMain(int argc, char** argv);

// True when one of argv[1..argc-1] equals the option exactly.
bool hasArg(int argc, char** argv, const char* option);
// The argument after the first exact match among argv[1..argc-2]; empty when none.
std::string argValue(int argc, char** argv, const char* option);

// The graphics layer's log callback: the line on stdout (errors on stderr) and in the run log;
// a fatal message records the crash and its reason, shows a box unless TK_BACKGROUND, and aborts.
void easelLogCallback(EaselLogLevel level, const char* module, const char* message, uint32_t length);

/// Connects the game's texture copies, data-cache invalidates and frame ends to the EFB-copy memory layer.
void installEfbCopyHooks();

namespace detail {
// TK_BACKEND's value as a backend: exact, case-sensitive names; anything else automatic.
EaselBackend backendFromText(const char* text);
// The window size for --window / --aspect: {0, 0} keeps the graphics layer's default.
struct WindowSize {
    int32_t width, height;
};
WindowSize launchWindowSize(uint32_t width, uint32_t height, float aspect);
// The fatal box's text.
std::string fatalBoxText(const char* message, bool noAdapter);
// The lasting notice of a start on the null backend: no usable adapter, the game cannot be drawn, and
// what the player can do; `ignoredCpuAdapter` names the software adapter passed over (may be empty).
std::string noAdapterNotice(const std::string& ignoredCpuAdapter);
// The same facts in one line, for the setup window: the switch is offered only with a software adapter
// passed over.
std::string noAdapterLine(const std::string& ignoredCpuAdapter);
// First-run setup until the module it hands back is the one its build installed: a module that
// fails its check is never loaded, and the window comes back with the reason. `checked` keeps the
// bytes that passed, for the load. False: the player quit.
using SetupRun = bool (*)(const setup::Options& options, setup::LaunchInfo& launch);
using ModuleCheck = bool (*)(const setup::LaunchInfo& launch, setup::CheckedModule& checked, std::string& why);
bool setupUntilModuleIntact(setup::Options& options, setup::LaunchInfo& launch, setup::CheckedModule& checked,
                            SetupRun run, ModuleCheck check);
// The "[peek]" line for TK_PEEK: each listed address with its guest word (read by `read`).
std::string peekLine(const char* list, uint32_t (*read)(uint32_t address));
} // namespace detail

namespace testing {
// Called once the start-up's module check has passed, before the module is loaded: a test changes
// the file at the module's path there. Null: nothing.
void setAfterModuleCheck(void (*hook)(const std::filesystem::path& module));
} // namespace testing

} // namespace port
