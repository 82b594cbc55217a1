// The settings record every subsystem reads, one field per settings.ini key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace port {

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
    int32_t menu_scale = 0; // percent; 0 automatic
    bool start_hint = true;
};

struct VideoSettings {
    int32_t target_fps = 30;
    bool unlimited_fps = false;
    bool match_display_refresh = false;
    AspectMode aspect = AspectMode::MatchWindow;
    int32_t resolution_scale = 0; // multiple of 480 lines; 0 window resolution
    float fov_scale = 1.0f;
    bool fullscreen = false;
    bool vsync = true;
    int32_t msaa = 1;
    bool hud_keep_4x3 = true;
    bool pal60 = false;
    int32_t vrr = 0; // 0 auto, 1 on, 2 off
};

struct RenderingSettings {
    bool integer_tev = true;
    bool efb_color_depth = true;
    bool efb_blend_6bit = true;
    bool smooth_banding = false;
    bool early_z_alpha_depth = true;
    bool display_copy_filter = true;
    bool texture_copy_filter = true;
    bool efb_copy_to_ram = true;
    bool vertex_snapshot = true;
    bool gpu_keep_warm = true;
    bool shadow_render_resolution = true;
    bool shadow_widescreen = true;
    bool shadow_any_distance = true;
};

struct GhostLightSettings {
    bool enabled = true;
    float intensity = 1.0f;
    float radius_scale = 1.0f;
    bool dramatic = true;
    int32_t max_lights_64 = 48;
    bool shadows = true;
};

struct WorldLightSettings {
    bool enabled = true;
    // Per kind: candles, fires, lamps, sprays, fire_effects, lightning, sparkles.
    bool kind_on[kWorldLightKinds] = {true, true, true, true, true, true, true};
    // Per-kind intensity factors; element 7 is the overall world_lights.intensity.
    float kind_intensity[kWorldLightKinds + 1] = {1, 1, 1, 1, 1, 1, 1, 1};
    bool flicker = true;
    bool merge_nearby = true;

    float& intensity() { return kind_intensity[kWorldLightKinds]; }
    float intensity() const { return kind_intensity[kWorldLightKinds]; }
};

struct EnhancedLightingSettings {
    bool enabled = false;
    EnhancedPreset preset = EnhancedPreset::High;
    bool per_pixel_lighting = true;
    bool flashlight_quality = true;
    float flashlight_softness = 0.6f;
    float flashlight_specular = 0.6f;
    bool soft_shadows = true;
    int32_t soft_shadow_quality = 2;
    float soft_shadow_radius = 1.0f;
    float soft_shadow_penumbra = 6.0f;
    float shadow_darkness = 0.9f;
    float shadow_ambient_keep = 0.25f;
    int32_t shadow_map_size = 0;
    bool extra_lights = true;
    float extra_light_intensity = 1.0f;
    float extra_light_saturation = 1.6f;
    bool extra_light_shadows = true;
    int32_t extra_shadow_quality = 1;
    int32_t extra_shadow_mode = 1;
    int32_t extra_shadow_lights = 2;
    int32_t extra_shadow_map_size = 1;
    float extra_shadow_softness = 14.0f;
    bool volumetric_beam = true;
    float volumetric_intensity = 2.0f;
    int32_t volumetric_quality = 1;
    int32_t realistic_flashlight = 2;
    float beam_density = 1.0f;
    float beam_dust = 1.0f;
    bool bloom = true;
    float bloom_intensity = 0.5f;
    float bloom_threshold = 0.8f;
    float bloom_radius = 1.0f;
    float bloom_flashlight_suppress = 0.6f;
    float bloom_scene = 0.12f;
    float bloom_emissive = 0.6f;
    bool ssao = true;
    float ssao_intensity = 0.4f;
    float ssao_radius = 60.0f;
};

// The CRT filter's record; the filter's preset and signal functions rewrite it whole.
struct CrtSettings {
    bool enabled = false;
    CrtPreset preset = CrtPreset::ApertureGrille;
    CrtScanlines scanlines = CrtScanlines::Progressive480;
    float beam_min_sigma = 0.2f;
    float beam_max_sigma = 0.36f;
    float beam_spot_power = 0.6f;
    float beam_min_shape = 2.0f;
    float beam_max_shape = 3.0f;
    float beam_shape_power = 0.5f;
    float horizontal_softness = 0.45f;
    CrtMask mask = CrtMask::ApertureGrille;
    float mask_size = 3.0f;
    float mask_strength = 0.75f;
    float halation = 0.04f;
    float diffusion = 0.06f;
    float bloom = 0.15f;
    float convergence_red_x = 0.0f;
    float convergence_red_y = 0.0f;
    float convergence_green_x = 0.0f;
    float convergence_green_y = 0.0f;
    float convergence_blue_x = 0.0f;
    float convergence_blue_y = 0.0f;
    float gamma_in = 2.4f;
    float gamma_out = 2.2f;
    float curvature = 0.0f;
    float corner_radius = 0.02f;
    float brightness = 1.2f;
    CrtSignal signal = CrtSignal::Rgb;
    CrtSeparation separation = CrtSeparation::Notch;
    float luma_bandwidth = 4.2f;
    float chroma_bandwidth = 1.0f;
    float sharpening = 0.25f;
    float artifacts = 1.0f;
    float saturation = 0.92f;
    float noise = 0.0f;
    float ghost = 0.0f;
    float ghost_delay = 1.0f;
    float jitter = 0.0f;
    float hum = 0.0f;
    float interference = 0.0f;
};

struct AudioSettings {
    float master_volume = 1.0f;
    float music_volume = 1.0f;
    float sfx_volume = 1.0f;
    AudioOutput output = AudioOutput::Stereo;
    bool swap_channels = false;
    bool reverb = true;
    bool voice_filters = true;
    bool sinc_resampler = true;
};

struct EnhancementSettings {
    bool show_fps = false;
    bool pause_on_focus_loss = true;
    bool hidden_korvath_pal = true;
    int32_t hidden_korvath_jp = 0;
    int32_t korvath_version = 0; // 1 US, 2 Japanese, 3 European, 0 the running disc's own
    int32_t pal_language = 1;    // 1..5
    bool pko_clock = false;
    bool pko_tracker = false;
    bool pko_camera = false;
    bool beta_skybox = false;
    bool heart_door = false;
    bool star_door = false;
    bool beta_map_tamro = false;
    bool unused_portrait_models = false;
    bool early_tamro = false;
    bool air_water_nozzles = false;
    bool early_draftmaw = false;
    bool early_murkvane = false;
    bool green_moply = false;
    bool two_player = false;
    bool coop_improvements = false;
    bool early_ghost_lighting = false;
    bool skip_cutscenes = false;
    bool fast_forward_key = true;
    bool portal_clip_fix = true;
};

struct DebugSettings {
    bool particle_report = false;
    bool depth_blur = false;
    bool tamro_debug_flags = false;
    bool info_display = false;
    bool scan_boxes = false;
    bool axes = false;
    int32_t hud_test = 0;
    bool font_test = false;
    bool font_test_latin = false;
    bool warp_skip_events = true;
};

// The gameplay patches take a copy of this record and apply their overrides to it.
struct GameplaySettings {
    bool pal_darkness_everywhere = false;
    float ambient_scale = 1.0f;
    float damage_scale = 1.0f;
    float health_scale = 1.0f;
    float ghost_health_scale = 1.0f;
    bool no_heart_drops = false;
    float vacuum_strength = 1.0f;
    bool always_ride = false;
    bool mirror_world = false;
};

struct Unused2Settings {
    bool play_as_dorvo = false;
    bool dorvo_p2 = false;
    bool bordered_view = false;
    bool poison_state = false;
    float poison_damage = 25.0f;
    float poison_seconds = 5.0f;
    bool crawl_fear = false;
    bool overheat = false;
    float overheat_fill_seconds = 20.0f;
    float overheat_cool_seconds = 30.0f;
    float overheat_blow_cool = 3.0f;
    int32_t overheat_damage = 10;
    bool ending_pictures = false;
    bool ghost_placements = false;
    bool pink_mice = false;
    bool blue_shroudlings = false;
    bool extra_zipwraiths = false;
};

// Handed out by reference to the playful world options.
struct SillyWorldSettings {
    float ghost_size = 1.0f;
    int32_t ghost_size_targets = 0;
    bool ghost_color_shuffle = false;
    bool disco = false;
    float disco_speed = 1.0f;
    float tamro_voice_pitch = 1.0f;
    bool moon_gravity = false;
    float moon_gravity_scale = 0.25f;
    bool confetti_coins = false;
};

struct SillyTamroSettings {
    float head_scale = 1.0f;
    float body_scale = 1.0f;
    bool wobble = false;
    float wobble_strength = 1.0f;
    bool paper = false;
    bool hat_color_on = false;
    bool shirt_color_on = false;
    bool overalls_color_on = false;
    bool shoes_color_on = false;
    bool draftmaw_color_on = false;
    uint32_t hat_color = 0x3CA03C; // 0x00RRGGBB
    uint32_t shirt_color = 0x3CA03C;
    uint32_t overalls_color = 0x2C3C8C;
    uint32_t shoes_color = 0x6A3A1E;
    uint32_t draftmaw_color = 0xD82020;
};

struct UpdateSettings {
    bool check_at_startup = true;
    std::string skip_version; // main thread only
};

// The player's settings; the initial values are the defaults.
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
// Writes settings.ini through a temporary file; false when the old file was kept.
bool saveSettings();
// The whole file content.
void writeSettings(std::ostream& out);
// Restores every default and saves.
void resetSettings();
// Sets one field from text; false when no field has that section and key.
bool setSetting(const std::string& section, const std::string& key, const std::string& value);
// configDir() / "settings.ini".
std::filesystem::path settingsPath();
// The 224 fields in file order.
std::vector<Field> buildSettingsFields();

} // namespace port
