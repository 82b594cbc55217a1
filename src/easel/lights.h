// The extra-light record the game side sends in its light list, and the record GX shaders read per light.
#pragma once

#include <cstdint>

namespace easel::gfx::enhanced {

// Flag bits of a light (word 8).
inline constexpr uint32_t kLightCastsShadow = 1u << 0; ///< shadow candidate; after selection, casts this frame
inline constexpr uint32_t kLightGhosts = 1u << 1;      ///< also lights ghost draws
inline constexpr uint32_t kLightSpecular = 1u << 2;    ///< specular highlight on non-character materials
inline constexpr uint32_t kLightFire = 1u << 3;        ///< fire colour ramp
inline constexpr uint32_t kLightRoomBox = 1u << 4;     ///< confined to its room box
inline constexpr uint32_t kLightMarker = 1u << 30;     ///< a flashlight marker, not a light
/// Bits 8-15: shadow weight (0 full, else weight / 255).
inline constexpr uint32_t shadow_weight(uint32_t flags) { return (flags >> 8) & 0xFF; }

/// Ids of the three flashlight markers: this base plus 0, 1, 2.
inline constexpr uint32_t kMarkerIdBase = 0xBEA0A000;
/// The most lights a list carries.
inline constexpr uint32_t kMaxLights = 64;
/// Renderer shadow slots (and shadowed lights) at most; slot value of a light without one.
inline constexpr uint32_t kMaxShadowSlots = 16;
inline constexpr uint32_t kNoSlot = 0xFFFFFFFF;

/// One extra light or marker (22 words; big-endian in the command stream, host order here). Positions and
/// vectors are in the view space of the game's main camera (looking down -z).
struct EnhancedLight {
  float position[3];
  float color[3]; ///< linear, nominally 0..1
  float radius;   ///< reach; <= 0 never casts a shadow
  float intensity;
  uint32_t flags;
  uint32_t id;             ///< owning object or producer id, 0 anonymous
  float room_centre[3];    ///< room-box centre minus the light's position (flag bit 4)
  float room_axes[3][3];   ///< the box's three half-axis vectors (length = half extent)
};
static_assert(sizeof(EnhancedLight) == 88);

/// The light as GX shaders read it from the storage buffer (24 words, at word enh_light_base + 24 i).
struct GpuLight {
  float position[3];
  float radius;
  float color[3]; ///< after the saturation boost
  float intensity;
  uint32_t flags;
  uint32_t id;
  uint32_t slot; ///< renderer shadow slot 0-15, or kNoSlot
  uint32_t zero;
  float room_centre[3];
  float room_axes[3][3];
};
static_assert(sizeof(GpuLight) == 96);

} // namespace easel::gfx::enhanced
