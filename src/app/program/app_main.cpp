// The program's start-up order, its failure exits, the graphics layer's configuration and log
// callback, the guest boot, and the shutdown after the main loop.
#include "app/program/app_main.h"

#include "easel/dvd/dvd.h"
#include "easel/pipeline_cache/cache_parts.h"
#include "easel/pipeline_cache/database.h"
#include "easel/frame/precache.h"
#include "easel/log.h"
#include "easel/threads.h"
#include "port/controls/controls_tab.h"
#include "port/cpu_policy.h"
#include "port/diagnostics/crash_handlers.h"
#include "port/crt/crt_filter.h"
#include "port/data_dirs.h"
#include "port/diagnostics/hang_watch.h"
#include "port/install_state.h"
#include "port/launch_options.h"
#include "port/log_line.h"
#include "port/main_thread_tasks.h"
#include "port/diagnostics/mem_report.h"
#include "port/diagnostics/mem_track.h"
#include "port/menu_hooks.h"
#include "port/menu_scale.h"
#include "port/other_accounts.h"
#include "app/menu/menu.h"
#include "port/player_box.h"
#include "app/program/main_loop.h"
#include "app/program/video_driver.h"
#include "port/program_version.h"
#include "port/run_log.h"
#include "port/run_state.h"
#include "port/settings/settings.h"
#include "port/stream_capture.h"
#include "port/stream_writer.h"
#include "port/texture_packs/texture_packs.h"
#include "port/update/updater.h"
#include "recomp/audio/audio_output.h"
#include "recomp/core/frame_gate.h"
#include "recomp/core/guest_boot.h"
#include "recomp/core/guest_memory.h"
#include "recomp/core/hle_vi.h"
#include "recomp/log.h"
#include "recomp/menu_services.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/core/module_loader.h"
#include "recomp/interp/present.h"
#include "recomp/pacing/pacing.h"
#include "recomp/core/sched.h"
#include "recomp/patches/widescreen.h"
#include "recomp/core/time_base.h"
#include "recomp/core/trace.h"
#include "recomp/core/watch.h"
#include "setup/disc_image.h"
#include "setup/main_dol.h"
#include "setup/module_key.h"
#include "setup/setup_window.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace port {

namespace {

constexpr const char* kTitle = "Tamro's Korvath Recompiled";

bool gNoAdapter = false;
// The software adapter the graphics layer passed over (TK_ALLOW_CPU_GPU not set); empty: none seen.
std::string gIgnoredCpuAdapter;

// The pipeline precache writes through the run log and applies the run's graphics settings; the crash
// handlers mark its journal; bad-pipeline records carry the program version.
void installPrecacheHooks() {
    easel::precache::Hooks hooks;
    hooks.log = [](const char* line) { recomp::log("%s", line); };
    hooks.apply_settings = [] {
        recomp::applyAccuracySettings();
        recomp::applyEnhancedSettings();
    };
    hooks.menu_scale = &menuScale;
    hooks.large_font = &largeMenuFont;
    hooks.before_exit = [] { finishStreamLines(); };
    easel::precache::set_hooks(hooks);
    setCrashJournalHook(&easel::gfx::journal_mark_crash);
    easel::gfx::pipeline_cache::set_pipeline_identity(update::programVersion());
}

// A start-up failure or warning: the run log once it exists, stderr, and a box unless TK_BACKGROUND (a
// program started from a desktop has no console to show stderr).
void startupMessage(const std::string& text, bool error) {
    detail::logLine(text, true);
    tellPlayer(error ? SDL_MESSAGEBOX_ERROR : SDL_MESSAGEBOX_WARNING, kTitle, text.c_str());
}

// The same after the run log exists.
void runMessage(const std::string& text, bool error) { startupMessage(text, error); }

// Three paths the graphics layer keeps pointers to for the whole process.
const std::string& configFolderText() {
    static const std::string s = displayPath(cardDir());
    return s;
}

const std::string& cacheFolderText() {
    static const std::string s = displayPath(gpuCacheDir());
    return s;
}

void installThreadHooks(void (*start)(const char*), void (*tick)()) { easel::set_thread_hooks(start, tick); }

int windowFocus() {
    SDL_Window* w = easel_get_sdl_window();
    if (!w) return -1;
    return (SDL_GetWindowFlags(w) & SDL_WINDOW_INPUT_FOCUS) ? 1 : 0;
}

[[noreturn]] void watchdogThread() {
    const char* peek = std::getenv("TK_PEEK");
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        recomp::sched::dump();
        if (peek) recomp::log("%s", detail::peekLine(peek, [](uint32_t a) { return recomp::rd32(a); }).c_str());
    }
}

void fillGraphicsConfig(EaselConfig& cfg) {
    Settings& s = settings();
    cfg.msaa_samples = static_cast<uint32_t>(std::max(s.video.msaa.load(), 1));
    cfg.vsync = s.video.vsync;
    if (!cfg.vsync && recomp::frame::gamescopeDetected()) {
        const char* v = std::getenv("TK_GAMESCOPE_VSYNC");
        if (!(v && v[0] == '0')) {
            cfg.vsync = true;
            detail::logLine(
                "[video] Gamescope: VSync on (FIFO presentation; the VSync setting is ignored under Gamescope)");
        }
    }
    if (const char* b = std::getenv("TK_BACKEND")) cfg.desired_backend = detail::backendFromText(b);
    if (const char* c = std::getenv("TK_ALLOW_CPU_GPU")) cfg.allow_cpu_adapter = c[0] == '1';
    cfg.config_path = configFolderText().c_str();
    cfg.cache_path = cacheFolderText().c_str();
    const LaunchOptions& opts = launchOptions();
    cfg.start_fullscreen = opts.fullscreen || s.video.fullscreen;
    const detail::WindowSize size = detail::launchWindowSize(opts.windowWidth, opts.windowHeight, opts.aspect);
    cfg.window_width = size.width;
    cfg.window_height = size.height;
}

void (*gAfterModuleCheck)(const fs::path&) = nullptr;

// The module is checked against the digest its build stored and its bytes kept for the load; a changed
// one is never loaded, nor anything put at its path after the check.
bool moduleIntact(const setup::LaunchInfo& launch, setup::CheckedModule& checked, std::string& why) {
    if (!setup::openCheckedModule(launch.modulePath, checked, why)) return false;
    if (gAfterModuleCheck) gAfterModuleCheck(launch.modulePath);
    return true;
}

// The end of a run the player or the game ended: exit code 0, or 3 when a fatal error was recorded
// while its box was still up on another thread, which keeps the run a crash.
[[noreturn]] void endRun() {
    endPlayerBoxes();
    endHangWatch();
    finishStreamLines();
    std::_Exit(crashRecorded() ? 3 : 0);
}

[[noreturn]] void shutdownAndExit() {
    setPhase("shutdown (releasing graphics objects, writing caches)");
    // The player's changes in the menu are the player's, not the crashed game's: kept either way.
    saveSettingsIfChanged();
    // A fatal error whose box is still up holds its thread, which the teardown may wait for: the run
    // ends as the answered box would end it.
    if (crashRecorded()) endRun();
    // The guest first: a retrace callback that runs on the retrace thread may wait at the frame gate.
    recomp::frame::stopGuest();
    recomp::stopRetraceThread();
    recomp::closeAudioDevice();
    shutdownTexturePacks();
    easel_shutdown();
    markExited();
    endRun();
}

} // namespace

namespace detail {

EaselBackend backendFromText(const char* text) {
    if (!text) return EASEL_BACKEND_AUTO;
    if (std::strcmp(text, "d3d11") == 0) return EASEL_BACKEND_D3D11;
    if (std::strcmp(text, "d3d12") == 0) return EASEL_BACKEND_D3D12;
    if (std::strcmp(text, "vulkan") == 0) return EASEL_BACKEND_VULKAN;
    if (std::strcmp(text, "opengl") == 0) return EASEL_BACKEND_OPENGL;
    if (std::strcmp(text, "gles") == 0) return EASEL_BACKEND_OPENGLES;
    return EASEL_BACKEND_AUTO;
}

WindowSize launchWindowSize(uint32_t width, uint32_t height, float aspect) {
    if (width != 0) return {static_cast<int32_t>(width), static_cast<int32_t>(height)};
    if (aspect > 0.0f) return {static_cast<int32_t>(aspect * 960.0f + 0.5f), 960};
    return {0, 0};
}

std::string noAdapterNotice(const std::string& ignoredCpuAdapter) {
    std::string text = "No usable graphics adapter was found: the game runs, but it cannot be drawn.\n"
                       "Update your graphics driver and start the game again. ";
    if (!ignoredCpuAdapter.empty())
        return text + "To draw on the software adapter " + ignoredCpuAdapter +
               " instead, start the game with TK_ALLOW_CPU_GPU=1 (it draws slowly).";
    return text + "A software adapter, where there is one, is accepted when the game is started with "
                  "TK_ALLOW_CPU_GPU=1 (it draws slowly).";
}

std::string noAdapterLine(const std::string& ignoredCpuAdapter) {
    const std::string text = "No usable graphics adapter: the game cannot be drawn. Update the graphics driver";
    // Without a software adapter passed over there is none (or the switch is on already): the switch would
    // not help.
    if (ignoredCpuAdapter.empty()) return text + ".";
    return text + ", or start with TK_ALLOW_CPU_GPU=1 to draw on the software adapter " + ignoredCpuAdapter +
           " (slow).";
}

std::string fatalBoxText(const char* message, bool noAdapter) {
    if (noAdapter) return "No usable graphics adapter was found (Direct3D 12, Direct3D 11 or Vulkan).\n\nUpdate your graphics driver.";
    return std::string("The game stopped with an error:\n\n") + (message ? message : "") +
           "\n\nThe log of this run (last_run.log) is in the folder of settings.ini; please attach it to a bug "
           "report. If the game no longer starts, the next start offers to reset the settings or rebuild the game "
           "data.";
}

bool setupUntilModuleIntact(setup::Options& options, setup::LaunchInfo& launch, setup::CheckedModule& checked,
                            SetupRun run, ModuleCheck check) {
    for (;;) {
        if (!run(options, launch)) return false;
        std::string why;
        if (check(launch, checked, why)) return true;
        detail::logLine("[setup] " + why, true);
        options.notice = why + " It was not loaded; press the button below to build it again.";
        options.forceSetup = true;
    }
}

std::string peekLine(const char* list, uint32_t (*read)(uint32_t address)) {
    std::string text = "[peek]";
    const char* p = list;
    while (p && *p) {
        char* end = nullptr;
        const auto addr = static_cast<uint32_t>(std::strtoul(p, &end, 16));
        if (end == p) break;
        char entry[32];
        std::snprintf(entry, sizeof entry, " %08X=%08X", addr, read(addr));
        text += entry;
        if (*end != ',') break;
        p = end + 1;
    }
    return text;
}

} // namespace detail

namespace testing {
void setAfterModuleCheck(void (*hook)(const fs::path& module)) { gAfterModuleCheck = hook; }
} // namespace testing

bool hasArg(int argc, char** argv, const char* option) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], option) == 0) return true;
    return false;
}

std::string argValue(int argc, char** argv, const char* option) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], option) == 0) return argv[i + 1];
    return {};
}

// A fatal error's box was answered: the menu's changes not yet saved are the player's, not the failed
// game's, so they are saved before the abort, on the main thread that owns them. A main thread held by
// what failed gets two seconds; the abort does not wait longer.
void keepPlayersSettings() {
    if (SDL_IsMainThread()) {
        saveSettingsIfChanged();
        return;
    }
    if (!mainThreadTasksServed()) return;
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    postMainThreadTask([done] {
        saveSettingsIfChanged();
        std::lock_guard<std::mutex> g(done->mu);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock<std::mutex> g(done->mu);
    done->cv.wait_for(g, std::chrono::seconds(2), [&] { return done->done; });
}

namespace {

// A quit signal during a fatal error's box on another thread ends the run as the answered box would, the
// crash it recorded kept: the main loop, which would end it otherwise, may be waiting on that thread.
[[noreturn]] void endRunDuringBox() {
    keepPlayersSettings();
    endRun();
}

} // namespace

void easelLogCallback(EaselLogLevel level, const char* module, const char* message, uint32_t) {
    static const char* const kNames[] = {"DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
    const char* name = level >= 0 && level <= 4 ? kNames[level] : "UNKNOWN";
    const std::string line = std::string("[") + name + ": " + (module ? module : "") + "] " + (message ? message : "");
    detail::logLine(line, level >= EASEL_LOG_ERROR);
    if (level == EASEL_LOG_ERROR && message && std::strstr(message, "Failed to create adapter")) gNoAdapter = true;
    constexpr const char* kIgnoredCpu = "Ignoring CPU adapter: ";
    if (level == EASEL_LOG_WARNING && message && std::strncmp(message, kIgnoredCpu, std::strlen(kIgnoredCpu)) == 0)
        gIgnoredCpuAdapter = message + std::strlen(kIgnoredCpu);
    if (level == EASEL_LOG_FATAL) {
        setFatalReason(message ? message : "");
        // Recorded before the box, whose text promises the next start's recovery: a process ended
        // while the player reads it is still a crash with this reason, in the run state and in the
        // pipeline cache's journal.
        recordFatalError();
        tellPlayer(SDL_MESSAGEBOX_ERROR, kTitle, detail::fatalBoxText(message, gNoAdapter).c_str());
        keepPlayersSettings();
        finishStreamLines();
        std::abort();
    }
}

namespace {

// SDL's own reports, which it would print on stderr on the thread that makes them.
void SDLCALL sdlLogOutput(void*, int, SDL_LogPriority priority, const char* message) {
    detail::logLine(std::string("[SDL] ") + (message ? message : ""), priority >= SDL_LOG_PRIORITY_ERROR);
}

} // namespace

int appMain(int argc, char** argv) {
    // A start that ends by returning says the end of a stall the watchdog reported, as endRun does.
    struct EndHangWatch {
        ~EndHangWatch() { endHangWatch(); }
    } endHangWatchOnReturn;
    // Console, crash and hang handlers, command line, banner.
    setupConsole(argc, argv);
    // What libraries and the programs we start print on the streams themselves goes through their writer
    // too: no thread that prints waits on a stream that takes nothing.
    captureStandardStreams();
    // The graphics layer's lines and SDL's go through the streams' writer from the first on.
    easel::set_log_config({easelLogCallback, easel::log_config().level});
    SDL_SetLogOutputFunction(sdlLogOutput, nullptr);
    ignoreClosedPipes();
    installCrashHandlers();
    setQuitDuringBox(endRunDuringBox);
    quitOnHangUp();
    setHangDetailsCallback(hangDetails);
    startHangWatchdog();
    setProgramArguments(argc, argv);
    switch (parseCommandLine(argc, argv)) {
    case CommandLineAction::ShowHelp:
        streamText(StdStream::Output, usageText());
        return 0;
    case CommandLineAction::Refuse:
        streamText(StdStream::Error, usageText());
        return 2;
    case CommandLineAction::Start:
        break;
    }
    detail::logLine(update::versionLine());

    // A program folder too long for the graphics components.
    const std::string tooLong = checkGameFolderLength();
    if (!tooLong.empty()) {
        startupMessage(tooLong, true);
        return 1;
    }

    // Data folders, then the run logs.
    const DataLayout& layout = dataLayout();
    // Said before any file is touched: the run log is the other copy's.
    for (const std::string* refusal : {&layout.error, &layout.alreadyRunning})
        if (!refusal->empty()) {
            startupMessage(*refusal, true);
            return 1;
        }
    setupRunLogs();
    if (!layout.moveMessage.empty()) writeRunLog("[data] " + layout.moveMessage);

    // The folders the player named for the cards, the caches and the texture packs. Without the card folder
    // the saves would be kept nowhere, or beside it: the start ends before anything is read. Without the
    // cache folder the game runs without its caches; a relative packs folder leaves the packs in theirs.
    if (const std::string refusal = makeCardFolder(); !refusal.empty()) {
        runMessage(refusal, true);
        return 1;
    }
    if (const std::string warning = makeCacheFolder(); !warning.empty()) runMessage(warning, false);
    if (const std::string warning = texturePacksDirNotice(); !warning.empty()) runMessage(warning, false);
    // What a start with sudo left to root: the game goes on without what it cannot keep there.
    if (const std::string warning = otherAccountsNotice(); !warning.empty()) runMessage(warning, false);

    // The graphics layer's configuration: zeros select its defaults.
    EaselConfig cfg{};
    cfg.app_name = kTitle;
    cfg.log_callback = easelLogCallback;

    try {
        // Settings, recovery, the updater's start-up, the data folder's length.
        loadSettings();
        decideRecovery(true);
        update::startOldFileCleanup();
        update::startupCheck();
        const std::string warning = checkDataFolderLength();
        if (!warning.empty()) runMessage(warning, false);
        // The graphics layer's part of the settings just loaded.
        fillGraphicsConfig(cfg);
    } catch (const std::exception& e) {
        runMessage(e.what(), true);
        return 1;
    }

    // --disc names the image to play: it goes into its release's slot and is chosen.
    setup::Options options;
    options.forceSetup = hasArg(argc, argv, "--setup");
    options.setupAuto = hasArg(argc, argv, "--setup-auto");
    options.usDisc = argValue(argc, argv, "--us-disc");
    options.palDisc = argValue(argc, argv, "--pal-disc");
    options.jpnDisc = argValue(argc, argv, "--jpn-disc");
    const std::string& disc = launchOptions().disc;
    if (!disc.empty()) {
        int32_t release = 0;
        std::string why;
        if (!setup::identifyRelease(disc, release, why)) {
            // A mistyped path is no failed start: the next start asks nothing, even when this one is
            // ended while its message waits for the player.
            markExited();
            runMessage("Could not open the disc image " + disc + " given with --disc: " + why, true);
            return 1;
        }
        std::string* slots[3] = {&options.usDisc, &options.palDisc, &options.jpnDisc};
        if (slots[release]->empty()) *slots[release] = disc;
        options.preferred = release;
    }

    // No display to open a window on is how the program was started, not a crash: it ends with the
    // cause and leaves no crash or failed-start record.
    const VideoChoice video = chooseVideoDriver();
    if (!video.refusal.empty()) {
        markExited();
        runMessage(video.refusal, true);
        return 1;
    }
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
        const std::string why = SDL_GetError();
        markExited();
        runMessage("No display is available for the game's window (" + why +
                       "). Start the game from a desktop session; DISPLAY names its X display (XWayland's on a "
                       "Wayland desktop).",
                   true);
        return 1;
    }

    // The graphics layer.
    installPrecacheHooks();
    precacheInit();
    setPhase("graphics initialization (device, render targets, anti-aliasing)");
    const bool topmost = std::getenv("TK_TOPMOST") != nullptr;
    if (topmost) SDL_SetHint("SDL_VIDEO_MINIMIZE_ON_FOCUS_LOSS", "0");
    setThreadHookInstaller(installThreadHooks);
    setWindowFocusSource(windowFocus);
    applyCpuPolicy();
    easel_initialize(argc, argv, &cfg);
    // The null backend is the last resort: the window shows the menu layer (or the setup window) and
    // nothing of the game.
    if (easel_get_backend() == EASEL_BACKEND_NULL) {
        const std::string notice = detail::noAdapterNotice(gIgnoredCpuAdapter);
        std::string line = "[video] " + notice;
        std::replace(line.begin(), line.end(), '\n', ' ');
        detail::logLine(line, true);
        setLastingNotice(notice);
        options.adapterNotice = detail::noAdapterLine(gIgnoredCpuAdapter);
    }
    startMemoryTracking();
    if (SDL_Window* w = easel_get_sdl_window()) {
        if (topmost) SDL_SetWindowAlwaysOnTop(w, true);
        if (std::getenv("TK_OFFSCREEN")) SDL_SetWindowPosition(w, -32000, -32000);
        if (std::getenv("TK_MAXIMIZE")) SDL_MaximizeWindow(w);
    }

    // First-run setup; back to it when the module it returns is not the one its build made.
    precacheLoadList();
    recomp::applyAspectMode();
    setPhase("loading the game");
    recomp::installFifoErrorReport();
    installEfbCopyHooks();
    setup::LaunchInfo launch;
    setup::CheckedModule checkedModule;
    if (!detail::setupUntilModuleIntact(options, launch, checkedModule, setup::run, moduleIntact)) {
        if (!crashRecorded()) {
            markExited();
            easel_shutdown();
        }
        endRun();
    }

    // The disc and its main.dol.
    setPhase("loading the game");
    const std::string discPath = launch.discPath;
    const std::string moduleId = gameIdName(launch.release);
    if (discPath.empty() || !easel_dvd_open_image(discPath.c_str())) {
        runMessage(discPath.empty() ? "Could not open a Tamro's Korvath disc image. Pass --disc <path to .iso/.rvz>."
                                    : "Could not open the Tamro's Korvath disc image " + discPath +
                                          ". Pass --disc <path to .iso/.rvz>.",
                   true);
        easel_shutdown();
        return 1;
    }
    const int dolRelease = setup::loadMainDol();
    const char* discId = dolRelease == 1 ? "GTKE52" : dolRelease == 2 ? "GTKP52" : dolRelease == 3 ? "GTKJ52" : "unknown";
    if (moduleId != discId) {
        char text[160];
        std::snprintf(text, sizeof text, "The game was recompiled from Tamro's Korvath %s; the disc is %s.",
                      moduleId.c_str(), discId);
        runMessage(text, true);
        easel_shutdown();
        return 1;
    }

    // The menu, guest memory and main.dol, the European language word, guest switches.
    int32_t dolSize = 0;
    const uint8_t* dol = easel_dvd_main_dol(&dolSize);
    setCrtMenu({&crtFilterSettingsUi, &crtFilterUpdate});
    installControlsMenu();
    initMenu();
    recomp::g_mem = recomp::allocGuestMemory();
    std::string error;
    if (!recomp::loadDol(std::span<const uint8_t>(dol, dol ? static_cast<size_t>(dolSize) : 0), error)) {
        runMessage("main.dol could not be loaded: " + error, true);
        easel_shutdown();
        return 1;
    }
    if (installState().runningRelease == 1) {
        int32_t v = settings().enhancements.pal_language;
        if (v < 1 || v > 5) v = 1;
        recomp::wr32(0x804BD658, static_cast<uint32_t>(v));
    }
    recomp::resetTimeBase();
    recomp::initTrace();
    recomp::initWatch();

    // The game module: the bytes that passed the check, whatever lies at its path now.
    if (!setup::loadCheckedModule(checkedModule, error)) {
        runMessage(error, true);
        easel_shutdown();
        return 1;
    }

    // The guest boots at the first frame.
    detail::logLinef("Opened %s (%s)", discPath.c_str(), discId);
    initTexturePacks(discId);
    MemoryReportSources reportSources;
    reportSources.printTexturePackMemory = printTexturePackMemory;
    setMemoryReportSources(reportSources);
    recomp::frame::start(recomp::bootGuest);
    if (std::getenv("TK_WATCHDOG")) std::thread(watchdogThread).detach();

    // The main loop, then the shutdown.
    runMainLoop();
    shutdownAndExit();
}

} // namespace port
