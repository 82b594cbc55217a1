// The viewer's start-up options, the start-up selections and the sweep test over the catalogue.
#include "recomp/viewer/viewer.h"

#include "port/stream_writer.h"
#include "recomp/log.h"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <cstdlib>
#include <unistd.h>

namespace recomp::viewer {
namespace {

// Reads the viewer's TK_DEV_* environment variables into the shared ViewerState, applies the
// start-up selections once the catalogue or disc listing they need is ready, and runs a sweep that
// loads one catalogue entry after another and logs whether it drew anything. The sweep is a state
// machine held in sweepState: nextModel leaves state 0 by selecting an entry,
// sweepCoverageCallback measures a picture and raises sweepResultReady, and sweepStep in state 3
// hands that result to judge. judge then either arranges another try or calls report, which
// returns to state 0.
const char* env(const char* name) { return std::getenv(name); }

// Game frames a measurement waits for its picture before it counts as failed.
constexpr u32 kCaptureTimeout = 60;

// Logs one verdict, then resets the per-entry state. The log line has to come first, because it
// reads sweepIndex and the two sweepTried flags that are changed below it.
void report(ViewerState& s, const char* verdict, bool failed) {
    // The remedies tried: for a model that drew, what it took; for one that never drew, that they
    // did not help.
    const bool empty = std::string_view(verdict) == "EMPTY";
    const char* bindPose = !s.sweepTriedBindPose ? "" : empty ? "; empty in its bind pose too" : "; first animation frames empty";
    const char* backFaces = !s.sweepTriedBackFaces ? "" : empty ? "; empty with back faces too" : "; only with back faces";
    log("[viewer-sweep] %4zu %-5s %s  coverage %.2f%%  (%s%s%s)%s%s", s.sweepIndex, verdict, s.sweepLabel.c_str(),
        s.sweepCoverage.load(), s.sweepDetail.c_str(), bindPose, backFaces, failed ? "  " : "",
        failed ? s.sweepResult.c_str() : "");
    if (failed) ++s.sweepFailed;
    else if (std::string_view(verdict) == "ok") ++s.sweepOk;
    else ++s.sweepEmpty;
    s.sweepIndex += 1;
    s.sweepTriedBindPose = s.sweepTriedBackFaces = false;
    // Undoes the back-face remedy so that it does not carry over to the next entry.
    s.backFaces = false;
    s.sweepRetries = 0;
    s.sweepState = 0;
}

// Empty pictures are handled in stages of four: r = 0, 1 and 2 are plain retries, and r = 3 moves
// on to the next remedy and restarts the count. The stages are as loaded, bind pose (only for an
// Mdl with an animation picked) and back faces, so such a model is reported EMPTY after 12 empty
// pictures and others after 8.
void judge(ViewerState& s) {
    const bool failed = !s.sweepResult.empty();
    const bool ok = !failed && s.sweepCoverage.load() > 0;
    if (failed || ok) {
        report(s, failed ? "FAIL" : "ok", failed);
        return;
    }
    const s32 r = s.sweepRetries++;
    const u32 now = s.frameCounter.load();
    if (r <= 2) {
        s.sweepState = 2;
        // The start is put in the past so that a wait of sweepFramesEach counted from it ends 15
        // frames from now: at frame 1000 with 60 frames each it becomes 955, and 955 + 60 = 1015.
        s.sweepStartFrame = now - static_cast<u32>(s.sweepFramesEach) + 15;
    } else if (!s.sweepTriedBindPose && s.model >= 0 && s.modelKinds[static_cast<size_t>(s.model)] == ModelKind::Mdl &&
               s.choices.keyPick != -1) {
        s.sweepTriedBindPose = true;
        s.sweepRetries = 0;
        selectModel(s.archive, std::string("-"), std::nullopt, s.model);
        s.sweepState = 1;
    } else if (s.sweepTriedBackFaces) {
        report(s, "EMPTY", false);
    } else {
        s.backFaces = true;
        s.sweepTriedBackFaces = true;
        s.sweepRetries = 0;
        s.sweepState = 2;
        s.sweepStartFrame = now;
    }
}

void nextModel(ViewerState& s) {
    if (s.sweepIndex < s.sweepList.size()) {
        const auto [a, e] = s.sweepList[s.sweepIndex];
        const CatalogueArchive& file = s.archives[static_cast<size_t>(a)];
        const CatalogueEntry& entry = file.entries[static_cast<size_t>(e)];
        s.sweepLabel = std::string(kindName(entry.kind)) + " " + file.path + (entry.path.empty() ? "" : ":" + entry.path);
        if (a != s.archive) selectArchive(a);
        // selectModel takes a position in modelMembers, not the catalogue index e, so the entry is
        // found again by its path. With equal paths the last one wins, and without a match -1 is
        // passed.
        s32 index = -1;
        for (size_t i = 0; i < s.modelMembers.size(); ++i)
            if (s.members[static_cast<size_t>(s.modelMembers[i])].path == entry.path) index = static_cast<s32>(i);
        selectModel(a, std::nullopt, std::nullopt, index);
        s.sweepState = 1;
        return;
    }
    log("[viewer-sweep] done: %d ok, %d empty, %d failed", static_cast<int>(s.sweepOk), static_cast<int>(s.sweepEmpty),
        static_cast<int>(s.sweepFailed));
    s.sweepOn = false;
    if (s.sweepExit) {
        // _exit runs no exit handlers and flushes no streams, so pending log lines must be
        // finished first.
        port::finishStreamLines();
        _exit(0);
    }
}

} // namespace

void readStartOptions() {
    ViewerState& s = state();
    const bool toggle = env("TK_DEV_VIEWER_TOGGLE") != nullptr;
    if (const char* v = env("TK_DEV_VIEWER")) s.envSelection = v;
    if (const char* v = env("TK_DEV_VIEWER_MAP")) s.envMap = v;
    // TK_DEV_VIEWER_TOGGLE keeps the window closed at start, but the selections stored above stay
    // pending.
    setOpen((env("TK_DEV_VIEWER") || env("TK_DEV_VIEWER_MAP") || env("TK_DEV_VIEWER_SWEEP")) && !toggle);
    s.cameraMode = 0;
    s.yaw = 0.6f, s.pitch = 0.25f, s.distance = 1.0f;
    s.spin = true;
    s.flyPos = {0, 0, 0};
    s.flySpeed = 30.0f;
    if (const char* cam = env("TK_DEV_VIEWER_CAM")) {
        // A shorter value such as "1.2" changes only the yaw; the other two keep the defaults set
        // above.
        std::sscanf(cam, "%f,%f,%f", &s.yaw, &s.pitch, &s.distance);
        s.spin = false;
    }
    s.textures = env("TK_DEV_VIEWER_NOTEX") == nullptr;
    const char* ghost = env("TK_DEV_VIEWER_GHOSTFX");
    s.ghostEffects = s.ghostEffectsDefault = !ghost || std::atoi(ghost) != 0;
    if (const char* bg = env("TK_DEV_VIEWER_BG")) {
        // Hexadecimal RRGGBB: "336699" gives 51, 102 and 153, stored as 0.2, 0.4 and 0.6.
        const unsigned long v = std::strtoul(bg, nullptr, 16);
        s.backdrop = {((v >> 16) & 255) / 255.0f, ((v >> 8) & 255) / 255.0f, (v & 255) / 255.0f};
    }
    s.furnitureAnims = env("TK_DEV_VIEWER_FURNANIM") != nullptr;
    s.autoFit = env("TK_DEV_VIEWER_NOFIT") == nullptr;
}

void readSweepOptions() {
    ViewerState& s = state();
    const char* sweep = env("TK_DEV_VIEWER_SWEEP");
    if (!sweep) return;
    s.sweepOn = true;
    const std::string v = sweep;
    // "name@90" sweeps the entries containing "name" with 90 frames each. "@90" leaves the filter
    // empty, which matches every entry.
    const size_t at = v.find('@');
    if (at != std::string::npos) {
        s.sweepFramesEach = std::max(3, std::atoi(v.c_str() + at + 1));
        s.sweepFilter = v.substr(0, at);
    } else {
        s.sweepFilter = v;
    }
    if (const char* d = env("TK_DEV_VIEWER_SHOTS")) s.sweepShotsDir = d;
    if (const char* st = env("TK_DEV_VIEWER_SWEEP_START")) s.sweepIndex = static_cast<size_t>(std::max(0, std::atoi(st)));
    s.sweepExit = env("TK_DEV_VIEWER_SWEEP_EXIT") != nullptr;
    extensions().requestCapture("", 1, {});
}

void applyStartSelections() {
    ViewerState& s = state();
    if (s.envSelection && s.catalogueDone) {
        const std::string text = *s.envSelection;
        s.envSelection.reset();
        // The form is file#model|animation with both tails optional. A missing separator is npos,
        // the largest size_t, so min still finds the end of the file name. A '#' after the bar
        // belongs to the animation.
        const size_t hash = text.find('#'), bar = text.find('|');
        const std::string file = text.substr(0, std::min(hash, bar));
        std::optional<std::string> model, anim;
        if (hash != std::string::npos && (bar == std::string::npos || hash < bar))
            model = text.substr(hash + 1, bar == std::string::npos ? std::string::npos : bar - hash - 1);
        if (bar != std::string::npos) anim = text.substr(bar + 1);
        for (size_t i = 0; i < s.archives.size(); ++i)
            if (s.archives[i].path == file) selectModel(static_cast<s32>(i), anim, model, -1);
        // Reached only in the pass that applies envSelection, so these two variables do nothing
        // here without TK_DEV_VIEWER. The last path containing the text is picked; "-" or no match
        // leaves -1, meaning none.
        for (auto [var, list, pick] : {std::tuple{"TK_DEV_VIEWER_TXP", &s.choices.txp, &s.choices.txpPick},
                                       std::tuple{"TK_DEV_VIEWER_CLK", &s.choices.clk, &s.choices.clkPick}}) {
            const char* v = env(var);
            if (!v) continue;
            *pick = -1;
            if (std::string_view(v) != "-")
                for (size_t i = 0; i < list->size(); ++i)
                    if (s.members[static_cast<size_t>((*list)[i])].path.find(v) != std::string::npos)
                        *pick = static_cast<s32>(i);
            loadPickedModel();
        }
    }
    if (s.envMap && s.discListed) {
        // "5:3" selects room 3 of map 5, while "5" keeps room -1, the whole map.
        int map = 2, room = -1;
        std::sscanf(s.envMap->c_str(), "%d:%d", &map, &room);
        s.envMap.reset();
        s.selectMapsTab = true;
        s.selectedMap = map;
        s.selectedRoom = room;
        loadRooms(map, room);
    }
    // wireEnvApplied makes this a one-time default, so switching the wireframe off in the window
    // is not overridden on the next frame.
    if (!s.wireEnvApplied && s.wireMode == 0)
        if (const char* w = env("TK_DEV_VIEWER_WIRE")) {
            s.wireEnvApplied = true;
            s.wireMode = std::clamp(std::atoi(w), 0, 2);
        }
}

void sweepStep() {
    ViewerState& s = state();
    if (!s.sweepListBuilt) {
        s.sweepListBuilt = true;
        for (size_t a = 0; a < s.archives.size(); ++a)
            for (size_t e = 0; e < s.archives[a].entries.size(); ++e) {
                // Matching on the joined text lets the filter name an archive, an entry or both.
                // sweepIndex counts within this filtered list.
                const std::string name = s.archives[a].path + ":" + s.archives[a].entries[e].path;
                if (s.sweepFilter.empty() || name.find(s.sweepFilter) != std::string::npos)
                    s.sweepList.emplace_back(static_cast<s32>(a), static_cast<s32>(e));
            }
        log("[viewer-sweep] %zu models to check, %d frames each", s.sweepList.size(), s.sweepFramesEach);
        s.spin = false;
        s.yaw = 0.6f;
    }
    if (s.sweepState == 3) {
        // The acquire pairs with the release store in sweepCoverageCallback, so judge reads the
        // coverage that belongs to the flag.
        if (s.sweepResultReady.load(std::memory_order_acquire)) {
            judge(s);
        } else if (s.frameCounter.load() - s.sweepCaptureFrame > kCaptureTimeout && s.sweepCaptureFrame != 0) {
            // The picture never came (its request was replaced or the copy was lost): a failure, not a hang.
            s.sweepResult = "no picture captured";
            s.sweepCaptureFrame = 0;
            report(s, "FAIL", true);
        }
    }
    // Tested after state 3, so a verdict reported above moves on to the next entry in the same
    // call.
    if (s.sweepState == 0) nextModel(s);
}

void sweepCoverageCallback(const u8* rgb, u32 w, u32 h) {
    ViewerState& s = state();
    int bg[3];
    // The conversion truncates and may land one below the drawn value; the tolerance of 2 below
    // absorbs that.
    for (int k = 0; k < 3; ++k) bg[k] = static_cast<int>(s.backdrop[k] * 255.0f);
    u64 counted = 0;
    const u64 n = u64(w) * h;
    for (u64 i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k)
            if (std::abs(int(rgb[3 * i + k]) - bg[k]) > 2) {
                ++counted;
                break;
            }
    s.sweepCoverage.store(n ? 100.0 * static_cast<double>(counted) / static_cast<double>(n) : 0.0);
    s.sweepResultReady.store(true, std::memory_order_release);
}

} // namespace recomp::viewer
