// The Game tab: installed discs and the release to play, the European language, the data folder
// and the updater.
#include "app/menu/menu.h"
#include "app/menu/pages.h"

#include "port/data_dirs.h"
#include "port/data_move.h"
#include "port/install_state.h"
#include "port/log_line.h"
#include "port/menu_widgets.h"
#include "port/opener.h"
#include "port/settings/settings.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>

namespace port {

namespace {

// Marks failures on this page: a data move that failed or was refused, and the updater's message
// in state 10.
constexpr ImVec4 kRed(1.0f, 0.55f, 0.45f, 1.0f);

// The system's browser opener, as SDL_OpenURL would start it, but with SIGPIPE at its default (this
// program ignores it, and SDL's child would inherit that), and with its failure said beside the button.
bool openUrl(const char* url) {
    // The result is not in the return value, which is true in each case. A failure is read later
    // from the same opener through failure() and shown under the download page button.
    detail::downloadPageOpener().openPage(url);
    return true;
}

// The entries are matched to the fields of UpdaterView by position, so their order must follow
// that struct. Two functions of the same signature in swapped places would still compile and
// quietly run the wrong action.
const UpdaterView kRealUpdater = {update::status,          update::runningVersion,      update::programVersion,
                                  update::checkNow,        update::startDownload,       update::cancelDownload,
                                  update::installStagedUpdate, update::skipVersion,      update::remindLater,
                                  update::laterChosen,     openUrl};
// The updates section reaches the updater through this pointer, so another view can take its
// place. It is not null: it starts at the real one, and setUpdaterView turns null back into that.
const UpdaterView* gUpdater = &kRealUpdater;

// Passes the text through "%s" so that a percent sign in a path or message is printed and not read
// as a format.
void wrappedColored(const ImVec4& color, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, color);
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
}

// The page is redrawn each frame, so the result of a button press has to outlive the call that
// made it. The static keeps it until the next press or move request replaces it.
std::string& dataFolderMessage() {
    static std::string message;
    return message;
}

void drawReleaseNotes(const update::Release& r) {
    // Nine text lines high whatever the length of the notes; longer ones scroll inside the box,
    // and the buttons below keep their place.
    const float height = 9.0f * ImGui::GetTextLineHeightWithSpacing();
    ImGui::BeginChild("##release_notes", ImVec2(0, height), ImGuiChildFlags_Borders);
    if (r.notes.empty()) ImGui::TextDisabled("(no release notes)");
    for (const update::NoteLine& n : r.notes) {
        switch (n.kind) {
        case update::NoteLine::Kind::Gap: ImGui::Spacing(); break;
        case update::NoteLine::Kind::Bullet: {
            const float indent = static_cast<float>(n.indent) * ImGui::GetStyle().IndentSpacing;
            // The test for 0 matters because ImGui reads Indent(0) as one default step, which
            // would push top-level bullets to the right. With a spacing of 21, a bullet at level 2
            // moves by 42 and is moved back by the same 42 afterwards.
            if (n.indent > 0) ImGui::Indent(indent);
            ImGui::Bullet();
            ImGui::TextWrapped("%s", n.text.c_str());
            if (n.indent > 0) ImGui::Unindent(indent);
            break;
        }
        case update::NoteLine::Kind::Heading:
            // The whole text: a "##" in a feed heading is not an ImGui label suffix.
            ImGui::SeparatorTextEx(0, n.text.c_str(), n.text.c_str() + n.text.size(), 0.0f);
            break;
        default: ImGui::TextWrapped("%s", n.text.c_str()); break;
        }
    }
    // ImGui requires EndChild whatever BeginChild returned, unlike the popups and combos on these
    // pages.
    ImGui::EndChild();
}

void openDownloadPage(const std::string& url) {
    // The page comes from the feed: only a page of the program's own release site is opened.
    if (!detail::isReleasePageUrl(url)) {
        detail::logLinef("[update] not opening %s: not a release page of this program", url.c_str());
        return;
    }
    // Goes through the current view and not straight to openUrl, so a view that was swapped in
    // also receives the page request.
    gUpdater->openUrl(url.c_str());
}

} // namespace

namespace detail {

// Just the pointer is kept, so the caller's view must live until another one is set. Null brings
// back the real updater.
void setUpdaterView(const UpdaterView* view) { gUpdater = view ? view : &kRealUpdater; }

// Created on first use and shared: openUrl starts the page through it, and the updates section
// reads the failure from the same object.
Opener& downloadPageOpener() {
    static Opener opener("the download page");
    return opener;
}

// Accepts a URL when it starts with the releases page of the configured owner and repository,
// contains no ".." and is built from a short list of characters. It looks at the text alone and
// makes no request.
bool isReleasePageUrl(const std::string& url) {
    const update::ReleaseSite site = update::releaseSite();
    // Without an https origin in the site settings, no URL passes, whatever it looks like.
    if (site.siteOrigin.rfind("https://", 0) != 0) return false;
    bool ownRepository = false;
    for (const std::string& repo : {site.repository, site.oldRepository}) {
        // An empty repository name is skipped, since it would build a prefix with nothing between
        // the owner and "/releases".
        if (repo.empty()) continue;
        const std::string prefix = site.siteOrigin + "/" + site.owner + "/" + repo + "/releases";
        // The prefix must be followed by the end of the URL or by a slash. So ".../releases" and
        // ".../releases/tag/v1" match, while ".../releases-old" does not, although it begins with
        // the same letters.
        if (url.compare(0, prefix.size(), prefix) == 0 && (url.size() == prefix.size() || url[prefix.size()] == '/'))
            ownRepository = true;
    }
    // The prefix test compares plain text, so a ".." after it could still lead to a page elsewhere
    // on the site; such a URL is turned down.
    if (!ownRepository || url.find("..") != std::string::npos) return false;
    // Characters outside the list reject the URL, among them '?', '#', '%', spaces and quotes. A
    // release page whose tag needs one of these cannot be opened from the menu.
    return std::all_of(url.begin(), url.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == ':' ||
               c == '.' || c == '-' || c == '_' || c == '~' || c == '+';
    });
}

} // namespace detail

// Shows the folders in use and the outcome of an earlier move, then offers the move in the one
// direction that makes sense for the present layout. The button checks first, a popup asks, and
// the popup's own button requests the move.
void drawDataFolderSection() {
    const DataLayout& layout = dataLayout();
    ImGui::SeparatorText("Data folder");
    // The folders in use, as the player needs them to back up the saves: TK_CARD_DIR and TK_CACHE_DIR
    // put the saves and the caches outside the system or portable folder.
    if (layout.portable)
        ImGui::TextWrapped("Portable: the game keeps its files next to the program, in %s, but where a variable "
                           "names another folder:",
                           displayPath(layout.dataFolder).c_str());
    else
        ImGui::TextUnformatted("The game keeps its files in these folders:");
    for (const FolderInUse& f : foldersInUse()) {
        // The variable is named just when one decides this folder, so the player can tell a
        // default place from one set by the environment.
        const std::string named = f.variable.empty() ? std::string() : " (named by " + f.variable + ")";
        ImGui::TextWrapped("%s: %s%s", f.kept.c_str(), displayPath(f.folder).c_str(), named.c_str());
    }
    if (!layout.moveMessage.empty())
        wrappedColored(layout.moveFailed ? kRed : ImVec4(0.4f, 0.9f, 0.4f, 1.0f), layout.moveMessage);
    if (!layout.notice.empty()) wrappedColored(ImVec4(1.0f, 0.75f, 0.4f, 1.0f), layout.notice);
    std::string& message = dataFolderMessage();
    if (layout.portable) {
        // With portable mode forced by the environment the button is greyed out, and the tooltip
        // below switches to that reason.
        ImGui::BeginDisabled(layout.portableForced);
        if (button("Move data back to the system folder...")) {
            // The argument is the direction: true for moving to portable, false for moving back.
            // An empty answer means that the move can be offered and opens the question; other
            // text is the reason against it and appears in red at the end of the section.
            message = dataMoveStatus(false);
            detail::logLinef("[data] move back: %s", message.empty() ? "confirm" : message.c_str());
            if (message.empty()) ImGui::OpenPopup("Move data back?");
        }
        tooltip(layout.portableForced ? "Portable mode is forced by the environment variable TK_PORTABLE=1."
                                      : "Moves everything from the portable folder to the system folder\n(%APPDATA% on "
                                        "Windows, ~/.config, ~/.local/share and ~/.cache on Linux).");
        ImGui::EndDisabled();
    } else {
        if (button("Make this installation portable...")) {
            message = dataMoveStatus(true);
            detail::logLinef("[data] make portable: %s", message.empty() ? "confirm" : message.c_str());
            if (message.empty()) ImGui::OpenPopup("Make portable?");
        }
        tooltip("Moves everything into a folder 'portable' next to the program, so the whole game folder\ncan be moved to "
                "another drive or PC, and deleting it removes everything.");
    }
    struct MovePopup {
        const char* name;
        const char* question;
        const char* go;
        const char* cancel;
        bool toPortable;
    };
    // Both questions are submitted each frame, and BeginPopupModal returns false for one that is
    // not open. The names must match the OpenPopup calls above letter for letter, or the button
    // would open nothing.
    for (const MovePopup& p : {MovePopup{"Make portable?", "Move the data into the portable folder and restart?",
                                         "Move and restart##portable", "Cancel##portable", true},
                               MovePopup{"Move data back?", "Move the data back to the system folder and restart?",
                                         "Move and restart##system", "Cancel##system", false}}) {
        if (!ImGui::BeginPopupModal(p.name, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) continue;
        ImGui::TextUnformatted(p.question);
        dimText("Save your game first: the game restarts and unsaved progress is lost.");
        dimText("The data is copied and checked first; if anything fails, nothing is changed.");
        if (button(p.go)) {
            // Settings are written before the move is requested, so that the files to be moved
            // hold the latest changes. Clearing the flag records that memory and file agree again.
            saveSettings();
            settingsDirty() = false;
            ImGui::CloseCurrentPopup();
            // The answer goes into the kept message, so a refused request is shown below in this
            // same frame and stays after the popup has closed.
            message = requestDataMove(p.toPortable);
        }
        ImGui::SameLine();
        if (button(p.cancel)) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    if (!message.empty()) wrappedColored(kRed, message);
}

// Draws from the updater's state number. The early returns deal with the cases that have no
// release to show; what passes them gets the release's name and notes, followed by the buttons of
// its state.
void drawUpdatesSection() {
    // Taken once per call, so the state, message and release used below belong together. r refers
    // into this copy and is valid until the function ends.
    const update::Status s = gUpdater->status();
    const update::Release& r = s.release;
    const int state = static_cast<int>(s.state);
    ImGui::SeparatorText("Updates");
    const std::string running = gUpdater->runningVersion();
    const std::string program = gUpdater->programVersion();
    // The two differ when TK_UPDATE_VERSION makes the check act as another version; both are then
    // shown, so an unexpected offer can be explained.
    if (running != program)
        ImGui::Text("Tamro's Korvath Recompiled %s (TK_UPDATE_VERSION: checking as %s)", program.c_str(), running.c_str());
    else
        ImGui::Text("Tamro's Korvath Recompiled %s", program.c_str());
    if (checkField("Check for updates at startup", settings().updates.check_at_startup)) settingsDirty() = true;
    tooltip("When the game starts, asks GitHub in the background whether a newer release is out\nand shows a short "
            "notice. Nothing is downloaded or installed without your click.");
    // A new check is blocked while one is running (1), during the download (5) and the steps after
    // it that can be cancelled (6 and 7), and while installing (9).
    ImGui::BeginDisabled(state == 1 || state == 5 || state == 6 || state == 7 || state == 9);
    if (button("Check for updates")) gUpdater->checkNow();
    tooltip("Asks GitHub for the latest release now (also shows a version you chose to skip).");
    ImGui::EndDisabled();

    switch (state) {
    case 4: ImGui::TextWrapped("%s", s.message.c_str()); return;
    case 2:
        ImGui::SameLine();
        ImGui::TextDisabled("%s", s.message.c_str());
        return;
    case 1:
        ImGui::SameLine();
        ImGui::TextDisabled("checking...");
        return;
    case 0: return;
    case 10:
        // State 10 can come without a release. With an empty tag there is nothing to offer, so the
        // section ends here; with a tag it goes on and shows the message in red with the buttons.
        if (r.tag.empty()) return;
        break;
    default: break;
    }
    // Hides a skipped version after an automatic check, but not after a manual one, so pressing
    // the check button brings the same tag back.
    if (!s.manualCheck && r.tag == settings().updates.skip_version) {
        ImGui::TextDisabled("Version %s is available; you chose to skip it ('Check for updates' shows it again).",
                            r.tag.c_str());
        return;
    }
    // Applies to an offered update alone; a download that has already begun is still shown.
    if (state == 3 && gUpdater->laterChosen()) {
        ImGui::TextDisabled("Update available: %s (Later; 'Check for updates' shows it again).", r.tag.c_str());
        return;
    }
    ImGui::TextColored(ImVec4(0.45f, 0.9f, 0.45f, 1.0f), "Update available: %s", r.tag.c_str());
    ImGui::SameLine();
    ImGui::TextDisabled("%s%s%s", r.name.c_str(), r.date.empty() ? "" : ", ", r.date.c_str());
    drawReleaseNotes(r);
    // An update can be installed from here if the program runs from a release folder, replacing it
    // in place is allowed and the release has a package. When one of these is missing, the install
    // button is greyed out and the download page is offered instead.
    const bool impossible = !s.releaseFolder || !s.inPlaceAllowed || r.assetName.empty();

    if (state == 3 || state == 10) {
        if (!s.message.empty()) {
            if (state == 10)
                wrappedColored(kRed, s.message);
            else
                ImGui::TextWrapped("%s", s.message.c_str());
        }
        ImGui::BeginDisabled(impossible);
        if (button("Download and install")) gUpdater->startDownload();
        ImGui::SetItemTooltip("Downloads %s (%.0f MB) from GitHub, checks its SHA-256 and unpacks it next to the "
                              "game.\nNothing is replaced until you click 'Install and restart' afterwards.",
                              r.assetName.empty() ? "the package" : r.assetName.c_str(),
                              static_cast<double>(r.size) / 1048576.0);
        ImGui::EndDisabled();
        ImGui::SameLine();
        if (button("Skip this version")) gUpdater->skipVersion();
        ImGui::SetItemTooltip("No notice for %s again (a newer release is still announced).", r.tag.c_str());
        ImGui::SameLine();
        if (button("Later")) gUpdater->remindLater();
        tooltip("Hides the notice until the next start.");
        // The page is the way out when the update cannot be installed from here and also after a
        // failure, where the download button may still be usable for another try.
        if (impossible || state == 10) {
            if (button("Open download page")) openDownloadPage(r.pageUrl);
            tooltip(r.pageUrl.c_str());
            failureNote(detail::downloadPageOpener().failure());
        }
    }
    if (state == 5) {
        // A total of 0 would divide by zero, so the bar stays empty until the size is there. With
        // 5242880 of 20971520 bytes the fraction is 0.25 and the text reads "5.0 / 20.0 MB".
        const float fraction =
            s.bytesTotal == 0 ? 0.0f : static_cast<float>(static_cast<double>(s.bytesDone) / static_cast<double>(s.bytesTotal));
        char text[64];
        std::snprintf(text, sizeof text, "%.1f / %.1f MB", static_cast<double>(s.bytesDone) / 1048576.0,
                      static_cast<double>(s.bytesTotal) / 1048576.0);
        ImGui::ProgressBar(fraction, ImVec2(ImGui::GetContentRegionAvail().x * 0.6f, 0), text);
        ImGui::SameLine();
        if (button("Cancel download")) gUpdater->cancelDownload();
    }
    if (state == 8) {
        ImGui::TextWrapped("%s is downloaded and verified. Save your game first: installing restarts the game, and "
                           "progress since your last save is lost. Settings, saves and the installed discs are kept.",
                           r.tag.c_str());
        // Opens a second question instead of installing at once, because the restart loses unsaved
        // progress. The popup is drawn in this same branch, so it appears just while the state is
        // 8.
        if (button("Install and restart")) ImGui::OpenPopup("Install update?");
        ImGui::SameLine();
        if (button("Later")) gUpdater->remindLater();
        if (ImGui::BeginPopupModal("Install update?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            ImGui::Text("Install %s and restart now?", r.tag.c_str());
            dimText("Unsaved game progress is lost.");
            if (button("Install and restart##confirm")) {
                // Comes before the install call, since the program restarts from there and changes
                // held in memory alone would be lost.
                if (settingsDirty()) saveMenuSettings();
                ImGui::CloseCurrentPopup();
                gUpdater->installStagedUpdate();
            }
            ImGui::SameLine();
            if (button("Not now")) ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
    }
    if (state == 9) ImGui::TextUnformatted("Installing...");
    if (state == 6 || state == 7) {
        ImGui::TextUnformatted(s.message.c_str());
        ImGui::SameLine();
        if (button("Cancel download")) gUpdater->cancelDownload();
    }
}

void drawGamePage() {
    if (menuIdCheckEnabled() && menuIdCheckMode() == "selftest") {
        // Two widgets with one identity: the sweep's known conflict.
        button("ID check self-test");
        ImGui::SameLine();
        button("ID check self-test");
    }
    // A reference and not a copy, because the version choice below writes the new base into the
    // shared state.
    InstallState& st = installState();
    // The disc names are references into the install state, so this table must not outlive it; it
    // is rebuilt for each draw. The order USA, Europe, Japan matches release numbers 0, 1 and 2.
    const struct {
        const char* name;
        bool installed;
        const std::string& disc;
    } discs[] = {{"USA disc", st.usInstalled, st.usDisc}, {"Europe disc", st.palInstalled, st.palDisc},
                 {"Japan disc", st.jpnInstalled, st.jpnDisc}};
    for (const auto& d : discs) {
        ImGui::Text("%s:", d.name);
        ImGui::SameLine();
        if (d.installed)
            ImGui::TextWrapped("%s", d.disc.c_str());
        else
            ImGui::TextDisabled("not installed");
    }
    ImGui::Text("Playing: %s version",
                st.runningRelease == 1 ? "European" : st.runningRelease == 2 ? "Japanese" : "USA");
    const bool installed[3] = {st.usInstalled, st.palInstalled, st.jpnInstalled};
    // A choice makes sense from two discs on; with a single one the buttons and the restart hint
    // are left out.
    if (std::count(installed, installed + 3, true) > 1) {
        ImGui::TextUnformatted("Version to play:");
        // base is the version for the next start, runningRelease the one playing now. They differ
        // between a choice and the restart.
        int chosen = st.base;
        bool clicked = false;
        for (int r = 0; r < 3; ++r) {
            if (!installed[r]) continue;
            ImGui::SameLine();
            // The |= keeps a click on an earlier button while the later ones are still drawn. An
            // || with clicked on its left would skip drawing the rest after a click.
            clicked |= ImGui::RadioButton(regionName(r), &chosen, r);
            detail::noteDrawnItem(regionName(r));
        }
        ImGui::SameLine();
        ImGui::TextDisabled("(?)");
        tooltip("Which installed disc's game runs. Takes a restart.");
        // ImGui also reports a click on the button that is already selected, so the comparison
        // avoids writing the file when nothing changed.
        if (clicked && chosen != st.base) {
            st.base = chosen;
            writeInstallIni();
        }
        // Depends on the stored choice and not on the click, so the hint stays up over the
        // following frames and goes away if the player picks the running version again.
        if (st.base != st.runningRelease) {
            helpNote("restart to switch");
            if (button("Restart now")) {
                saveSettings();
                restartWithSetup(false, {});
            }
            tooltip("Saves the settings and restarts with the chosen version (unsaved game progress is lost).");
        }
    }
    if (button("Add or change discs...")) {
        saveSettings();
        // The first argument asks for the setup screen: true here, false for the plain restart
        // above.
        restartWithSetup(true, {});
    }
    tooltip("Restarts into the setup screen to add a USA, European or Japanese disc image or replace one\n(unsaved game "
            "progress is lost).");
    ImGui::Separator();

    const int code = europeFeatureAvailability();
    ImGui::BeginDisabled(isUnavailable(code));
    static const char* const languages[] = {"English", "Deutsch", "Francais", "Espanol", "Italiano"};
    // The setting counts from 1 to 5 and the combo from 0 to 4, so 3 shows entry 2, Francais. A
    // stored 0 shows as English and a 7 as Italiano; the clamp affects the display, and the stored
    // value stays until the player picks an entry.
    int language = std::clamp(static_cast<int>(settings().enhancements.pal_language), 1, 5) - 1;
    const bool picked = ImGui::Combo("Language (European version)", &language, languages, 5);
    detail::noteDrawnItem("Language (European version)");
    if (picked) {
        settings().enhancements.pal_language = language + 1;
        settingsDirty() = true;
    }
    tooltip("Text and voice language of the European game for a new save; an existing save keeps\nits own (changed in "
            "the game's Options).");
    availabilityNote(code);
    if (code == 0) dimText("Used for a new save; an existing save keeps its language (in-game Options).");

    drawDataFolderSection();
    drawUpdatesSection();
}

} // namespace port
