// The graphics layer's clock: scaled real time that stands still while any pause reason holds.
#pragma once

#include <cstdint>

namespace easel::clock {

/// Pause reasons (bits of the pause mask).
inline constexpr uint32_t kPauseFocusLost = 1; ///< paused because the window lost focus or was minimized
inline constexpr uint32_t kPauseHidden = 2;    ///< the window is not presentable

/// Writes the current real time in nanoseconds.
using Source = void (*)(int64_t* out_ns);

/// Scaled time in nanoseconds.
int64_t now();
/// The real-time source's current time in nanoseconds.
void real_now(int64_t* out_ns);
/// Sets the speed (clamped to 16); negative, infinite and NaN values are ignored; 0 stops the clock.
void set_scale(float scale);
float get_scale();
/// Sets or clears pause reasons; only a real change rebases the clock.
void set_pause_bit(uint32_t bits, bool on);
/// Replaces the real-time source (null restores the steady clock), then resets.
void set_source(Source source);
/// Scaled time back to 0, scale 1, no pause reasons.
void reset();

} // namespace easel::clock
