// The viewer window: catalogue, maps, animation pickers, display and camera controls, and camera input.
#include "recomp/viewer/viewer.h"

#include "port/menu_scale.h"
#include "port/menu_widgets.h"
#include "recomp/devtools/dev_tools.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace recomp::viewer {
namespace {

// Draws the viewer window once per frame and turns its widgets and the mouse and keyboard into
// changes of the shared ViewerState. drawUi is the entry point: it takes the state lock, advances
// the catalogue, the start-up selections and the sweep, then draws the tabs, display settings and
// animation controls, and handles camera input last. The tabs and pickers store a choice in the
// state and ask for a load through selectModel, loadPickedModel or loadRooms. Orbit and fly camera
// share yaw and pitch with opposite signs, so the mode may only be changed through setCameraMode.
void tooltip(const char* text) {
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

// A colour button that opens ImGui's picker, without input fields.
void colourButton(const char* label, float* rgba, bool alpha) {
    // ColorEdit3 reads and writes three floats and ColorEdit4 four, so alpha may be true only when
    // rgba points to four.
    const ImGuiColorEditFlags flags = ImGuiColorEditFlags_NoInputs | (alpha ? 0 : ImGuiColorEditFlags_NoAlpha);
    if (alpha) ImGui::ColorEdit4(label, rgba, flags);
    else ImGui::ColorEdit3(label, rgba, flags);
}

// The tag ends in a space and is put directly before the path. The result is only for display;
// stems and suffixes are taken from the plain member path.
std::string candidateText(s32 member) {
    const std::string& p = state().members[static_cast<size_t>(member)].path;
    const auto tag = unusedAnimTag(p);
    return tag ? *tag + p : p;
}

// pick is a position in list, not a member index, and a negative value stands for the none row.
// Returns true when a row was clicked, even the one already chosen, and the caller then does the
// loading.
bool animCombo(const char* label, const std::vector<s32>& list, s32& pick, const char* none) {
    const std::string preview = pick < 0 ? none : candidateText(list[static_cast<size_t>(pick)]);
    bool clicked = false;
    if (ImGui::BeginCombo(label, preview.c_str(), ImGuiComboFlags_HeightLarge)) {
        if (ImGui::Selectable(none, pick < 0)) {
            pick = -1;
            clicked = true;
        }
        for (size_t i = 0; i < list.size(); ++i) {
            // ImGui derives a widget's identity from its label, so the position is pushed to keep
            // rows with equal text apart.
            ImGui::PushID(static_cast<int>(i));
            if (ImGui::Selectable(candidateText(list[i]).c_str(), pick == static_cast<s32>(i))) {
                pick = static_cast<s32>(i);
                clicked = true;
            }
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    return clicked;
}

// Returns the position of the last entry whose file stem equals stem, or keep if there is none.
// Choosing a key animation without a matching texture or colour animation thus leaves the earlier
// pick in place.
s32 lastWithStem(const std::vector<s32>& list, const std::string& stem, s32 keep) {
    s32 pick = keep;
    for (size_t i = 0; i < list.size(); ++i)
        if (fileStem(state().members[static_cast<size_t>(list[i])].path) == stem) pick = static_cast<s32>(i);
    return pick;
}

void modelsTab(ViewerState& s) {
    ImGui::InputText("Filter", s.filter.data(), s.filter.size());
    if (ImGui::BeginChild("archives", ImVec2(0, 0.35f * ImGui::GetContentRegionAvail().y), ImGuiChildFlags_Borders)) {
        for (size_t i = 0; i < s.archives.size(); ++i) {
            const CatalogueArchive& a = s.archives[i];
            // An empty filter shows everything; otherwise the match is a case-sensitive substring
            // of the archive path.
            if (s.filter[0] && a.path.find(s.filter.data()) == std::string::npos) continue;
            char label[300];
            // snprintf cuts the text at 299 characters, so a very long path loses its count and
            // ghost mark. The ID pushed below still keeps such rows distinct.
            std::snprintf(label, sizeof label, "%s  (%zu)%s", a.path.c_str(), a.entries.size(), a.ghost ? "  ghost" : "");
            ImGui::PushID(static_cast<int>(i));
            if (ImGui::Selectable(label, s.archive == static_cast<s32>(i)))
                selectModel(static_cast<s32>(i), std::nullopt, std::nullopt, -1);
            ImGui::PopID();
        }
    }
    // EndChild is required whatever BeginChild returned, unlike EndCombo, which may follow only a
    // BeginCombo that returned true.
    ImGui::EndChild();
    if (s.modelMembers.empty()) return;
    // modelMembers and modelKinds run in parallel: the same position gives a model's member and
    // its kind.
    auto entryText = [&](size_t i) {
        return memberLabel(s.modelMembers[i]) + " [" + kindName(s.modelKinds[i]) + "]";
    };
    const std::string preview = s.model < 0 ? std::string{} : entryText(static_cast<size_t>(s.model));
    if (ImGui::BeginCombo("Model", preview.c_str())) {
        for (size_t i = 0; i < s.modelMembers.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            if (ImGui::Selectable(entryText(i).c_str(), s.model == static_cast<s32>(i)))
                selectModel(s.archive, std::nullopt, std::nullopt, static_cast<s32>(i));
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    drawAnimationPickers();
}

// Edits only selectedMap and selectedRoom; nothing is loaded until the Load button passes them to
// loadRooms. selectedMap is a row position in devMapTable, and an out-of-range value shows "?" in
// place of a name.
void mapsTab(ViewerState& s) {
    int count = 0;
    const DevMapInfo* maps = devMapTable(count);
    auto rowText = [&](int i) { return std::to_string(maps[i].map) + "  " + maps[i].name; };
    const std::string preview = s.selectedMap >= 0 && s.selectedMap < count ? rowText(s.selectedMap) : "?";
    if (ImGui::BeginCombo("Map", preview.c_str())) {
        for (int i = 0; i < count; ++i)
            if (ImGui::Selectable(rowText(i).c_str(), s.selectedMap == i)) {
                s.selectedMap = i;
                // A room index has meaning only within its own map, so a new map starts with the
                // whole map selected.
                s.selectedRoom = -1;
            }
        ImGui::EndCombo();
    }
    // Placed after the combo so that the list drawn below already belongs to a map chosen in this
    // frame.
    buildRoomList(static_cast<u32>(s.selectedMap));
    if (ImGui::BeginChild("rooms", ImVec2(0, 0.35f * ImGui::GetContentRegionAvail().y), ImGuiChildFlags_Borders)) {
        if (ImGui::Selectable("(whole map)", s.selectedRoom < 0)) s.selectedRoom = -1;
        for (const RoomEntry& r : s.rooms) {
            const std::string text = std::to_string(r.index) + "  " + r.path;
            ImGui::PushID(r.index);
            // The stored value is the room's own index, not its position in the list.
            if (ImGui::Selectable(text.c_str(), s.selectedRoom == r.index)) s.selectedRoom = r.index;
            ImGui::PopID();
        }
    }
    ImGui::EndChild();
    port::checkbox("Furniture", &s.furniture);
    ImGui::SameLine();
    port::checkbox("Furniture animations", &s.furnitureAnims);
    tooltip("Play every piece of furniture's action animation (anm/<name>_1.anm:\ndrawers, doors, swinging lamps...) in "
            "a loop. Applies on Load.");
    port::sliderFloat("Ambient", &s.ambient, 0.0f, 1.0f, "%.2f", 0);
    port::sliderFloat("Headlight", &s.headlight, 0.0f, 1.0f, "%.2f", 0);
    ImGui::SameLine();
    if (port::button("Load")) loadRooms(s.selectedMap, s.selectedRoom);
    ImGui::TextDisabled("Fly: right-drag to look, WASD/QE to move,\nShift faster, wheel changes speed.");
}

void displayAndCamera(ViewerState& s) {
    // The text goes through "%s" so that a percent sign in it is not taken as a format.
    if (!s.shownStatus.empty()) ImGui::TextColored(ImVec4(1.0f, 0.7f, 0.3f, 1.0f), "%s", s.shownStatus.c_str());
    if (!s.detailText.empty()) ImGui::Text("%s", s.detailText.c_str());
    ImGui::SeparatorText("Display");
    port::checkbox("Textures", &s.textures);
    ImGui::SameLine();
    port::checkbox("Back faces", &s.backFaces);
    tooltip("Draw both sides of every triangle (no back-face culling),\ne.g. to see sky domes and rooms from outside.");
    ImGui::SameLine();
    colourButton("Backdrop", s.backdrop.data(), false);
    if (s.ghostModel) {
        ImGui::SameLine();
        port::checkbox("Ghost effects", &s.ghostEffects);
        tooltip("Draw the ghost through the game's ghost layer: ghost lighting, then added\nback at half resolution "
                "weighted by its alpha (soft, glowing, see-through).\nOff: plain opaque model with normal lighting.");
        if (s.ghostEffects) {
            colourButton("Ghost colour", s.ghostColour.data(), true);
            ImGui::SameLine();
            ImGui::SetNextItemWidth(120 * port::menuScale());
            port::sliderFloat("Alpha", &s.ghostAlpha, 0.0f, 1.0f, "%.2f", 0);
        }
    }
    static const char* const kWire[] = {"Off", "Over model", "Only"};
    ImGui::SetNextItemWidth(160 * port::menuScale());
    ImGui::Combo("Wireframe", &s.wireMode, kWire, 3);
    if (s.wireMode != 0) {
        ImGui::SameLine();
        // The part after ## is not displayed but still gives the button its ID.
        colourButton("##wirecol", s.wireColour.data(), true);
    }
    ImGui::SeparatorText("Camera");
    // The radio buttons work on a copy. If they wrote cameraMode directly, setCameraMode would
    // find the mode already set and return before converting position and angles.
    int mode = s.cameraMode;
    if (ImGui::RadioButton("Orbit", &mode, 0)) setCameraMode(false);
    ImGui::SameLine();
    if (ImGui::RadioButton("Fly", &mode, 1)) setCameraMode(true);
    ImGui::SameLine();
    if (port::button("Fit")) fitCamera();
    tooltip("Orbit around the model's bounds (incl. its animation) at the default distance.");
    ImGui::SameLine();
    if (port::button("Screenshot")) requestScreenshot();
    tooltip("Save the picture (the game's 640x480 frame, without this window) as a PNG\nin the folder screenshots of the "
            "data folder (F1 > Game > Data folder).");
    {
        // screenshotStatus is read under its own mutex, and the block ends the lock before the
        // remaining widgets are drawn.
        std::lock_guard lock(s.statusMutex);
        if (!s.screenshotStatus.empty()) ImGui::TextDisabled("%s", s.screenshotStatus.c_str());
    }
    if (s.cameraMode == 1) {
        ImGui::Text("pos %.1f %.1f %.1f", s.flyPos[0], s.flyPos[1], s.flyPos[2]);
        port::sliderFloat("Speed", &s.flySpeed, 0.01f, 500.0f, "%.2f", ImGuiSliderFlags_Logarithmic);
        ImGui::TextDisabled("Drag to look, WASD/QE to move, Shift faster,\nwheel changes speed.");
    } else {
        port::checkbox("Spin", &s.spin);
        // Follow is offered only for a single Mdl that is not shown in its rest pose.
        if (s.models.size() == 1 && s.models[0].kind == ModelKind::Mdl && !s.models[0].restPose) {
            ImGui::SameLine();
            port::checkbox("Follow", &s.follow);
            tooltip("Keep the orbit centre on the model while its animation moves it\n(on by default for cutscene "
                    "models that travel through the scene).");
        }
        port::sliderFloat("Yaw", &s.yaw, -6.2832f, 6.2832f, "%.3f", 0);
        port::sliderFloat("Pitch", &s.pitch, -1.5f, 1.5f, "%.3f", 0);
        // The same 0.05 to 8 range is used by the wheel in cameraInput and by the return from fly
        // mode; change them together.
        port::sliderFloat("Distance", &s.distance, 0.05f, 8.0f, "%.2fx", ImGuiSliderFlags_Logarithmic);
        ImGui::TextDisabled("Drag on the picture to orbit, wheel to zoom.");
    }
}

void animationControls(ViewerState& s) {
    // With one frame or none there is nothing to play. Frames run from 0 to animLength - 1, so a
    // length of 60 gives a last frame of 59.
    if (s.animLength <= 1) return;
    const float last = static_cast<float>(s.animLength - 1);
    ImGui::SeparatorText("Animation");
    if (port::button(s.playing ? "Pause" : "Play")) {
        // Without looping, Play at the last frame would have nowhere to go, so it starts again
        // from 0.
        if (!s.playing && !s.loop && s.animFrame >= last) s.animFrame = 0;
        s.playing = !s.playing;
    }
    ImGui::SameLine();
    if (ImGui::ArrowButton("##prev", ImGuiDir_Left)) {
        s.playing = false;
        // Steps land on whole frames and pause playback: from 10.6 this goes to 9, and the next
        // button goes to 11. Both stop at the ends instead of wrapping.
        s.animFrame = std::max(0.0f, std::floor(s.animFrame) - 1);
    }
    ImGui::SameLine();
    if (ImGui::ArrowButton("##next", ImGuiDir_Right)) {
        s.playing = false;
        s.animFrame = std::min(std::floor(s.animFrame) + 1, last);
    }
    ImGui::SameLine();
    port::checkbox("Loop", &s.loop);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(110 * port::menuScale());
    // The ##anim suffix keeps this slider's ID apart from the fly camera's "Speed" slider in the
    // same window.
    port::sliderFloat("Speed##anim", &s.animSpeed, 0.1f, 3.0f, "%.2fx", 0);
    // Dragging the frame slider pauses, so that playback does not move the frame away from the
    // chosen one.
    if (port::sliderFloat("Frame", &s.animFrame, 0.0f, last, "%.0f", 0)) s.playing = false;
    if (!s.animSummary.empty()) ImGui::TextDisabled("%s", s.animSummary.c_str());
}

// Applies one frame of mouse and keyboard input to the camera of the current mode. Mouse input is
// skipped while ImGui wants the mouse, and fly movement while it wants the keyboard; the two are
// tested separately, so keys still move the camera with the pointer over the window.
void cameraInput(ViewerState& s) {
    const ImGuiIO& io = ImGui::GetIO();
    const float dx = io.MouseDelta.x, dy = io.MouseDelta.y, w = io.MouseWheel;
    if (s.cameraMode == 1) {
        if (!io.WantCaptureMouse) {
            if (ImGui::IsMouseDragging(ImGuiMouseButton_Right) || ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
                s.yaw += 0.005f * dx;
                // The limit lies just below a quarter turn (about 1.571), so the view never tips
                // over the vertical.
                s.pitch = std::clamp(s.pitch - 0.005f * dy, -1.55f, 1.55f);
            }
            // Scaling by a power makes each notch a constant ratio: one notch up takes 30 to 36,
            // and one down takes 30 to 25.
            if (w != 0) s.flySpeed = std::clamp(s.flySpeed * std::pow(1.2f, w), 0.01f, 500.0f);
        }
        if (io.WantCaptureKeyboard) return;
        // The step is per call, not per second, so the distance covered in a second depends on the
        // frame rate. A speed of 30 moves 30 units, or 120 with Shift.
        const float step = s.flySpeed * (ImGui::IsKeyDown(ImGuiKey_LeftShift) ? 4.0f : 1.0f);
        // A unit vector: yaw 0 and pitch 0 look along -z with +x to the right. The right vector
        // has no height, so strafing stays level.
        const Vec3 fwd{std::sin(s.yaw) * std::cos(s.pitch), std::sin(s.pitch), -std::cos(s.yaw) * std::cos(s.pitch)};
        const Vec3 right{std::cos(s.yaw), 0.0f, std::sin(s.yaw)};
        auto move = [&](const Vec3& v, float k) {
            for (int a = 0; a < 3; ++a) s.flyPos[a] += k * v[a];
        };
        if (ImGui::IsKeyDown(ImGuiKey_W)) move(fwd, step);
        if (ImGui::IsKeyDown(ImGuiKey_S)) move(fwd, -step);
        if (ImGui::IsKeyDown(ImGuiKey_D)) move(right, step);
        if (ImGui::IsKeyDown(ImGuiKey_A)) move(right, -step);
        // E and Q move along the world's vertical axis whatever the pitch.
        if (ImGui::IsKeyDown(ImGuiKey_E)) s.flyPos[1] += step;
        if (ImGui::IsKeyDown(ImGuiKey_Q)) s.flyPos[1] -= step;
        return;
    }
    if (io.WantCaptureMouse) return;
    if (ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
        // Dragging stops the spin, which would otherwise keep turning the view. The signs are
        // opposite to those in fly mode because orbit angles place the eye around the centre,
        // while fly angles give the direction of view.
        s.spin = false;
        s.yaw -= 0.01f * dx;
        s.pitch = std::clamp(s.pitch + 0.01f * dy, -1.5f, 1.5f);
    }
    // One notch up multiplies the distance by 0.9, so 1.0 becomes 0.9 and then 0.81.
    if (w != 0) s.distance = std::clamp(s.distance * std::pow(0.9f, w), 0.05f, 8.0f);
}

} // namespace

const char* kindName(ModelKind k) {
    switch (k) {
    case ModelKind::Mdl: return "mdl";
    case ModelKind::Bin: return "bin";
    // Every kind other than Mdl and Bin is labelled bmd, so a new ModelKind needs its own case
    // here.
    default: return "bmd";
    }
}

// Returns the "[unused] " prefix when the path contains one of the two folder texts and a listed
// name directly after a slash. Names match as prefixes, so "/cow1move2" counts too, while the dot
// in "cart." lets "/cart.key" match but not "/cart2.key".
std::optional<std::string> unusedAnimTag(std::string_view p) {
    if (p.size() <= 4) return std::nullopt;
    const bool who = p.find("tamre") != std::string_view::npos || (p.size() >= 6 && p.find("bdorvo") != std::string_view::npos);
    if (!who) return std::nullopt;
    static const char* const kNames[] = {"ldr_cl_e", "ldr_cl_l", "ldr_cl_r", "ldr_cl_s", "cow1move", "cow1squ",
                                         "cow1wait", "cart.",    "cart_ed",  "cart_kam", "cart_st",  "elv_down",
                                         "elv_up",   "flip.",    "kaiten",   "doku_end", "doku_lp"};
    for (const char* n : kNames)
        if (p.find(std::string("/") + n) != std::string_view::npos) return std::string("[unused] ");
    return std::nullopt;
}

// Switches between orbit and fly while keeping the direction of view. Orbit looks from the eye
// back to the centre, along the negated eye offset, and negating both yaw and pitch gives exactly
// that vector in the fly formula of cameraInput. For example, orbit angles 0.6 and 0.25 become fly
// angles -0.6 and -0.25.
void setCameraMode(bool fly) {
    ViewerState& s = state();
    if ((s.cameraMode == 1) == fly) return;
    if (fly) {
        // The eye position uses the orbit angles, so it must be worked out before they are negated
        // below.
        const float d = s.radius * 2.5f * s.distance;
        s.flyPos = {s.centre[0] + d * std::sin(s.yaw) * std::cos(s.pitch), s.centre[1] + d * std::sin(s.pitch),
                    s.centre[2] + d * std::cos(s.yaw) * std::cos(s.pitch)};
        // The speed follows the model's size: a radius of 100 gives 2.5 units per step.
        s.flySpeed = std::clamp(s.radius / 40.0f, 0.01f, 300.0f);
        s.spin = false;
    } else {
        const float dx = s.flyPos[0] - s.centre[0], dy = s.flyPos[1] - s.centre[1], dz = s.flyPos[2] - s.centre[2];
        // Inverts the distance formula above: with a radius of 100, an eye 500 units away gives
        // 500 / 250 = 2.0. Only the distance is kept, so the eye jumps sideways unless the fly
        // camera was facing the centre.
        s.distance = std::clamp(std::sqrt(dx * dx + dy * dy + dz * dz) / (s.radius * 2.5f), 0.05f, 8.0f);
    }
    s.yaw = -s.yaw;
    // Fly mode allows a pitch up to 1.55 but orbit only 1.5, hence the clamp.
    s.pitch = -std::clamp(s.pitch, -1.5f, 1.5f);
    s.cameraMode = fly ? 1 : 0;
}

void fitCamera() {
    ViewerState& s = state();
    // Leaving fly mode comes first because setCameraMode computes its own distance, which would
    // overwrite the default set next.
    if (s.cameraMode == 1) setCameraMode(false);
    s.distance = 1.0f;
    s.fitRequested = true;
}

void drawAnimationPickers() {
    ViewerState& s = state();
    if (s.model < 0) return;
    AnimationChoices& ch = s.choices;
    switch (s.modelKinds[static_cast<size_t>(s.model)]) {
    case ModelKind::Mdl: {
        if (animCombo("Animation", ch.key, ch.keyPick, "(none: bind pose)")) {
            // A new key animation brings along the texture and colour animations with the same
            // stem, and one load then applies all three. For the bind pose the stem is empty,
            // which normally matches nothing and leaves both picks alone.
            const std::string stem = ch.keyPick < 0 ? "" : fileStem(s.members[static_cast<size_t>(ch.key[static_cast<size_t>(ch.keyPick)])].path);
            ch.txpPick = lastWithStem(ch.txp, stem, ch.txpPick);
            ch.clkPick = lastWithStem(ch.clk, stem, ch.clkPick);
            loadPickedModel();
        }
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%zu joint animations (.key) with this model's joint count;\nits own folder first.", ch.key.size());
        if (!ch.txp.empty()) {
            if (animCombo("Texture anim", ch.txp, ch.txpPick, "(none)")) loadPickedModel();
            tooltip("Texture pattern (.txp): swaps material textures per frame (eyes, faces, flicker).");
        }
        // The empty test comes first, so a model without candidates gets no combo at all.
        if (!ch.clk.empty() && animCombo("Colour anim", ch.clk, ch.clkPick, "(none)")) loadPickedModel();
        break;
    }
    case ModelKind::Bin:
        if (!ch.room.empty() && animCombo("Animation", ch.room, ch.roomPick, "(none)")) loadPickedModel();
        break;
    default:
        if (ch.bmd.empty()) {
            ImGui::TextDisabled("No animations next to this model.");
            break;
        }
        ImGui::Text("Animations:");
        for (size_t i = 0; i < ch.bmd.size(); ++i) {
            const std::string& path = s.members[static_cast<size_t>(ch.bmd[i])].path;
            bool on = ch.ticked[i];
            ImGui::PushID(static_cast<int>(i));
            if (port::checkbox(baseName(path).c_str(), &on)) {
                ch.ticked[i] = on;
                // Only one .bck may be ticked, so ticking one clears the others. Files with other
                // endings can be combined freely.
                if (on && endsWith(path, ".bck"))
                    for (size_t j = 0; j < ch.bmd.size(); ++j)
                        if (j != i && endsWith(s.members[static_cast<size_t>(ch.bmd[j])].path, ".bck")) ch.ticked[j] = false;
                loadPickedModel();
            }
            ImGui::PopID();
            // Lays the boxes out three to a row: five boxes give rows of 3 and 2. The last box
            // gets no SameLine, which would pull the next widget up beside it.
            if (i % 3 != 2 && i + 1 != ch.bmd.size()) ImGui::SameLine();
        }
    }
}

void drawUi() {
    static bool first = true;
    // Done once and ahead of the isOpen test, so the sweep options are read even if the window
    // starts closed.
    if (first) {
        first = false;
        readSweepOptions();
    }
    ViewerState& s = state();
    if (!isOpen()) return;
    // With interpolation forced on the game may be inside guestFrame: skip this frame's window
    // rather than wait for it (the game thread may itself be waiting for the main thread).
    std::unique_lock lock(stateMutex(), std::try_to_lock);
    // The lock is then held to the end of the function, so everything called below works on the
    // state under it.
    if (!lock.owns_lock()) return;
    buildGhostSet();
    buildCatalogue(s.sweepOn ? 200.0 : 12.0);
    // Follows buildCatalogue so that a catalogue finished in this call can serve the selections at
    // once. These steps also precede Begin, so they and the sweep go on while the window is
    // collapsed.
    applyStartSelections();
    if (s.sweepOn && s.catalogueDone) sweepStep();

    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + 8, vp->Pos.y + 8), ImGuiCond_FirstUseEver);
    // The height is divided by the menu scale so that scaling the window brings it back to 85% of
    // the viewport. The max keeps the divisor above zero.
    port::beginScaledWindow("Model viewer (F4)", ImVec2(400, 0.85f * vp->Size.y / std::max(0.01f, port::menuScale())),
                            ImVec2(300, 240));
    ImGui::SetNextWindowBgAlpha(0.75f);
    bool open = true;
    // Begin returns false for a collapsed window, yet End must still be called. The return also
    // skips cameraInput, so the camera does not react while collapsed.
    if (!ImGui::Begin("Model viewer (F4)", &open)) {
        ImGui::End();
        if (!open) setOpen(false);
        return;
    }
    ImGui::TextDisabled("Game input is paused while this window is open.");
    if (s.catalogueDone) {
        ImGui::TextDisabled("%d models in %zu files", static_cast<int>(s.modelCount), s.archives.size());
        if (!s.catalogueCut.empty()) {
            ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.7f, 0.3f, 1.0f));
            ImGui::TextWrapped("%s", s.catalogueCut.c_str());
            ImGui::PopStyleColor();
        }
    } else {
        // An empty file list would mean dividing by zero, so it counts as no progress.
        const float fraction = s.discFiles.empty() ? 0.0f : static_cast<float>(s.scanPos) / static_cast<float>(s.discFiles.size());
        const std::string overlay = "Scanning disc: " + std::to_string(s.modelCount) + " models";
        ImGui::ProgressBar(fraction, ImVec2(-1, 0), overlay.c_str());
    }
    if (ImGui::BeginTabBar("##viewer")) {
        if (ImGui::BeginTabItem("Models")) {
            modelsTab(s);
            ImGui::EndTabItem();
        }
        // The flag forces the Maps tab open after a start-up map selection. It is cleared once the
        // tab is shown, since otherwise the user could not switch back to Models.
        if (ImGui::BeginTabItem("Maps", nullptr, s.selectMapsTab ? ImGuiTabItemFlags_SetSelected : 0)) {
            s.selectMapsTab = false;
            mapsTab(s);
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    displayAndCamera(s);
    animationControls(s);
    ImGui::End();
    if (!open) setOpen(false);
    cameraInput(s);
}

} // namespace recomp::viewer
