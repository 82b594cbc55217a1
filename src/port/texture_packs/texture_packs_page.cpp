// The "Texture packs" page of the settings menu: the master switch, the packs folder and reload, the pack
// table with switches and order, the memory budget and the dump tools.
#include "port/data_dirs.h"
#include "port/menu_widgets.h"
#include "port/opener.h"
#include "port/texture_packs/texture_packs.h"
#include "port/texture_packs/texture_packs_state.h"

#include <imgui.h>

namespace port {
namespace {

using detail::TexturePackState;
using detail::texturePackState;

// Each frame the page copies the settings, pack list and status under the settings mutex, then
// draws its widgets against a private copy of the settings. No lock is held across the drawing, so
// a scan may publish new entries meanwhile, and storePageChanges merges them with the player's
// edits. The table only records a requested move; the new order is built once the table is closed.
// Changes are stored first, then budget and dump are applied, and the rescan is requested last, so
// the shared settings are already current when those calls run.
struct BudgetItem {
    const char* text;
    int32_t mb;
};
// The combo box uses the position in this table as its item number, so a row's text and its
// megabytes must be changed together.
constexpr BudgetItem kBudgets[] = {{"512 MB", 512}, {"1 GB", 1024}, {"2 GB", 2048}, {"4 GB", 4096}, {"8 GB", 8192}};
// An index into kBudgets, not an amount: 2 is the "2 GB" row. Inserting a row before it moves the
// default.
constexpr int kDefaultBudgetItem = 2;

// One object for the whole process: a click opens the folder through it and each frame asks the
// same object for its failure text, so it has to outlive the frame.
Opener& packsFolderOpener() {
    static Opener opener("the texture packs folder");
    return opener;
}

// Kept apart from the packs folder's opener, so that each failure is shown under the button that
// caused it.
Opener& dumpFolderOpener() {
    static Opener opener("the dump folder");
    return opener;
}

// A value that matches no row, say 3000, shows as item 2 (2 GB), but the setting itself stays 3000
// until the player picks an item.
int budgetIndex(int32_t mb) {
    for (int i = 0; i < static_cast<int>(std::size(kBudgets)); ++i)
        if (kBudgets[i].mb == mb) return i;
    return kDefaultBudgetItem;
}

// Pack names are the key between settings entries and packs. The comparison is exact, upper and
// lower case included.
bool holdsName(const std::vector<PackSetting>& list, const std::string& name) {
    for (const PackSetting& p : list)
        if (p.name == name) return true;
    return false;
}

// The separator goes in front of an item once there is text before it: "A" and "B" give "A, B", an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
}

// The pack table; sets the order change into `order` (source and target rows) and switches into `copy`.
void drawPackTable(const std::vector<TexturePack>& packs, TexturePackSettings& copy, int& source, int& target,
                   bool& changed) {
    // EndTable may be called only after BeginTable returned true, hence the early return; the
    // caller's row numbers then keep their -1, which means no move.
    if (!ImGui::BeginTable("packs", 4,
                           ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_SizingFixedFit))
        return;
    ImGui::TableSetupColumn("On");
    ImGui::TableSetupColumn("Pack", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Textures");
    ImGui::TableSetupColumn("Order");
    ImGui::TableHeadersRow();
    const int n = static_cast<int>(packs.size());
    const std::string& game = detail::texturePackGameId();
    for (int i = 0; i < n; ++i) {
        const TexturePack& pack = packs[i];
        // The pack name scopes the IDs of this row. Without it the "##on", "##up" and "##down"
        // items of all rows would collide; with it they also stay with the pack when it changes
        // rows.
        ImGui::PushID(pack.name.c_str());
        ImGui::TableNextRow();

        ImGui::TableNextColumn();
        bool on = isPackEnabled(copy.packs, pack);
        // Judged by the page's copy, so the master switch clicked above greys the rows in the same
        // frame.
        ImGui::BeginDisabled(!copy.enabled || !pack.usable());
        if (ImGui::Checkbox("##on", &on)) {
            for (PackSetting& p : copy.packs)
                if (p.name == pack.name) p.enabled = on;
            changed = true;
        }
        noteMenuItem(("On: " + pack.name).c_str());
        ImGui::EndDisabled();

        ImGui::TableNextColumn();
        if (pack.usable())
            ImGui::TextUnformatted(pack.name.c_str());
        else
            ImGui::TextDisabled("%s", pack.name.c_str());
        // IsItemHovered asks about the item drawn last, so this must directly follow the name text
        // of either branch.
        if (ImGui::IsItemHovered()) {
            const std::string files = pack.usable() ? "Files: " + pack.layout : "";
            // One of the two strings is empty in each case, so the tooltip has the folder and a
            // single line of explanation.
            const std::string other =
                pack.usable() ? "" : "Made for " + joined(pack.regions) + ", not " + game + ": not loaded.";
            ImGui::SetTooltip("%s\n%s%s", displayPath(pack.folder).c_str(), files.c_str(), other.c_str());
        }

        ImGui::TableNextColumn();
        // Three cases: a pack for another region shows no number, a loaded one shows its
        // registered count, and one not loaded shows its file count dimmed.
        if (!pack.usable())
            ImGui::TextDisabled("other region");
        else if (pack.loaded)
            ImGui::Text("%zu", static_cast<size_t>(pack.registered));
        else
            ImGui::TextDisabled("%zu", static_cast<size_t>(pack.files));

        ImGui::TableNextColumn();
        // The top row has no row above it: an enabled arrow would give the target -1, which
        // movedPacks would use as an index. The last row's down arrow is disabled for the same
        // reason.
        ImGui::BeginDisabled(i == 0);
        // The comma keeps both assignments under the one condition.
        if (ImGui::ArrowButton("##up", ImGuiDir_Up)) source = i, target = i - 1;
        noteMenuItem(("Up: " + pack.name).c_str());
        ImGui::EndDisabled();
        ImGui::SameLine();
        ImGui::BeginDisabled(i == n - 1);
        if (ImGui::ArrowButton("##down", ImGuiDir_Down)) source = i, target = i + 1;
        noteMenuItem(("Down: " + pack.name).c_str());
        ImGui::EndDisabled();
        ImGui::PopID();
    }
    ImGui::EndTable();
}

// The pack list after a move: the listed packs in row order with the two rows swapped, then the entries of
// packs not on disk now, in their old order.
std::vector<PackSetting> movedPacks(const std::vector<TexturePack>& packs, const std::vector<PackSetting>& old,
                                    int source, int target) {
    // Example: packs A, B, C on disk, old entries A, X, B, C, and B moved up (source 1, target 0).
    // The rows give A, B, C, the swap B, A, C, and X, which is not on disk, follows: B, A, C, X.
    std::vector<PackSetting> out;
    for (const TexturePack& pack : packs) out.push_back({pack.name, isPackEnabled(old, pack)});
    // Row numbers serve as positions here because `out` holds exactly one entry for each row so
    // far.
    std::swap(out[source], out[target]);
    // The search covers the entries just appended too, so a name that stands twice in the old list
    // is kept once.
    for (const PackSetting& p : old)
        if (!holdsName(out, p.name)) out.push_back(p);
    return out;
}

} // namespace

namespace detail {

// Takes settingsMutex itself, so the caller must not hold it. The master switch, budget and pack
// list are compared with the frame's start, which keeps a value changed elsewhere during the frame
// from being overwritten by an untouched copy.
void storePageChanges(const TexturePackSettings& before, const TexturePackSettings& copy) {
    TexturePackState& s = texturePackState();
    std::lock_guard lock(s.settingsMutex);
    TexturePackSettings& t = s.settings;
    if (copy.enabled != before.enabled) {
        t.enabled = copy.enabled;
        s.enabledOverlay.clear(); // the player's choice ends an environment overlay
    }
    if (copy.budget_mb != before.budget_mb) {
        t.budget_mb = copy.budget_mb;
        s.budgetOverlay.clear();
    }
    t.dump_mips = copy.dump_mips;
    // The vectors are compared entry by entry, so a mere change of order counts as a change.
    if (copy.packs != before.packs) {
        // Entries a scan appended since the frame began stay, behind the page's list.
        std::vector<PackSetting> merged = copy.packs;
        // Example: the page has B, A and a scan has added C to the shared list; the stored result
        // is B, A, C.
        for (const PackSetting& p : t.packs)
            if (!holdsName(merged, p.name)) merged.push_back(p);
        t.packs = std::move(merged);
        s.packsOverlay.clear();
    }
}

} // namespace detail

// The result covers settings only: pressing the reload button alone requests a scan but returns
// false.
bool drawTexturePacksPage() {
    TexturePackState& s = texturePackState();
    TexturePackSettings before;
    std::vector<TexturePack> packs;
    std::string status;
    {
        // Taken in one go, so that the settings, the list and the status drawn in this frame
        // belong together.
        std::lock_guard lock(s.settingsMutex);
        before = s.settings;
        packs = s.packs;
        status = s.status;
    }
    // Read once, so the reload button's label and its disabled state agree even if a scan ends
    // while the frame is drawn.
    const bool busy = s.busy.load();
    TexturePackSettings copy = before;
    bool changed = false, rescan = false;

    if (checkbox("Use texture packs", &copy.enabled)) changed = rescan = true;
    tooltip("Replacement textures (Dolphin's format: tex1_..._<hash>.dds / .png) from the packs below.\nOff: every "
            "texture is the game's own. Packs made for Dolphin work unchanged.");
    // The variable is credited only when its value was accepted (no notice) and is an absolute
    // path; an empty path is not absolute.
    const bool named = s.packsFolderNotice.empty() && envPath("TK_TEXPACK_DIR").is_absolute();
    // Wrapped: a folder's path is often longer than the page is wide.
    dimWrappedText("Folder: " + displayPath(s.packsFolder) + (named ? " (named by TK_TEXPACK_DIR)" : ""));
    failureNote(s.packsFolderNotice);
    if (button("Open texture packs folder")) packsFolderOpener().openFolder(s.packsFolder);
    tooltip("Put each pack in its own folder here. Dolphin packs can be copied as they are\n(a GTKE52 folder, or "
            "Load/Textures/GTKE52 inside the pack's folder).");
    ImGui::SameLine();
    ImGui::BeginDisabled(busy);
    // ImGui takes the ID from the part after "###", so the button remains the same item while its
    // label changes.
    if (button(busy ? "Loading...###reload" : "Reload packs###reload")) rescan = true;
    tooltip("Scans the folder again (new, changed or removed packs) and applies them now;\nno restart needed. Edited "
            "files are picked up too.");
    ImGui::EndDisabled();
    failureNote(packsFolderOpener().failure());
    // Passed through "%s", because a percent sign in the status would otherwise be read as a
    // format.
    ImGui::TextWrapped("%s", status.c_str());

    if (!packs.empty()) {
        ImGui::SeparatorText("Installed packs");
        ImGui::TextDisabled("Top of the list wins where two packs replace the same texture.");
        int source = -1, target = -1;
        bool switched = false;
        drawPackTable(packs, copy, source, target, switched);
        if (switched) changed = rescan = true;
        if (source >= 0) {
            // Built from copy.packs rather than before.packs, so switches already changed on the
            // page go along with the move.
            copy.packs = movedPacks(packs, copy.packs, source, target);
            changed = rescan = true;
        }
    }

    ImGui::SeparatorText("Memory");
    const char* items[std::size(kBudgets)];
    for (size_t i = 0; i < std::size(kBudgets); ++i) items[i] = kBudgets[i].text;
    int budget = budgetIndex(copy.budget_mb);
    // Any choice counts, also the item shown for a value no item has.
    if (ImGui::Combo("Texture memory for packs", &budget, items, static_cast<int>(std::size(kBudgets)))) {
        copy.budget_mb = kBudgets[budget].mb;
        changed = true;
    }
    detail::noteDrawnItem("Texture memory for packs");
    tooltip("Graphics memory replacement textures may use. Past it the least recently drawn\nones are released and "
            "loaded again when needed (a short pop-in).\nLarge HD packs: 2-4 GB on cards with 8 GB or more.");
    const easel::texture::ReplacementStats stats = easel::texture::get_stats();
    const std::string loading = stats.loading != 0 ? ", loading " + std::to_string(stats.loading) : "";
    // The division turns bytes into MB: 268435456 bytes show as 256 MB.
    ImGui::TextDisabled("On the GPU: %llu textures, %.0f MB%s", static_cast<unsigned long long>(stats.gpu_textures),
                        stats.gpu_bytes / 1048576.0, loading.c_str());

    ImGui::SeparatorText("For pack makers");
    // The dump switch lives in its own atomic flag and not in `copy`, so clicking it does not mark
    // the settings as changed.
    bool dump = s.dumpOn.load();
    if (checkbox("Dump textures", &dump)) detail::setTextureDumpOn(dump); // never saved
    tooltip("Writes every texture the game loads (once each) as a PNG with Dolphin's file name\ninto the dump folder: "
            "edit or upscale them and put them in a pack. The textures of\nthe current scene are written at once. Not "
            "saved: off again at the next start.");
    ImGui::SameLine();
    if (checkbox("Include mipmaps", &copy.dump_mips)) {
        std::lock_guard lock(s.settingsMutex);
        s.settings.dump_mips = copy.dump_mips;
        changed = true;
    }
    tooltip("Also the smaller levels of mipmapped textures (<name>_mip1.png, ...), as Dolphin does.");
    // The counts stay visible after dumping is switched off, as long as there is something to
    // report.
    if (stats.dumps_written != 0 || stats.dumps_existing != 0 || stats.dumps_failed != 0 || s.dumpOn.load()) {
        const std::string queued = stats.dumps_queued != 0 ? ", " + std::to_string(stats.dumps_queued) + " queued" : "";
        const std::string counts = "Dumped this session: " + easel::texture::dump_counts_text(stats) + queued;
        // Failed dumps are the player's to put right (a full disk, a file where the folder should be).
        if (stats.dumps_failed != 0)
            failureNote(counts);
        else
            ImGui::TextDisabled("%s", counts.c_str());
    }
    dimWrappedText("Folder: " + displayPath(s.dumpFolder));
    if (button("Open dump folder")) dumpFolderOpener().openFolder(s.dumpFolder);
    failureNote(dumpFolderOpener().failure());

    if (changed) {
        detail::storePageChanges(before, copy);
        applyTexturePackBudget();
        if (s.dumpOn.load()) applyTextureDump();
    }
    if (rescan) requestTexturePackRescan();
    return changed;
}

} // namespace port
