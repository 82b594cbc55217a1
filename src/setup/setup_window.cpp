// The first-run window: its frame loop, screens, file dialog and path fields.
//
// [SECTION] Dialog and typed paths
// [SECTION] Start and end
// [SECTION] Screens
// [SECTION] Frame loop
#include "setup/setup_window.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <SDL3/SDL_dialog.h>
#include <SDL3/SDL_error.h>
#include <imgui.h>

#include "easel/easel.h"
#include "easel/frame/precache.h"
#include "nod/image_kinds.h"
#include "port/data_dirs.h"
#include "port/diagnostics/hang_watch.h"
#include "port/install_state.h"
#include "port/log_line.h"
#include "port/menu_scale.h"
#include "setup/module_key.h"
#include "setup/typed_path.h"

namespace setup {

namespace {

const ImVec4 kGreen(0.4f, 0.9f, 0.4f, 1.0f);
const ImVec4 kRed(1.0f, 0.45f, 0.4f, 1.0f);
const ImVec4 kAmber(1.0f, 0.75f, 0.4f, 1.0f);

constexpr const char* kTitles[3] = {"USA disc (GTKE52)", "Europe disc (GTKP52)", "Japan disc (GTKJ52)"};
constexpr const char* kNotes[3] = {"",
                                   "Playable on its own; with a USA disc it also adds the European Hidden Korvath.",
                                   "Playable on its own (Japanese text, its own Hidden Korvath)."};
constexpr const char* kRadioNames[3] = {"USA", "Europe (50/60 Hz, languages)", "Japan"};

// The path field of each slot, as the player types it.
struct TypedPaths {
    // Zero-initialised, so each field starts as an empty string. ImGui edits the buffer in place,
    // and its size leaves room for 4095 bytes of UTF-8 plus the terminator.
    char text[3][4096] = {};
};

// What one loop iteration decided.
enum class Outcome { Continue, Quit, Ready };

// Gives -1 when no slot is identified, so callers must test the sign before using the result as an
// index.
int firstIdentified(const WindowState& st) {
    for (int i = 0; i < 3; ++i)
        if (st.slots[size_t(i)].identified) return i;
    return -1;
}

int identifiedCount(const WindowState& st) {
    return int(std::count_if(st.slots.begin(), st.slots.end(), [](const Slot& s) { return s.identified; }));
}

// A chosen slot that is not identified gives way to the first identified one.
void keepChoiceIdentified(WindowState& st) {
    // Indexes with the chosen release, which therefore has to stay within 0..2. With no identified
    // slot at all the choice is left as it was, so an unidentified choice is possible and the main
    // button is disabled by the count instead.
    if (st.slots[size_t(st.chosen)].identified) return;
    const int first = firstIdentified(st);
    if (first >= 0) st.chosen = first;
}

// An identified slot without a result still needs a check thread. With the disc check switched
// off, describeDisc stores an empty result, so such a slot does not count here.
bool anyUnchecked(const WindowState& st) {
    return std::any_of(st.slots.begin(), st.slots.end(), [](const Slot& s) { return s.identified && !s.check; });
}

// A failed job's end, in the log: the only place a cancelled job's text shows.
void logJobEnd(Job& job) {
    std::lock_guard lock(job.mutex);
    if (job.done && !job.ok && !job.error.empty()) port::detail::logLine("[setup] setup job ended: " + job.error);
}

bool jobDone(Job& job) {
    // The lock ends with this function. destroyJob relies on that: holding the mutex across a join
    // could block a job thread that needs it to finish.
    std::lock_guard lock(job.mutex);
    return job.done;
}

// Cancels and joins a job: the owner's way to destroy one. A job that had ended by itself was
// logged when the window saw its end.
void destroyJob(std::unique_ptr<Job>& job, bool logEnd) {
    if (!job) return;
    // Must be read before the cancel and join below, since afterwards a job that ended by itself
    // can't be told from one stopped here.
    const bool ended = jobDone(*job);
    job->cancel = true;
    if (job->thread.joinable()) job->thread.join();
    // Runs after the join, when the job's thread can no longer change the error text. Callers pass
    // true for jobs whose end the window never reported, as those in the stopping list.
    if (logEnd || !ended) logJobEnd(*job);
    job.reset();
}

// Shared by dialog results and typed paths. A check still running for the slot's former path is
// not stopped here; advance compares the paths when it ends and drops the stale result.
void setPath(WindowState& st, int index, std::string path) {
    Slot& slot = st.slots[size_t(index)];
    slot.path = std::move(path);
    describeDisc(slot, index);
    applyChoiceRule(st, index);
}

} // namespace

// [SECTION] Dialog and typed paths

DialogMailbox& dialogMailbox() {
    static DialogMailbox* box = new DialogMailbox; // the dialog may answer while the process ends
    return *box;
}

namespace {
// Why the dialog failed, in the player's words: with no dialog driver SDL's text names its own hint.
std::string dialogFailureReason(const char* sdlError) {
    // SDL's text may be null here, and building a std::string from a null pointer is undefined
    // behaviour.
    const std::string why = sdlError ? sdlError : "";
    if (why.find("File dialog driver unsupported") != std::string::npos || why.find("SDL_HINT_") != std::string::npos)
        return "this desktop has no file dialog to offer (neither a file-chooser portal nor zenity is there)";
    return why;
}
} // namespace

void dialogCallback(void* userdata, const char* const* fileList, int) {
    DialogMailbox& box = dialogMailbox();
    std::lock_guard lock(box.mutex);
    // SDL reports three cases: a null list is a failure, a list whose first entry is null means
    // the player cancelled, and otherwise the entries are the chosen paths.
    if (fileList == nullptr) {
        std::string text = "The file dialog could not be opened";
        // With a reason the message reads "The file dialog could not be opened: reason. Type or
        // paste...", and without one the colon part is left out.
        const std::string why = dialogFailureReason(SDL_GetError());
        if (!why.empty()) text += ": " + why;
        box.error = text + ". Type or paste the path of the disc image instead.";
        const auto index = reinterpret_cast<intptr_t>(userdata);
        // An index outside 0..2 becomes -1, which drawChoose shows below the slots rather than
        // under one of them.
        box.errorSlot = index >= 0 && index < 3 ? int(index) : -1;
        box.errorLogged = false; // logged by the main thread: the callback may run on any thread
        return;
    }
    const auto index = reinterpret_cast<intptr_t>(userdata);
    // Only stores the path, since the callback may be on another thread and the slots belong to
    // the main thread. A cancelled dialog leaves the mailbox unchanged, and a second answer for a
    // slot replaces one not yet collected.
    if (fileList[0] != nullptr && index >= 0 && index < 3) box.pending[index] = std::string(fileList[0]);
}

void collectDialogResults(WindowState& st) {
    DialogMailbox& box = dialogMailbox();
    std::lock_guard lock(box.mutex);
    for (int i = 0; i < 3; ++i) {
        if (!box.pending[i]) continue;
        std::string path = std::move(*box.pending[i]);
        // Moving the string out leaves the optional engaged, so without this reset the slot would
        // be set again on the next iteration, from a moved-from string.
        box.pending[i].reset();
        setPath(st, i, std::move(path));
    }
    // Said in the log as a refused image is: the window's text is gone when the player asks for help.
    if (!box.errorLogged) {
        // Set once per failure, so the message is logged a single time while its text stays in the
        // mailbox for the screens to show.
        box.errorLogged = true;
        const std::string where = box.errorSlot >= 0 ? std::string(releaseWord(box.errorSlot)) + " slot: " : "";
        port::detail::logLine("[disc] " + where + box.error);
    }
}

void showOpenDialog(int index, const std::string& currentPath) {
    // Only the kinds the disc reader opens: any other would be picked only to be refused.
    static const SDL_DialogFileFilter kFilters[2] = {{"GameCube disc images", nod::kImageExtensions},
                                                     {"All files", "*"}};
    // The location must outlive the call: SDL may read it when the dialog appears.
    static std::string locations[3];
    std::string& where = locations[std::clamp(index, 0, 2)];
    // Keeps the folder with its trailing separator and accepts both kinds of slash: "/games/a.iso"
    // is cut at 6 and gives "/games/". A path without a separator gives an empty string, which is
    // passed to SDL as null, meaning no preset location.
    const size_t cut = currentPath.find_last_of("/\\");
    where = cut == std::string::npos ? std::string() : currentPath.substr(0, cut + 1);
    // The slot index travels as the value of the userdata pointer and is never dereferenced;
    // dialogCallback casts it back. The call returns before the player has answered, so the result
    // arrives later through the mailbox.
    SDL_ShowOpenFileDialog(dialogCallback, reinterpret_cast<void*>(intptr_t(index)), easel_get_sdl_window(), kFilters, 2,
                           where.empty() ? nullptr : where.c_str(), false);
}

// The result tells drawSlot whether to clear the text field. It is true for a refused text too,
// because the slot then shows that text and the reason; it is false only for an empty path, which
// leaves the slot untouched.
bool useTypedPath(WindowState& st, int index, const std::string& text) {
    std::string path, error;
    if (!typedDiscPath(text, path, error)) {
        refuseDisc(st.slots[size_t(index)], index, cleanTypedPath(text), error);
        // The refusal has just reset the slot, which may have been the chosen one, so the choice
        // has to be settled again.
        applyChoiceRule(st, index);
        return true;
    }
    if (path.empty()) return false;
    setPath(st, index, path);
    return true;
}

// Does not wait for the thread: joining here would freeze the window until the build reacts. The
// job moves to the stopping list, and the main button stays disabled until reapStoppedJobs has
// emptied it.
void cancelJob(WindowState& st) {
    if (st.job) {
        st.job->cancel = true;
        st.stopping.push_back(std::move(st.job));
    }
    st.screen = Screen::Choose;
}

void reapStoppedJobs(WindowState& st) {
    std::erase_if(st.stopping, [](std::unique_ptr<Job>& job) {
        // Polls instead of joining, so a job still winding down stays in the list for a later
        // iteration. Once done is set, the join in destroyJob has only the thread's last steps to
        // wait for.
        if (!jobDone(*job)) return false;
        destroyJob(job, true);
        return true;
    });
}

// A lone identified disc becomes the choice, and later discs don't take it over. With USA chosen
// but empty, adding Europe moves the choice to 1; adding Japan afterwards makes two identified, so
// it stays 1.
void applyChoiceRule(WindowState& st, int index) {
    if (st.slots[size_t(index)].identified && identifiedCount(st) == 1) st.chosen = index;
    keepChoiceIdentified(st);
}

namespace {

// [SECTION] Start and end

void finishSuccessfully(WindowState& st, LaunchInfo& launch) {
    // Reached only through Outcome::Ready, which advance returns after it has seen the job done
    // and ok.
    st.job.reset();
    port::InstallState& install = port::installState();
    install.usInstalled = st.slots[0].identified;
    install.palInstalled = st.slots[1].identified;
    install.jpnInstalled = st.slots[2].identified;
    std::error_code ec;
    const fs::path hk = port::hiddenKorvathDir();
    // Needs both discs and both manifests. The error_code overload makes a file system error read
    // as "not there" instead of throwing.
    install.hiddenKorvathOverlays = st.slots[0].identified && st.slots[1].identified &&
                                    fs::exists(port::toLongPath(hk / "manifest.txt"), ec) &&
                                    fs::exists(port::toLongPath(hk / "usa" / "manifest.txt"), ec);
    install.runningRelease = st.chosen;
    const Slot& chosen = st.slots[size_t(st.chosen)];
    launch.release = st.chosen;
    launch.discPath = chosen.path;
    launch.modulePath = modulePath(st.chosen);
    // A damaged image gets this far only once accepted by starting the job, so the damage is
    // recorded as the likely cause of later trouble. The other branch clears any cause left from
    // before.
    if (isDamaged(chosen)) {
        install.probableCause = "the disc image is damaged or modified: " + discCheckSummary(*chosen.check, 6);
    } else {
        install.probableCause.clear();
    }
    st.task.reset();
}

// Unlike cancelJob this blocks: it joins the check thread through the task's destructor, then the
// current job and each stopping one, so that none of them outlives the window state.
void endWithoutResult(WindowState& st) {
    st.task.reset();
    destroyJob(st.job, false);
    for (auto& job : st.stopping) destroyJob(job, true);
    st.stopping.clear();
}

bool precacheComplete() {
    // The progress packs two counters: shaders built in the low 32 bits, shaders known in the high
    // 32. 0x0000000A00000007 means 7 of 10, not complete; 0 of 0 counts as complete.
    const uint64_t p = precacheProgress();
    return (p & 0xFFFFFFFFu) >= (p >> 32);
}

// [SECTION] Screens

void gap(float s) { ImGui::Dummy(ImVec2(0.0f, 8.0f * s)); }

void progressBar(float fraction) { ImGui::ProgressBar(fraction, ImVec2(-1.0f, 0.0f)); }

// Texts wrap at the window's edge: slot messages and paths can be far wider than the window.
void wrappedText(const ImVec4& color, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, color);
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
}

const ImVec4& dimmed() { return ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]; }

// Wrapped text after the items on its line (its lines start where the first one did); when little
// room is left on that line it starts on a line of its own.
void trailingText(const ImVec4& color, const std::string& text) {
    // Measured before SameLine, so this is the full line width; the room measured after it is what
    // remains beside the previous item.
    const float full = ImGui::GetContentRegionAvail().x; // the cursor is at the start of a line here
    ImGui::SameLine(0.0f, -1.0f);
    const float room = ImGui::GetContentRegionAvail().x;
    // With a full width of 1000 and 300 left, a text 500 wide moves to its own line, as 300 is
    // below 400. With 500 left, a text 800 wide stays and wraps in that narrower column.
    if (ImGui::CalcTextSize(text.c_str()).x > room && room < 0.4f * full) ImGui::NewLine();
    wrappedText(color, text);
}

void drawSlot(WindowState& st, TypedPaths& typed, int i, float s) {
    Slot& slot = st.slots[size_t(i)];
    // The three slots use the same button and field labels, and ImGui tells widgets apart by ID,
    // so each slot needs its own ID scope. Every path through this function has to reach the
    // PopID.
    ImGui::PushID(i);
    ImGui::TextUnformatted(kTitles[i]);
    if (kNotes[i][0]) trailingText(dimmed(), kNotes[i]);
    ImGui::TextWrapped("%s", slot.path.empty() ? "(none)" : slot.path.c_str());
    if (ImGui::Button("Browse...")) showOpenDialog(i, slot.path);
    if (!slot.path.empty()) {
        ImGui::SameLine(0.0f, -1.0f);
        if (ImGui::Button("Remove")) {
            // Clears identification and check result along with the path. If a check of this image
            // is running, advance discards its result because the slot is no longer identified.
            slot = Slot{};
            keepChoiceIdentified(st);
        }
        // Tested again because "Remove" may just have emptied the slot in this same frame.
        if (!slot.path.empty()) trailingText(slot.identified ? kGreen : kRed, slot.label);
    }
    // A path typed or pasted goes the way of a dialog result (there may be no dialog at all).
    ImGui::SetNextItemWidth(-ImGui::CalcTextSize("Use").x - ImGui::GetStyle().FramePadding.x * 2.0f -
                            ImGui::GetStyle().ItemSpacing.x);
    // The negative width set above reserves room at the right edge for the "Use" button, its
    // padding and the spacing between them.
    const bool entered = ImGui::InputTextWithHint("##path", "Type or paste the path of the disc image", typed.text[i],
                                                  sizeof typed.text[i], ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::SameLine(0.0f, -1.0f);
    const bool use = ImGui::Button("Use");
    // Both flags are computed beforehand, so the button is drawn even in the frame where Enter was
    // pressed. Writing a zero to the first byte empties the field.
    if ((entered || use) && useTypedPath(st, i, typed.text[i])) typed.text[i][0] = 0;
    {
        // The dialog's failure shows under the slot whose button asked for it, by the field it suggests.
        DialogMailbox& box = dialogMailbox();
        std::lock_guard lock(box.mutex);
        if (!box.error.empty() && box.errorSlot == i) wrappedText(kAmber, box.error);
    }
    if (slot.identified) {
        // Only one check runs at a time, so another identified slot may be waiting without a
        // progress line.
        if (st.task && st.task->slot == i) {
            ImGui::TextDisabled("Checking the disc image... %d%%", int(st.task->progress.load() * 100.0f));
        } else if (isDamaged(slot)) {
            ImGui::PushStyleColor(ImGuiCol_Text, kAmber);
            ImGui::TextWrapped("Warning: this disc image is damaged or modified. %s. The game will probably crash (for "
                               "example after START on the title screen). Make a new dump of your disc, or check this "
                               "one in Dolphin (right-click the game > Properties > Verify).",
                               discCheckSummary(*slot.check, 4).c_str());
            ImGui::PopStyleColor();
        }
    }
    gap(s);
    ImGui::PopID();
}

// The Choose screen; true when "Quit" was pressed (the frame is already ended then).
bool drawChoose(WindowState& st, TypedPaths& typed, const Options& options, float s) {
    ImGui::TextWrapped("This port runs your own copy of Tamro's Korvath. Choose your disc image (ISO or GCM, RVZ, "
                       "WIA, GCZ or CISO). The game is translated and compiled for this PC once; that takes a minute "
                       "or two.");
    const port::DataLayout& layout = port::dataLayout();
    if (layout.portable) {
        wrappedText(dimmed(), "Portable mode: everything is stored in " + port::displayPath(layout.dataFolder));
    } else if (!layout.notice.empty()) {
        wrappedText(kAmber, layout.notice);
    }
    if (!st.folderNotice.empty()) wrappedText(kAmber, st.folderNotice);
    if (!port::installIniNotice().empty()) wrappedText(kAmber, port::installIniNotice());
    if (!options.adapterNotice.empty()) wrappedText(kAmber, options.adapterNotice);
    if (!options.notice.empty()) {
        wrappedText(kAmber, options.notice);
    }
    gap(s);
    for (int i = 0; i < 3; ++i) drawSlot(st, typed, i, s);
    {
        DialogMailbox& box = dialogMailbox();
        std::lock_guard lock(box.mutex);
        // Catches failures that belong to no slot; those with a valid index were already drawn by
        // drawSlot.
        if (!box.error.empty() && (box.errorSlot < 0 || box.errorSlot > 2)) {
            wrappedText(kAmber, box.error);
        }
    }
    if (identifiedCount(st) > 1) {
        ImGui::TextUnformatted("Version to play:");
        for (int k = 0; k < 3; ++k) {
            if (!st.slots[size_t(k)].identified) continue;
            ImGui::SameLine(0.0f, -1.0f);
            if (ImGui::RadioButton(kRadioNames[k], st.chosen == k)) st.chosen = k;
        }
        wrappedText(dimmed(), "Every installed version is prepared; you can switch later in the F1 menu (Game tab).");
    }
    if (!st.stopping.empty()) ImGui::TextDisabled("Stopping the build...");
    gap(s);
    const bool damaged = std::any_of(st.slots.begin(), st.slots.end(), isDamagedUnaccepted);
    // Starting waits for an identified disc, for every check to end (a result may still reveal
    // damage) and for cancelled jobs to be gone.
    const bool disabled = identifiedCount(st) == 0 || st.task || anyUnchecked(st) || !st.stopping.empty();
    ImGui::BeginDisabled(disabled);
    // "Continue" takes precedence over the damage wording once a job has been started in this
    // window.
    const char* label = st.jobStarted ? "Continue" : damaged ? "Play anyway" : "Install and play";
    if (ImGui::Button(label)) startSetupJob(st);
    ImGui::EndDisabled();
    ImGui::SameLine(0.0f, -1.0f);
    if (ImGui::Button("Quit")) {
        // drawFrame returns at once on true, so the ImGui window and the frame must both be closed
        // here, exactly once.
        ImGui::End();
        easel_end_frame();
        return true;
    }
    return false;
}

void drawJobScreen(WindowState& st, float s) {
    std::string step, error;
    float fraction = 0.0f;
    if (st.job) {
        // Copies the shared fields and releases the lock before drawing, so the job thread isn't
        // held up by the interface. The copies also stay valid when "Cancel" moves the job away
        // below.
        std::lock_guard lock(st.job->mutex);
        step = st.job->step;
        error = st.job->error;
        fraction = st.job->fraction;
    }
    if (st.screen == Screen::Prepare) {
        ImGui::TextWrapped("Preparing the game. This happens once per disc (and again after updates).");
        gap(s);
        progressBar(fraction);
        ImGui::TextWrapped("%s", step.c_str());
        gap(s);
        if (ImGui::Button("Cancel")) cancelJob(st);
    } else if (st.screen == Screen::CompileShaders) {
        const uint64_t p = precacheProgress();
        const auto built = uint32_t(p & 0xFFFFFFFFu), known = uint32_t(p >> 32);
        ImGui::TextWrapped("Compiling shaders for your graphics card. This happens once (and again after a driver or "
                           "game update).");
        gap(s);
        // Nothing known shows a full bar and avoids a division by zero; 30 built of 120 known
        // gives 0.25.
        progressBar(known == 0 ? 1.0f : float(built) / float(known));
        ImGui::Text("Compiling shaders: %u / %u", built, known);
    } else {
        ImGui::TextColored(kRed, "Setup failed");
        ImGui::TextWrapped("%s", error.c_str());
        gap(s);
        if (ImGui::Button("Back")) {
            // No log request: advance logged the failure when it switched to this screen.
            destroyJob(st.job, false);
            st.screen = Screen::Choose;
        }
    }
}

// Draws one frame of the current screen; Quit when the player pressed "Quit".
Outcome drawFrame(WindowState& st, TypedPaths& typed, const Options& options) {
    const float s = port::menuScale();
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->WorkPos, 0, ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(vp->WorkSize);
    ImGui::Begin("##setup", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::Dummy(ImVec2(0.0f, 12.0f * s));
    ImGui::TextUnformatted("Tamro's Korvath Recompiled");
    ImGui::Separator();
    switch (st.screen) {
    case Screen::CheckDisc:
        ImGui::TextWrapped("Checking the disc image. This happens once per disc image.");
        gap(s);
        progressBar(st.task ? st.task->progress.load() : 0.0f);
        break;
    case Screen::Choose:
        // Skips the End and end_frame below, which drawChoose has already called when it returns
        // true.
        if (drawChoose(st, typed, options, s)) return Outcome::Quit;
        break;
    default: drawJobScreen(st, s); break;
    }
    ImGui::End();
    easel_end_frame();
    return Outcome::Continue;
}

// [SECTION] Frame loop

// An iteration's work before its frame: dialog results, the check task, the automatic start, the job.
Outcome advance(WindowState& st, const Options& options) {
    collectDialogResults(st);
    reapStoppedJobs(st);

    bool taskRunning = false;
    if (st.task) {
        // The check thread sets done as its last write, so once it reads true the result and the
        // time can be read without a lock.
        if (st.task->done.load()) {
            DiscCheckTask& t = *st.task;
            Slot& slot = st.slots[size_t(t.slot)];
            // The result is empty after a cancel. The path comparison rejects a result for an
            // image the player has since replaced or removed, which would otherwise be saved under
            // the wrong file.
            if (t.result && slot.identified && slot.path == t.path) {
                slot.check = t.result;
                const bool kept = saveDiscCheck(slot.path, slot.release, *slot.check);
                logImageCheck(slot);
                port::detail::logLine(imageReadLine(t.seconds, kept));
            }
            st.task.reset();
        } else {
            taskRunning = true;
        }
    }
    // Checks start only on these two screens. When a task has just ended above, the next unchecked
    // slot gets its thread in the same iteration, lowest index first.
    if (!taskRunning && (st.screen == Screen::Choose || st.screen == Screen::CheckDisc)) {
        int unchecked = -1;
        for (int i = 0; i < 3 && unchecked < 0; ++i)
            if (st.slots[size_t(i)].identified && !st.slots[size_t(i)].check) unchecked = i;
        if (unchecked >= 0) {
            st.task = std::make_unique<DiscCheckTask>();
            startDiscCheck(*st.task, st.slots[size_t(unchecked)], unchecked);
        } else if ((st.screen == Screen::CheckDisc || st.autoStart) && st.stopping.empty()) {
            // Unaccepted damage hands the decision to the player on the Choose screen. With
            // setupAuto the job starts regardless, and startSetupJob then marks the damage as
            // accepted.
            const bool damaged = std::any_of(st.slots.begin(), st.slots.end(), isDamagedUnaccepted);
            if (damaged && !options.setupAuto) {
                st.screen = Screen::Choose;
                st.interactive = true;
            } else if (identifiedCount(st) > 0) {
                startSetupJob(st);
            } else {
                st.screen = Screen::Choose;
                st.interactive = true;
            }
            // The automatic start is tried once. Without this, cancelling the job and returning to
            // the Choose screen would start it again.
            st.autoStart = false;
        }
    }
    // Waits until one frame has been drawn. A job for an empty plan is done the moment it is
    // created, so it could otherwise end the window before anything was shown.
    if (st.job && st.framesDrawn > 0 && st.screen == Screen::Prepare) {
        bool done, ok;
        {
            std::lock_guard lock(st.job->mutex);
            done = st.job->done;
            ok = st.job->ok;
        }
        if (done && ok) {
            // A silent start with nothing to build skips the wait for shaders. If the player was
            // shown the window or something was built, the shaders are finished first.
            if (st.interactive || !st.plan.empty()) {
                if (precacheComplete()) return Outcome::Ready;
                st.screen = Screen::CompileShaders;
            } else {
                return Outcome::Ready;
            }
        } else if (done) {
            logJobEnd(*st.job);
            st.screen = Screen::Failed;
        }
    }
    if (st.screen == Screen::CompileShaders && precacheComplete()) return Outcome::Ready;
    return Outcome::Continue;
}

} // namespace

namespace testing {
void drawChooseScreen(WindowState& state, const Options& options) {
    // Static, so typed text survives between calls, as the local in run does across its loop.
    static TypedPaths typed;
    drawChoose(state, typed, options, 1.0f);
}
} // namespace testing

bool run(const Options& options, LaunchInfo& launch) {
    port::registerUiScaleHandler(port::kUiScaleSetup);
    port::readInstallIni();
    const port::InstallState& install = port::installState();

    WindowState st;
    // Said before the player picks a disc: the install would only fail later with a file error.
    st.folderNotice = port::unwritableFolderNotice();
    if (!st.folderNotice.empty()) port::detail::logLine("[data] " + st.folderNotice);
    const std::string* given[3] = {&options.usDisc, &options.palDisc, &options.jpnDisc};
    const std::string* stored[3] = {&install.usDisc, &install.palDisc, &install.jpnDisc};
    for (int i = 0; i < 3; ++i) {
        // A path given in the options wins over the one stored for that slot, slot by slot: a
        // given USA disc can be combined with a stored European one.
        st.slots[size_t(i)].path = !given[i]->empty() ? *given[i] : *stored[i];
        describeDisc(st.slots[size_t(i)], i);
    }
    // The stored value may lie outside the slots: 7 becomes 2 and -1 becomes 0. A preferred
    // release outside 0..2 is ignored instead, and the choice is checked against the slots only
    // after both.
    st.chosen = std::clamp(install.base, 0, 2);
    if (options.preferred >= 0 && options.preferred < 3) st.chosen = options.preferred;
    keepChoiceIdentified(st);

    const bool unidentifiedPath =
        std::any_of(st.slots.begin(), st.slots.end(), [](const Slot& s) { return !s.path.empty() && !s.identified; });
    st.interactive = options.forceSetup || options.setupAuto || identifiedCount(st) == 0 || unidentifiedPath ||
                     !options.notice.empty();
    // One good stored disc and no options gives interactive false and an automatic start.
    // setupAuto with an identified disc sets both, so the start is automatic but the shader wait
    // still applies.
    st.autoStart = !st.interactive || (options.setupAuto && identifiedCount(st) > 0);
    // When nothing needs checking the screen starts as Choose, but advance runs before the first
    // frame and has already moved an automatic start on to Prepare.
    st.screen = st.autoStart && anyUnchecked(st) ? Screen::CheckDisc : Screen::Choose;
    port::setPhase("setup");

    TypedPaths typed;
    for (;;) {
        port::mainLoopHeartbeat();
        bool quit = false;
        if (const EaselEvent* ev = easel_update()) {
            for (; ev->kind != EASEL_EVENT_NONE; ++ev) {
                if (ev->kind == EASEL_EVENT_QUIT) quit = true;
                if (ev->kind == EASEL_EVENT_PAUSED) port::setPhase(nullptr);
                if (ev->kind == EASEL_EVENT_RESUMED) port::setPhase("setup");
            }
        }
        // Acted on after the whole event batch has been handled, and before advance, so no new
        // check or job starts once the player has closed the window.
        if (quit) {
            endWithoutResult(st);
            return false;
        }
        if (advance(st, options) == Outcome::Ready) {
            finishSuccessfully(st, launch);
            port::detail::logLine(std::string("[setup] ") + port::gameIdName(launch.release) +
                                  " is ready (setup frames drawn: " + std::to_string(st.framesDrawn) + ")");
            return true;
        }
        // Without a frame the loop goes round again. Events, checks and jobs still advance, but
        // framesDrawn does not count the iteration.
        if (!easel_begin_frame()) continue;
        easel_label_frame("setup", -1, 1.0f);
        if (drawFrame(st, typed, options) == Outcome::Quit) {
            endWithoutResult(st);
            return false;
        }
        st.framesDrawn++;
        if (st.screen != Screen::Choose) precacheHoldFrames(0.0);
    }
}

} // namespace setup
