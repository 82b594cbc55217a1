// The unused-texture gallery: 17 textures the disc holds and the game never shows, decoded from
// their BTI files into menu textures. Main thread, inside the menu frame.
#include "recomp/unused2/gallery.h"

#include "port/menu_scale.h"
#include "port/menu_widgets.h"
#include "recomp/archives/rarc.h"
#include "recomp/log.h"
#include "recomp/unused2/bti.h"
#include "recomp/unused2/restored.h"

#include <imgui.h>

#include <cstdlib>

namespace recomp {

namespace {

// Turns table rows into pictures on demand. Each row of gEntries names a disc file and, where that
// file is an archive, a member in it. drawGalleryWindow calls load on the rows as it walks them,
// so disc reads happen in the first frame whose window content is drawn, and nothing is read while
// the window is closed or collapsed. The row keeps the texture handle, where zero means there is
// no picture. gWindow holds the open flag, which the button, the title bar's close box and
// TK_GALLERY can change.
constexpr const char* kGame = "/Game/game_usa.szp";

// Rows of one section must stay adjacent: the window prints a heading at every change of section,
// so an "Ending" row added at the bottom would print that heading a second time.
GalleryEntry gEntries[] = {
    {"Ending", "tamro_V (rank A)", "/Ending/tamro_V.bti", nullptr, "Tamro with two V signs; shown for rank A"},
    {"Ending", "tamro_g (ranks C, B)", "/Ending/tamro_g.bti", nullptr, "One V sign; shown for ranks C and B"},
    {"Ending", "tamro_b (ranks H-D)", "/Ending/tamro_b.bti", nullptr, "Sitting with a flower; shown for ranks H to D"},
    {"Ending", "mes_b1 (Japanese)", "/Ending/mes_b1.bti", nullptr,
     "An unused Japanese caption for the worst rank (\"...try again from the start\")"},
    {"Ending", "sosite (Japanese)", "/Ending/sosite.bti", nullptr, "An unused Japanese caption (\"and then...\")"},
    {"Room names", "e_kyukei", kGame, "pemrod/roomname/e_kyukei.bti",
     "Name card of the rest room (kyukei: \"break\"), never shown"},
    {"Room names", "e_roof", kGame, "pemrod/roomname/e_roof.bti", "Name card of the roof, never shown"},
    {"Pokoscope", "pko_sight_ob_key", kGame, "pemrod/base/timg/pko_sight_ob_key.bti", "Scan-target icon for a key"},
    {"Pokoscope", "pko_sight_ob_osmera", kGame, "pemrod/base/timg/pko_sight_ob_osmera.bti",
     "Scan-target icon for a Vesk"},
    {"Pokoscope", "pko_sight_ob_quest", kGame, "pemrod/base/timg/pko_sight_ob_quest.bti",
     "Scan-target question mark (for comparison)"},
    {"Other", "hand1 (res_pmrx)", "/Pemrod/res_pmrx.szp", "hand1.bti", "A pointing hand cursor in the menu archive"},
    {"Other", "bg_gruk", "/Vostride/up/bg_gruk.bti", nullptr, "Unreferenced Grakon background"},
    {"Other", "e_tx_erased_2a", "/Pemrod/ENGLISH/res_slct.szp", "timg/e_tx_erased_2a.bti",
     "File-select message never shown"},
    {"Other", "e_tx_erased_3a", "/Pemrod/ENGLISH/res_slct.szp", "timg/e_tx_erased_3a.bti",
     "File-select message never shown"},
    {"Other", "m_window3", kGame, "pemrod/dmman/m_window3.bti", "Unreferenced message window"},
    {"Other", "obam1 (ghost portrait)", "/model/obake01.szp", "bti/obam1.bti",
     "Ghost archives carry a portrait nothing loads"},
    {"Other", "obam1_kg (silhouette)", "/model/obake01.szp", "bti/obam1_kg.bti", nullptr},
};

struct Window {
    bool open = false;
    float zoom = 1.0f;
    // Without this flag TK_GALLERY would reopen the window in the frame after the user closes it.
    bool envApplied = false;
} gWindow;

} // namespace

// Decompression happens twice for a member: once for the archive as a whole, then for the entry's
// own data.
std::vector<u8> readArchiveMember(const char* path, const char* member) {
    std::vector<u8> bytes = rarc::decompress(rarc::readDiscFile(path));
    if (!member) return bytes;
    rarc::Archive a;
    if (!rarc::parse(a, bytes)) return {};
    const rarc::Entry* e = rarc::find(a, member);
    if (!e || e->isDirectory) return {};
    return rarc::decompress(e->data);
}

void GalleryEntry::load() {
    if (tried) return;
    // Set before the attempt, so that a failure counts too; the window calls load every frame and
    // would otherwise read and log a missing file each time.
    tried = true;
    BtiImage img;
    if (decodeBti(readArchiveMember(path, member), img)) {
        texture = unused2::makeMenuTexture(static_cast<int>(img.width), static_cast<int>(img.height), img.rgba.data());
        width = img.width;
        height = img.height;
    }
    // Covers both failures, a file that does not decode and a texture that could not be made.
    if (texture == 0) log("[gallery] %s%s%s: not found or not decodable", path, member ? "#" : "", member ? member : "");
}

std::span<GalleryEntry> galleryEntries() { return gEntries; }
bool galleryOpen() { return gWindow.open; }

void galleryButton() {
    // ImGui takes the ID from the part after "###", so the button stays the same widget while its
    // visible label changes.
    if (port::button(gWindow.open ? "Close gallery###gallery" : "Gallery (unused textures)###gallery"))
        gWindow.open = !gWindow.open;
    port::tooltip("Opens a window with unused textures and pictures left on the disc.");
}

void drawGalleryWindow() {
    if (!gWindow.envApplied) {
        gWindow.envApplied = true;
        if (std::getenv("TK_GALLERY")) gWindow.open = true;
    }
    if (!gWindow.open) return;
    port::beginScaledWindow("Gallery: unused textures", ImVec2(720, 560), ImVec2(320, 240));
    // Begin returns false for a collapsed window, and ImGui still requires the matching End.
    if (!ImGui::Begin("Gallery: unused textures", &gWindow.open)) {
        ImGui::End();
        return;
    }
    float zoom = gWindow.zoom;
    if (port::sliderFloat("Zoom", &zoom, 0.25f, 3.0f, "%.2fx", 0)) gWindow.zoom = zoom;
    const char* section = nullptr;
    for (GalleryEntry& e : gEntries) {
        // Compares the characters, since equal string literals need not share an address.
        if (!section || std::string_view(section) != e.section) {
            ImGui::SeparatorText(e.section);
            section = e.section;
        }
        e.load();
        ImGui::TextUnformatted(e.label);
        if (e.note) {
            ImGui::SameLine();
            ImGui::TextDisabled("%s", e.note);
        }
        if (e.texture == 0) {
            ImGui::TextDisabled("(not on this disc)");
            continue;
        }
        // A texture 64 wide at zoom 1.5 is drawn 96 wide; the caption below still gives the
        // unscaled size.
        const ImVec2 size(static_cast<float>(e.width) * gWindow.zoom, static_cast<float>(e.height) * gWindow.zoom);
        const ImVec2 at = ImGui::GetCursorScreenPos();
        // Added to the draw list before the image so that it lies behind it and shows through
        // transparent texels. ImGui's default packing is alpha, blue, green, red from the top
        // byte, so this is an opaque dark grey-blue.
        ImGui::GetWindowDrawList()->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), 0xFF382C28);
        ImGui::Image(ImTextureRef(static_cast<ImTextureID>(e.texture)), size, ImVec2(0, 0), ImVec2(1, 1));
        ImGui::TextDisabled("%ux%u  %s%s%s", e.width, e.height, e.path, e.member ? " : " : "", e.member ? e.member : "");
    }
    ImGui::End();
}

namespace testing {
void resetEndingPictures();
void resetGallery() {
    for (GalleryEntry& e : gEntries) {
        e.tried = false;
        e.texture = 0;
        e.width = e.height = 0;
    }
    // A fresh Window also clears envApplied, so the next drawn frame consults TK_GALLERY again.
    gWindow = Window{};
    resetEndingPictures();
}
} // namespace testing

} // namespace recomp
