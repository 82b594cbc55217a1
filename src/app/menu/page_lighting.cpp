// Visuals > Enhanced lighting.
#include "app/menu/menu.h"
#include "app/menu/pages.h"

#include "port/menu_widgets.h"
#include "port/settings/settings.h"

#include <imgui.h>

#include <string>

namespace port {

namespace {

// Widgets drawn inside it are editable only while the condition holds.
struct EnabledWhen {
    // BeginDisabled is pushed even when the condition is true, so the destructor's EndDisabled has
    // a partner either way. Guards nest: ImGui does not let an inner true condition re-enable
    // widgets that an outer guard has disabled.
    explicit EnabledWhen(bool on) { ImGui::BeginDisabled(!on); }
    // Runs at the end of the enclosing block, which is why the page opens bare braces around its
    // groups: they set how far a condition reaches.
    ~EnabledWhen() { ImGui::EndDisabled(); }
    // A copy would run the destructor a second time and pop a disabled state that belongs to an
    // outer guard.
    EnabledWhen(const EnabledWhen&) = delete;
    EnabledWhen& operator=(const EnabledWhen&) = delete;
};

// Ties one indent level to a block, so each Indent gets its Unindent however the block ends.
// Declared next to an EnabledWhen, it sets options off under the checkbox that governs them.
struct Indented {
    Indented() { ImGui::Indent(); }
    ~Indented() { ImGui::Unindent(); }
    Indented(const Indented&) = delete;
    Indented& operator=(const Indented&) = delete;
};

// The dirty flag is raised on a change and left alone otherwise, so an untouched widget cannot
// wipe out a change noted earlier in the same frame. The tip is a std::string because some callers
// join text to it.
void check(const char* label, Relaxed<bool>& field, const std::string& tip) {
    if (checkField(label, field)) settingsDirty() = true;
    tooltip(tip.c_str());
}

// The bounds and the printf-style format go straight to the slider, so the format also supplies
// the unit, as in "%.2fx". Float fields only: integer sliders on these pages call sliderField
// themselves and must raise the dirty flag on their own.
void slider(const char* label, Relaxed<float>& field, float min, float max, const char* format, const char* tip) {
    if (sliderField(label, field, min, max, format)) settingsDirty() = true;
    tooltip(tip);
}

// The field holds the position in items, not the text, so reordering or inserting entries changes
// what an already stored number means. The count must equal the length of the array, since a plain
// pointer carries no size.
void combo(const char* label, Relaxed<int32_t>& field, const char* const* items, int count, const std::string& tip) {
    if (comboField(label, field, items, count)) settingsDirty() = true;
    tooltip(tip.c_str());
}

// The index picks the element of kind_on and kind_intensity that the row edits and also serves as
// the row's ImGui ID, so it has to be unique and within both arrays.
struct WorldLightRow {
    int index;
    const char* label;
    const char* tip;
};

// Display order comes from the row order, while the setting comes from the index. Rows can be
// moved freely, but changing an index would put a label on another kind's switch and brightness.
constexpr WorldLightRow kWorldLightRows[] = {
    {0, "Candles", "Candles and candelabras: fiery orange (violet where the game's flame is violet), flickering."},
    {1, "Fireplaces and torches", "Hearth fires and torches: strong flickering orange light."},
    {2, "Lamps and chandeliers", "Lamps and chandeliers: steady warm light."},
    {3, "Element sprays", "The Draftmaw's fire spray lights the room orange; water and ice sprays a subtle blue/cyan."},
    {4, "Fire effects", "Fireballs, burning objects and characters."},
    {5, "Lightning", "A cool blue-white flash from the windows when lightning strikes."},
    {6, "Sparkles and glows", "Subtle glows of treasure, coins, keys and other sparkling pickups."},
};

} // namespace

// Gives the text to append to the tip of a control that the preset governs. The result is empty
// for Custom, so callers can append it without a test; both results are literals and stay valid
// after the call.
const char* presetNote(bool custom) {
    return custom ? "" : "\n\nSet by the quality preset: choose \"Custom\" to change it.";
}

// Works on a copy and writes value back only when the user picks an entry, which is also the only
// case that returns true. The position is the number the caller casts to EnhancedPreset, so
// choosing "Ultra" gives 3, and the list must keep the enum's order.
bool qualityPresetCombo(int32_t& value) {
    static const char* const items[] = {"Low", "Medium", "High", "Ultra", "Custom"};
    int v = value;
    if (!comboIndex("Quality preset", &v, items, 5)) return false;
    value = v;
    return true;
}

// The group's own checkbox is drawn before the guard, or it could not be switched on again once
// off. The lighting page calls this inside its guards for the page and for colored lights, so
// there all three switches must be on before the sliders can be edited.
void drawGhostLightOptions() {
    GhostLightSettings& g = settings().ghost_lights;
    check("Ghost lights", g.enabled,
          "Every visible ghost lights the room around it in its own glow color (fire, water and\nice ghosts glow "
          "orange, blue, cyan). Invisible ghosts give no light. Small GPU cost per light.");
    Indented in;
    // The condition is read after the checkbox has handled its click, so the options below follow
    // the new state in the same frame.
    EnabledWhen gl(g.enabled);
    slider("Ghost light intensity", g.intensity, 0.0f, 4.0f, "%.2fx", "Brightness of every ghost light (1 = default).");
    slider("Ghost light radius", g.radius_scale, 0.25f, 3.0f, "%.2fx",
           "How far each ghost's light reaches (scaled by the ghost's size; bosses reach farthest).");
    check("Dramatic ghost light effects", g.dramatic,
          "The light pulses, flares when a ghost appears, flickers while the Draftmaw drains the\nghost and bursts, "
          "then fades, on capture. Off: a steady light that only follows the ghost's visibility.");
    // An integer field, which the float helper cannot take, so the dirty flag is raised here. The
    // lower bound of 1 leaves switching off to the "Ghost lights" box.
    if (sliderField("Max ghost lights", g.max_lights_64, 1, 64, "%d lights")) settingsDirty() = true;
    tooltip("Most ghost lights at once (the strongest/nearest first; all colored lights share\na budget of 64). Lower is "
            "faster.");
    check("Shadows from ghost lights", g.shadows,
          "The one or two strongest ghost lights cast shadows (with \"Colored light shadows\"\nunder Shadows). Costs a "
          "shadow pass per light.");
}

// Same shape as the ghost light group, followed by one row per light kind. A kind's slider needs
// its own checkbox on as well as the group's switch.
void drawWorldLightOptions() {
    WorldLightSettings& w = settings().world_lights;
    check("World lights", w.enabled,
          "Candles, fireplaces, lamps, the Draftmaw's element sprays, fire, lightning and sparkles\nlight the room in "
          "color at the positions of the game's own flames and effects.\nUp to 64 colored lights in total.");
    Indented in;
    EnabledWhen wl(w.enabled);
    // The accessor has to return a reference to the field itself, because the slider stores the
    // new value through it.
    slider("World light intensity", w.intensity(), 0.0f, 3.0f, "%.2fx",
           "Brightness of every world light (1 = default), on top of each kind's own slider.");
    for (const WorldLightRow& k : kWorldLightRows) {
        // The sliders below share the label "##i", and ImGui derives an item's identity from its
        // label and the ID stack. Without the row's index on that stack, all rows would count as
        // one slider.
        ImGui::PushID(k.index);
        check(k.label, w.kind_on[k.index], k.tip);
        // The offset is measured from the window's edge, not from the end of the label, so the
        // sliders line up in a column. In a window 800 wide they start at 336 and, being 240 wide,
        // end at 576.
        ImGui::SameLine(ImGui::GetWindowWidth() * 0.42f);
        ImGui::SetNextItemWidth(ImGui::GetWindowWidth() * 0.30f);
        {
            // The inner braces end this guard before the next row, so a kind that is switched off
            // greys its own slider but not the checkbox after it.
            EnabledWhen on(w.kind_on[k.index]);
            // ImGui edits a plain float through a pointer, so the stored value is copied out here
            // and written back only when the slider reports a change.
            float v = w.kind_intensity[k.index];
            // The clamp flag keeps a number typed in with Ctrl+click within 0 to 3 too; without it
            // ImGui limits dragging but accepts typed values outside the range.
            if (ImGui::SliderFloat("##i", &v, 0.0f, 3.0f, "%.2fx", ImGuiSliderFlags_AlwaysClamp)) {
                w.kind_intensity[k.index] = v;
                settingsDirty() = true;
            }
            // The bare label "##i" would be the same for every row, so the kind's label is put in
            // front, giving "Candles##i" for the first.
            detail::noteDrawnItem((std::string(k.label) + "##i").c_str());
            tooltip("Brightness of these lights (1 = default).");
        }
        ImGui::PopID();
    }
    check("Flame flicker", w.flicker, "Flames flicker naturally. Off: steady flames.");
    check("Merge nearby flames", w.merge_nearby,
          "Flames of one kind close together (a candelabra) become one light. Faster; off: one light per flame.");
}

// Widgets run top to bottom and each guard reads its condition after the widget that sets it, so
// moving a checkbox below its guard would delay its effect by a frame. Values are stored as they
// are edited; disabling a group leaves its stored values alone.
void drawEnhancedLightingPage() {
    EnhancedLightingSettings& e = settings().enhanced_lighting;
    // This switch belongs to the Rendering page. Here it is only read, to decide whether the
    // flashlight's map size can be chosen.
    const bool srOn = settings().rendering.shadow_render_resolution;
    dimText("Optional effects on top of the accurate rendering. Off by default: the original");
    dimText("look is one click away. Each part can be switched and tuned on its own.");
    ImGui::Separator();
    check("Enhanced lighting", e.enabled,
          "Master switch for everything on this page. Off: the game renders exactly as the accurate\nrenderer does (no "
          "extra cost). Turning it on builds extra shader variants once (brief hitch).");
    // Drawn before the page-wide guard, so the hint itself is not greyed out.
    if (!e.enabled) helpNote("turn on to use the options below");
    // Lives until the function returns, so every widget below depends on the master switch in
    // addition to its own conditions.
    EnabledWhen m(e.enabled);
    // The combo edits an integer, so the enum is copied out and cast back only after a change.
    int32_t preset = static_cast<int32_t>(e.preset.load());
    if (qualityPresetCombo(preset)) {
        e.preset = static_cast<EnhancedPreset>(preset);
        settingsDirty() = true;
    }
    tooltip("Sets the soft shadow, volumetric beam and colored-light shadow quality. Low suits weaker\nGPUs; Ultra is for "
            "high-end cards at high resolutions. Custom keeps the values chosen below.");
    // Read after the preset combo so that picking Custom unlocks the preset's controls in the same
    // frame. Just the quality, light count and map size combos test it; softness and strength
    // sliders can be edited under any preset.
    const bool c = e.preset == EnhancedPreset::Custom;
    // Held as std::string because the tips below are string literals, and two plain character
    // pointers cannot be joined with +.
    const std::string note = presetNote(c);

    ImGui::SeparatorText("Lights");
    check("Per-pixel lighting", e.per_pixel_lighting,
          "The game's own lights computed for every pixel instead of every vertex, with the same\nformulas. Small GPU "
          "cost.");
    check("Dynamic colored lights", e.extra_lights,
          "Colored real-time light from ghosts and other light-emitting objects; the cost grows with\nthe number of "
          "lights. Needed by the ghost lights, world lights and colored light shadows.");
    {
        // Both objects end with this block, so the Shadows section starts at the normal indent and
        // no longer depends on colored lights.
        Indented in;
        EnabledWhen xl(e.extra_lights);
        slider("Light intensity", e.extra_light_intensity, 0.0f, 3.0f, "%.2fx",
               "Brightness of every colored light (ghost lights, world lights; 1 = default).");
        slider("Light color vibrance", e.extra_light_saturation, 0.0f, 2.5f, "%.2f",
               "Saturation of every colored light (ghosts and other sources) and its glow.\n1: the colors as the game "
               "defines them; higher: deeper, more contrasty colors.");
        // Called inside the block so that both groups inherit its indent and its condition.
        drawGhostLightOptions();
        drawWorldLightOptions();
    }

    ImGui::SeparatorText("Shadows");
    check("Soft shadows", e.soft_shadows,
          "Filters the flashlight and lightning shadow map for soft edges and, at High and Ultra,\ncontact hardening; "
          "also removes the faint stripes of the original depth packing.\nA few dozen texture reads per shadowed "
          "pixel.");
    {
        Indented in;
        EnabledWhen ss(e.soft_shadows);
        {
            // The extra braces confine the Custom condition to the quality combo. The two sliders
            // after it need soft shadows on, but not the Custom preset.
            EnabledWhen custom(c);
            static const char* const q[] = {"Low (PCF 8)", "Medium (PCF 16)", "High (PCSS 16)", "Ultra (PCSS 32)"};
            combo("Shadow quality", e.soft_shadow_quality, q, 4,
                  "Filter of the soft edge: PCF (fixed softness) with 8 or 16 taps, or PCSS (contact\nhardening) with 16 "
                  "or 32 taps. More taps: smoother edges, more GPU time." +
                      note);
        }
        slider("Shadow softness", e.soft_shadow_radius, 0.25f, 6.0f, "%.2f texels",
               "Width of the soft edge, in texels of the console's 640x480 shadow map.");
        slider("Contact hardening", e.soft_shadow_penumbra, 0.0f, 20.0f, "%.1f",
               "High/Ultra only: how quickly shadows soften with distance from the object casting them.");
    }
    // This slider and the next stand outside the soft shadow block, so they can be used with soft
    // shadows off.
    slider("Shadow darkness", e.shadow_darkness, 0.0f, 1.5f, "%.2f",
           "How dark the game's shadows get (1 = as the game draws them). Colored lights keep\nlighting the shadowed "
           "area.");
    slider("Colored shadow tint", e.shadow_ambient_keep, 0.0f, 1.0f, "%.2f",
           "How much of the room's ambient light stays in shadows: higher = shadows take on the\nsurrounding color "
           "instead of going black (0 = the game's look).");
    {
        EnabledWhen sr(srOn);
        static const char* const sizes[] = {"Render resolution", "2048 x 1536", "4096 x 3072"};
        // ImGui hides what follows "##" but includes it in the item's identity. It keeps this
        // combo apart from the colored lights' one, which shows the same "Shadow map size" text.
        combo("Shadow map size##flashlight", e.shadow_map_size, sizes, 3,
              std::string("Resolution of the flashlight and lightning shadow map. 2048 and 4096 draw the shadow\npass "
                          "into a target of that size. Needs Visuals > Rendering > \"Shadow map at render resolution\"") +
                  (srOn ? "" : " (currently off)") + ".");
    }
    {
        // The controls sit under Shadows but depend on the colored lights switch from the Lights
        // section, so the condition is applied again here, and the tip names the switch when it is
        // off.
        EnabledWhen xl(e.extra_lights);
        check("Colored light shadows", e.extra_light_shadows,
              std::string("The strongest colored lights (ghosts, fireplaces and braziers, candelabras, the fire "
                          "spray)\ncast shadows: furniture and characters between a light and a wall block its glow.") +
                  (e.extra_lights ? "" : "\n\nNeeds \"Dynamic colored lights\" (under Lights)."));
        Indented in;
        EnabledWhen xs(e.extra_light_shadows);
        static const char* const modes[] = {"Screen-space (fast)", "Shadow maps (detailed)"};
        combo("Light shadow method", e.extra_shadow_mode, modes, 2,
              "Shadow maps render the room into a cube map per shadow-casting light (objects off screen\nstill cast "
              "shadows). Screen-space ray-marches the visible depth at half resolution for at\nmost 4 lights.");
        // Position 1 in the method list is "Shadow maps (detailed)". Reading it after the combo
        // unlocks the map options in the frame the method is picked.
        const bool sm = e.extra_shadow_mode == 1;
        {
            EnabledWhen custom(c);
            static const char* const lights[] = {"Off", "2 lights", "4 lights", "8 lights", "12 lights", "16 lights"};
            // The stored number is the list position, not the light count: "8 lights" is 3. Code
            // that needs the count has to translate it.
            combo("Shadow-casting lights", e.extra_shadow_lights, lights, 6,
                  "How many of the strongest colored lights cast shadows each frame (screen-space: at most 4).\n8 "
                  "lights cost about 1 ms and 100 MB at 512, 12 lights 1.5 ms, 16 lights 2 ms and 200 MB." +
                      note);
            static const char* const q[] = {"Low", "Medium", "High"};
            combo("Light shadow quality", e.extra_shadow_quality, q, 3,
                  "Filter taps of the soft edge (shadow maps: 8 / 12 / 20) or ray-march steps (screen-space)." + note);
            // Declared after the quality combo, so quality applies to both methods, while the map
            // size below needs both the Custom preset and the shadow map method.
            EnabledWhen maps(sm);
            static const char* const faces[] = {"256", "512", "1024", "2048"};
            combo("Shadow map size##colored", e.extra_shadow_map_size, faces, 4,
                  "Texels per cube face, shadow maps only. Larger is sharper and needs more GPU memory;\n2048 is reduced "
                  "to fit the texture size limit." +
                      note);
        }
        // The earlier guard of this name ended with its block. The condition is needed again
        // because the softness slider depends on the method but not on the preset.
        EnabledWhen maps(sm);
        slider("Light shadow softness", e.extra_shadow_softness, 0.0f, 60.0f, "%.0f units",
               "Size of the light source in world units for contact-hardening penumbrae; 0 gives hard\nedges. Shadow "
               "maps only.");
    }

    ImGui::SeparatorText("Flashlight");
    check("Flashlight quality", e.flashlight_quality,
          "The flashlight cone is evaluated per pixel with a smooth penumbra: a clean round beam\nedge without a hard "
          "rim.");
    {
        Indented in;
        EnabledWhen fq(e.flashlight_quality);
        slider("Penumbra softness", e.flashlight_softness, 0.0f, 1.0f, "%.2f",
               "Softness of the beam's edge: from the original falloff (0) to fully smoothed (1).");
        slider("Beam highlights", e.flashlight_specular, 0.0f, 2.0f, "%.2f",
               "Glossy highlights where the flashlight hits surfaces; 0 is the original matte response.");
    }
    static const char* const rfItems[] = {"Off", "Medium", "High", "Ultra"};
    // "Off" must stay first: the code below takes any position other than 0 as switched on.
    combo("Realistic flashlight", e.realistic_flashlight, rfItems, 4,
          "A physically based beam ray-marched against the flashlight's shadow map: shadow shafts\nin the haze, a "
          "reflector-shaped pool, dust motes and a flare. It replaces the game's cone\nmesh and the volumetric beam. "
          "Medium: half resolution up to 540 lines, 20 steps (about 0.6 ms);\nHigh: up to 720 lines, 32 steps (about 1 "
          "ms); Ultra: up to 1080 lines, 48 steps (about 2 ms).\nNothing while the flashlight is off.");
    const bool rf = e.realistic_flashlight != 0;
    {
        Indented in;
        EnabledWhen on(rf);
        slider("Beam density", e.beam_density, 0.0f, 3.0f, "%.2f", "How hazy the air is. No cost difference.");
        slider("Dust motes", e.beam_dust, 0.0f, 2.0f, "%.2f",
               "Dust lit only inside the beam. Small cost; 0 turns it off.");
    }
    {
        // The realistic beam replaces this one, so the two are not offered together. The stored
        // choice is kept and applies again once the realistic flashlight is off.
        EnabledWhen notRf(!rf);
        check("Volumetric flashlight beam", e.volumetric_beam,
              std::string("Light scattering in the air of the flashlight beam (dusty haze), stopped by walls and\n"
                          "objects. One reduced-resolution pass; quality = ray-march steps/resolution.") +
                  (rf ? "\n\nNot used while \"Realistic flashlight\" is on (it replaces this beam)." : ""));
        Indented in;
        EnabledWhen vb(e.volumetric_beam);
        slider("Beam intensity", e.volumetric_intensity, 0.0f, 3.0f, "%.2f", "Brightness of the haze in the beam.");
        // Placed after the intensity slider on purpose of scope: a guard affects what is drawn
        // after it, so intensity stays editable under every preset and only the quality combo
        // needs Custom.
        EnabledWhen custom(c);
        static const char* const q[] = {"Low", "Medium", "High"};
        combo("Beam quality", e.volumetric_quality, q, 3,
              "Ray-march steps and resolution of the beam pass. Higher: smoother haze, more GPU time." + note);
    }

    ImGui::SeparatorText("Effects");
    check("Bloom / glow", e.bloom,
          "Light sources glow: lamps, candles, fireplaces, the flashlight lens, ghost auras, lightning\nand nozzle "
          "effects. The HUD never glows. Computed at a capped resolution.");
    {
        Indented in;
        // Covers all the glow sliders down to the closing brace. The occlusion box after it does
        // not depend on bloom.
        EnabledWhen bl(e.bloom);
        slider("Glow intensity", e.bloom_intensity, 0.0f, 2.0f, "%.2f", "Overall strength of the glow.");
        slider("Light sources", e.bloom_emissive, 0.0f, 2.0f, "%.2f",
               "Glow of light-emitting effects (what the game draws as added light).");
        slider("Bright surfaces", e.bloom_scene, 0.0f, 1.0f, "%.2f",
               "Glow of ordinary surfaces brighter than the threshold; low keeps the glow on actual light sources.");
        slider("Glow threshold", e.bloom_threshold, 0.0f, 1.0f, "%.2f",
               "Brightness where bright surfaces start to glow. Lower: more of the scene glows.");
        slider("Glow radius", e.bloom_radius, 0.25f, 2.0f, "%.2fx", "How far the glow spreads around a light (1 = default).");
        slider("Flashlight-lit walls glow less", e.bloom_flashlight_suppress, 0.0f, 1.0f, "%.2f",
               "Surfaces that are only bright because the flashlight shines on them glow less\nthan actual light "
               "sources.");
    }
    // A plain checkbox: scripted clicks never reach it.
    bool ao = e.ssao;
    // Calls ImGui directly, so the copy, the write-back and the dirty flag that the check helper
    // would handle are spelled out here.
    if (ImGui::Checkbox("Ambient occlusion", &ao)) {
        e.ssao = ao;
        settingsDirty() = true;
    }
    // Reported by hand, as with the world light sliders, which also call ImGui directly.
    detail::noteDrawnItem("Ambient occlusion");
    tooltip("Soft contact shading from the depth buffer and the models' normals, only on solid surfaces.\nAbout 0.5 to 1 "
            "ms per frame at 4K. Switching it rebuilds some shaders once.");
    // No braces are needed for the last group: this indent and the guard below end with the
    // function, before the page-wide guard, since locals are destroyed in reverse order.
    Indented in;
    EnabledWhen aoOn(e.ssao);
    slider("Occlusion intensity", e.ssao_intensity, 0.0f, 2.0f, "%.2f", "How dark occluded corners and contact areas get.");
    slider("Occlusion radius", e.ssao_radius, 10.0f, 200.0f, "%.0f units",
           "How far (world units; Tamro is about 100 tall) nearby surfaces darken a point.\nLarger: broader, softer "
           "darkening; smaller: tight contact shadows.");
}

} // namespace port
