// The settings record every subsystem reads, one field per settings.ini key.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace port {

// One field of the settings record. The menu writes fields on the main thread while the guest, audio and
// render threads read them: each read and write is a single relaxed atomic access, which costs a plain load
// or store and makes concurrent use well defined. A field converts to and from its value type.
template <class T> class Relaxed {
    static_assert(std::atomic<T>::is_always_lock_free);

public:
    constexpr Relaxed(T v = T{}) noexcept : v_(v) {}
    Relaxed(const Relaxed& o) noexcept : v_(o.load()) {}
    Relaxed& operator=(const Relaxed& o) noexcept {
        store(o.load());
        return *this;
    }
    Relaxed& operator=(T v) noexcept {
        store(v);
        return *this;
    }
    operator T() const noexcept { return load(); }
    T load() const noexcept { return v_.load(std::memory_order_relaxed); }
    void store(T v) noexcept { v_.store(v, std::memory_order_relaxed); }

private:
    std::atomic<T> v_;
};

template <class T> std::ostream& operator<<(std::ostream& out, const Relaxed<T>& field) {
    if constexpr (std::is_enum_v<T>)
        return out << static_cast<std::underlying_type_t<T>>(field.load());
    else
        return out << field.load();
}

enum class AspectMode : int32_t { Original4x3 = 0, MatchWindow = 1, Wide16x9 = 2, Wide16x10 = 3, Wide21x9 = 4, Wide32x9 = 5 };
enum class AudioOutput : int32_t { Stereo = 0, Mono = 1, MatrixSurround = 2, Surround51 = 3, Surround71 = 4 };
enum class EnhancedPreset : int32_t { Low = 0, Medium = 1, High = 2, Ultra = 3, Custom = 4 };
enum class CrtPreset : int32_t { ApertureGrille = 0, SlotMask = 1, ShadowMask = 2, ConsumerTv = 3, Custom = 4 };
enum class CrtScanlines : int32_t { Progressive480 = 0, DoubleStrike240 = 1, Interlaced480 = 2 };
enum class CrtMask : int32_t { ApertureGrille = 0, SlotMask = 1, ShadowMask = 2, None = 3 };
enum class CrtSignal : int32_t { Rgb = 0, SVideo = 1, Composite = 2, Rf = 3 };
enum class CrtSeparation : int32_t { Notch = 0, Comb2Line = 1, Comb3Line = 2 };

// World-light kinds, the index of WorldLightSettings' arrays.
enum WorldLightKind : int { kCandles = 0, kFires, kLamps, kSprays, kFireEffects, kLightning, kSparkles, kWorldLightKinds };

struct InterfaceSettings {
    Relaxed<int32_t> menu_scale = 0; // percent; 0 automatic
    Relaxed<bool> start_hint = true;
};

struct VideoSettings {
    Relaxed<int32_t> target_fps = 30;
    Relaxed<bool> unlimited_fps = false;
    Relaxed<bool> match_display_refresh = false;
    Relaxed<AspectMode> aspect = AspectMode::MatchWindow;
    Relaxed<int32_t> resolution_scale = 0; // multiple of 480 lines; 0 window resolution
    Relaxed<float> fov_scale = 1.0f;
    Relaxed<bool> fullscreen = false;
    Relaxed<bool> vsync = true;
    Relaxed<int32_t> msaa = 1;
    Relaxed<bool> hud_keep_4x3 = true;
    Relaxed<bool> pal60 = false;
    Relaxed<int32_t> vrr = 0; // 0 auto, 1 on, 2 off
};

struct RenderingSettings {
    Relaxed<bool> integer_tev = true;
    Relaxed<bool> efb_color_depth = true;
    Relaxed<bool> efb_blend_6bit = true;
    Relaxed<bool> smooth_banding = false;
    Relaxed<bool> early_z_alpha_depth = true;
    Relaxed<bool> display_copy_filter = true;
    Relaxed<bool> texture_copy_filter = true;
    Relaxed<bool> efb_copy_to_ram = true;
    Relaxed<bool> vertex_snapshot = true;
    Relaxed<bool> gpu_keep_warm = true;
    Relaxed<bool> shadow_render_resolution = true;
    Relaxed<bool> shadow_widescreen = true;
    Relaxed<bool> shadow_any_distance = true;
};

struct GhostLightSettings {
    Relaxed<bool> enabled = true;
    Relaxed<float> intensity = 1.0f;
    Relaxed<float> radius_scale = 1.0f;
    Relaxed<bool> dramatic = true;
    Relaxed<int32_t> max_lights_64 = 48;
    Relaxed<bool> shadows = true;
};

struct WorldLightSettings {
    Relaxed<bool> enabled = true;
    // Per kind: candles, fires, lamps, sprays, fire_effects, lightning, sparkles.
    Relaxed<bool> kind_on[kWorldLightKinds] = {true, true, true, true, true, true, true};
    // Per-kind intensity factors; element 7 is the overall world_lights.intensity.
    Relaxed<float> kind_intensity[kWorldLightKinds + 1] = {1, 1, 1, 1, 1, 1, 1, 1};
    Relaxed<bool> flicker = true;
    Relaxed<bool> merge_nearby = true;

    Relaxed<float>& intensity() { return kind_intensity[kWorldLightKinds]; }
    float intensity() const { return kind_intensity[kWorldLightKinds]; }
};

struct EnhancedLightingSettings {
    Relaxed<bool> enabled = false;
    Relaxed<EnhancedPreset> preset = EnhancedPreset::High;
    Relaxed<bool> per_pixel_lighting = true;
    Relaxed<bool> flashlight_quality = true;
    Relaxed<float> flashlight_softness = 0.6f;
    Relaxed<float> flashlight_specular = 0.6f;
    Relaxed<bool> soft_shadows = true;
    Relaxed<int32_t> soft_shadow_quality = 2;
    Relaxed<float> soft_shadow_radius = 1.0f;
    Relaxed<float> soft_shadow_penumbra = 6.0f;
    Relaxed<float> shadow_darkness = 0.9f;
    Relaxed<float> shadow_ambient_keep = 0.25f;
    Relaxed<int32_t> shadow_map_size = 0;
    Relaxed<bool> extra_lights = true;
    Relaxed<float> extra_light_intensity = 1.0f;
    Relaxed<float> extra_light_saturation = 1.6f;
    Relaxed<bool> extra_light_shadows = true;
    Relaxed<int32_t> extra_shadow_quality = 1;
    Relaxed<int32_t> extra_shadow_mode = 1;
    Relaxed<int32_t> extra_shadow_lights = 2;
    Relaxed<int32_t> extra_shadow_map_size = 1;
    Relaxed<float> extra_shadow_softness = 14.0f;
    Relaxed<bool> volumetric_beam = true;
    Relaxed<float> volumetric_intensity = 2.0f;
    Relaxed<int32_t> volumetric_quality = 1;
    Relaxed<int32_t> realistic_flashlight = 2;
    Relaxed<float> beam_density = 1.0f;
    Relaxed<float> beam_dust = 1.0f;
    Relaxed<bool> bloom = true;
    Relaxed<float> bloom_intensity = 0.5f;
    Relaxed<float> bloom_threshold = 0.8f;
    Relaxed<float> bloom_radius = 1.0f;
    Relaxed<float> bloom_flashlight_suppress = 0.6f;
    Relaxed<float> bloom_scene = 0.12f;
    Relaxed<float> bloom_emissive = 0.6f;
    Relaxed<bool> ssao = true;
    Relaxed<float> ssao_intensity = 0.4f;
    Relaxed<float> ssao_radius = 60.0f;
};

// The CRT filter's record; the filter's preset and signal functions rewrite it whole.
struct CrtSettings {
    Relaxed<bool> enabled = false;
    Relaxed<CrtPreset> preset = CrtPreset::ApertureGrille;
    Relaxed<CrtScanlines> scanlines = CrtScanlines::Progressive480;
    Relaxed<float> beam_min_sigma = 0.2f;
    Relaxed<float> beam_max_sigma = 0.36f;
    Relaxed<float> beam_spot_power = 0.6f;
    Relaxed<float> beam_min_shape = 2.0f;
    Relaxed<float> beam_max_shape = 3.0f;
    Relaxed<float> beam_shape_power = 0.5f;
    Relaxed<float> horizontal_softness = 0.45f;
    Relaxed<CrtMask> mask = CrtMask::ApertureGrille;
    Relaxed<float> mask_size = 3.0f;
    Relaxed<float> mask_strength = 0.75f;
    Relaxed<float> halation = 0.04f;
    Relaxed<float> diffusion = 0.06f;
    Relaxed<float> bloom = 0.15f;
    Relaxed<float> convergence_red_x = 0.0f;
    Relaxed<float> convergence_red_y = 0.0f;
    Relaxed<float> convergence_green_x = 0.0f;
    Relaxed<float> convergence_green_y = 0.0f;
    Relaxed<float> convergence_blue_x = 0.0f;
    Relaxed<float> convergence_blue_y = 0.0f;
    Relaxed<float> gamma_in = 2.4f;
    Relaxed<float> gamma_out = 2.2f;
    Relaxed<float> curvature = 0.0f;
    Relaxed<float> corner_radius = 0.02f;
    Relaxed<float> brightness = 1.2f;
    Relaxed<CrtSignal> signal = CrtSignal::Rgb;
    Relaxed<CrtSeparation> separation = CrtSeparation::Notch;
    Relaxed<float> luma_bandwidth = 4.2f;
    Relaxed<float> chroma_bandwidth = 1.0f;
    Relaxed<float> sharpening = 0.25f;
    Relaxed<float> artifacts = 1.0f;
    Relaxed<float> saturation = 0.92f;
    Relaxed<float> noise = 0.0f;
    Relaxed<float> ghost = 0.0f;
    Relaxed<float> ghost_delay = 1.0f;
    Relaxed<float> jitter = 0.0f;
    Relaxed<float> hum = 0.0f;
    Relaxed<float> interference = 0.0f;
};

struct AudioSettings {
    Relaxed<float> master_volume = 1.0f;
    Relaxed<float> music_volume = 1.0f;
    Relaxed<float> sfx_volume = 1.0f;
    Relaxed<AudioOutput> output = AudioOutput::Stereo;
    Relaxed<bool> swap_channels = false;
    Relaxed<bool> reverb = true;
    Relaxed<bool> voice_filters = true;
    Relaxed<bool> sinc_resampler = true;
};

struct EnhancementSettings {
    Relaxed<bool> show_fps = false;
    Relaxed<bool> pause_on_focus_loss = true;
    Relaxed<bool> hidden_korvath_pal = true;
    Relaxed<int32_t> hidden_korvath_jp = 0;
    Relaxed<int32_t> korvath_version = 0; // 1 US, 2 Japanese, 3 European, 0 the running disc's own
    Relaxed<int32_t> pal_language = 1;    // 1..5
    Relaxed<bool> pko_clock = false;
    Relaxed<bool> pko_tracker = false;
    Relaxed<bool> pko_camera = false;
    Relaxed<bool> beta_skybox = false;
    Relaxed<bool> heart_door = false;
    Relaxed<bool> star_door = false;
    Relaxed<bool> beta_map_tamro = false;
    Relaxed<bool> unused_portrait_models = false;
    Relaxed<bool> early_tamro = false;
    Relaxed<bool> air_water_nozzles = false;
    Relaxed<bool> early_draftmaw = false;
    Relaxed<bool> early_murkvane = false;
    Relaxed<bool> green_moply = false;
    Relaxed<bool> two_player = false;
    Relaxed<bool> coop_improvements = false;
    Relaxed<bool> early_ghost_lighting = false;
    Relaxed<bool> skip_cutscenes = false;
    Relaxed<bool> fast_forward_key = true;
    Relaxed<bool> portal_clip_fix = true;
};

struct DebugSettings {
    Relaxed<bool> particle_report = false;
    Relaxed<bool> depth_blur = false;
    Relaxed<bool> tamro_debug_flags = false;
    Relaxed<bool> info_display = false;
    Relaxed<bool> scan_boxes = false;
    Relaxed<bool> axes = false;
    Relaxed<int32_t> hud_test = 0;
    Relaxed<bool> font_test = false;
    Relaxed<bool> font_test_latin = false;
    Relaxed<bool> warp_skip_events = true;
};

// The gameplay patches take a copy of this record and apply their overrides to it.
struct GameplaySettings {
    Relaxed<bool> pal_darkness_everywhere = false;
    Relaxed<float> ambient_scale = 1.0f;
    Relaxed<float> damage_scale = 1.0f;
    Relaxed<float> health_scale = 1.0f;
    Relaxed<float> ghost_health_scale = 1.0f;
    Relaxed<bool> no_heart_drops = false;
    Relaxed<float> vacuum_strength = 1.0f;
    Relaxed<bool> always_ride = false;
    Relaxed<bool> mirror_world = false;
};

struct Unused2Settings {
    Relaxed<bool> play_as_dorvo = false;
    Relaxed<bool> dorvo_p2 = false;
    Relaxed<bool> bordered_view = false;
    Relaxed<bool> poison_state = false;
    Relaxed<float> poison_damage = 25.0f;
    Relaxed<float> poison_seconds = 5.0f;
    Relaxed<bool> crawl_fear = false;
    Relaxed<bool> overheat = false;
    Relaxed<float> overheat_fill_seconds = 20.0f;
    Relaxed<float> overheat_cool_seconds = 30.0f;
    Relaxed<float> overheat_blow_cool = 3.0f;
    Relaxed<int32_t> overheat_damage = 10;
    Relaxed<bool> ending_pictures = false;
    Relaxed<bool> ghost_placements = false;
    Relaxed<bool> pink_mice = false;
    Relaxed<bool> blue_shroudlings = false;
    Relaxed<bool> extra_zipwraiths = false;
};

// Handed out by reference to the playful world options.
struct SillyWorldSettings {
    Relaxed<float> ghost_size = 1.0f;
    Relaxed<int32_t> ghost_size_targets = 0;
    Relaxed<bool> ghost_color_shuffle = false;
    Relaxed<bool> disco = false;
    Relaxed<float> disco_speed = 1.0f;
    Relaxed<float> tamro_voice_pitch = 1.0f;
    Relaxed<bool> moon_gravity = false;
    Relaxed<float> moon_gravity_scale = 0.25f;
    Relaxed<bool> confetti_coins = false;
};

struct SillyTamroSettings {
    Relaxed<float> head_scale = 1.0f;
    Relaxed<float> body_scale = 1.0f;
    Relaxed<bool> wobble = false;
    Relaxed<float> wobble_strength = 1.0f;
    Relaxed<bool> paper = false;
    Relaxed<bool> hat_color_on = false;
    Relaxed<bool> shirt_color_on = false;
    Relaxed<bool> overalls_color_on = false;
    Relaxed<bool> shoes_color_on = false;
    Relaxed<bool> draftmaw_color_on = false;
    Relaxed<uint32_t> hat_color = 0x3CA03C; // 0x00RRGGBB
    Relaxed<uint32_t> shirt_color = 0x3CA03C;
    Relaxed<uint32_t> overalls_color = 0x2C3C8C;
    Relaxed<uint32_t> shoes_color = 0x6A3A1E;
    Relaxed<uint32_t> draftmaw_color = 0xD82020;
};

struct UpdateSettings {
    Relaxed<bool> check_at_startup = true;
    std::string skip_version; // main thread only
};

// The player's settings; the initial values are the defaults. Copies load and store field by field.
struct Settings {
    InterfaceSettings interface;
    VideoSettings video;
    RenderingSettings rendering;
    GhostLightSettings ghost_lights;
    WorldLightSettings world_lights;
    EnhancedLightingSettings enhanced_lighting;
    CrtSettings crt;
    AudioSettings audio;
    EnhancementSettings enhancements;
    DebugSettings debug;
    GameplaySettings gameplay;
    Unused2Settings unused2;
    SillyWorldSettings silly_world;
    SillyTamroSettings silly_tamro;
    UpdateSettings updates;
};

// The one settings record of the process, valid from before main until the end.
Settings& settings();
// Brings every field with a range rule into its range.
void clampSettings();
// The same for another record (values from elsewhere that must keep the settings file's ranges).
void clampSettings(Settings& record);

} // namespace port

// ---- settings.ini ----

namespace port {

// A section of settings.ini owned by another subsystem.
struct SettingsSection {
    void (*reset)();                                                                   // back to the owner's defaults
    void (*readKey)(const std::string& section, const std::string& key, const std::string& value); // take it if it is the owner's
    void (*write)(std::ostream& out);                                                   // the owner's sections, headers included
};

// One key of the field table, bound to a member of settings().
struct Field {
    const char* section;
    const char* key;
    std::function<std::string()> get;
    std::function<void(const std::string&)> set;
};

// Adds a section; called from static initializers only.
void registerSettingsSection(const SettingsSection& section);
// Reads settings.ini into the record and the registered sections.
void loadSettings();
// Writes settings.ini through a temporary file; false when the old file was kept, with the system's
// reason in `reason` when given.
bool saveSettings(std::string* reason = nullptr);
// settings.ini exists but could not be read or set aside at the last load: the defaults are in use and
// saves leave the file alone.
bool settingsFileKept();
// Why no save can keep the settings: settings.ini is a link that leads nowhere, round in a loop or to no
// file (saves leave such a link alone), with what the player can do; empty when saves can write it.
std::string settingsFileNotice();
// The whole file content.
void writeSettings(std::ostream& out);
// Restores every default and saves; false when the save failed.
bool resetSettings();
// Sets one field from text; false when no field has that section and key.
bool setSetting(const std::string& section, const std::string& key, const std::string& value);
// configDir() / "settings.ini".
std::filesystem::path settingsPath();
// The 224 fields in file order, bound to the settings record (or to `record`).
std::vector<Field> buildSettingsFields();
std::vector<Field> buildSettingsFields(Settings& record);

// ---- overrides ----
// Environment switches (and other run-only overrides) change the record as an overlay: the program
// runs with the overridden values, while the save writes, for every field still holding its
// override, the value beneath it. A field the player sets to something else afterwards is the
// player's again and saved as set. A load or a reset forgets the overlay. Overrides may come from
// any thread (they are serialised); the record's one text field stays the main thread's, as ever.

// Runs `change` on the record as an override: every field it changes is overlaid.
void overrideSettings(const std::function<void(Settings&)>& change);
// setSetting as an override; false when no field has that section and key.
bool overrideSetting(const std::string& section, const std::string& key, const std::string& value);
// Forgets every override; the record keeps its values.
void clearSettingOverrides();
// A copy of the record as the save writes it: each overridden field back at the player's value.
Settings savedSettings();

} // namespace port
