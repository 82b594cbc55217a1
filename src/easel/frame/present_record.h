// The record of every present that tests read (EASEL_TEST_PRESENT_RECORD=FOLDER): for each picture the
// window was given, its number, the game frame it shows and a fingerprint of the picture read back from
// what was presented, with whole pictures saved where a test asks for them. Off, it costs a present one
// test of a flag: nothing is read back.
//
// FOLDER/presents.txt gets one line per present, in order, each written whole:
//   present=N scene=S frame=F blend=B kept=K overlays=O drawn=D size=WxH hash=H black=P bands=P,P,P,P clear=RRGGBB:P thumb=HEX fine=HEX [picture=NAME]
// or, for a present whose picture could not be read, present=N scene=S frame=F blend=B kept=K overlays=O
// drawn=D unread=REASON (the rest of the line).
// S is what the window shows ("setup", "loading", "game", "none" when not said), F the game frame shown
// (-1: none), B the blend toward it in thousandths
// (below 1000: a picture between frame F - 1 and F), K 1 when the frame showed the last picture again,
// O what the program drew over the picture, as it says it ("menu,hint"; "none"), D where Dear ImGui drew
// over it: rectangles X,Y,W,H in the picture's pixels joined by ';' ("none": nowhere).
// P are thousandths of the picture: pixels exactly black, per horizontal quarter (top first) too, and of
// the frame's clear colour. The thumbnail is kThumbWidth x kThumbHeight box averages, RGB hex, rows top
// first; the fine thumbnail the same at kFineWidth x kFineHeight (a thumbnail cell's quarters), from which
// the part of each cell outside what was drawn over it can be had. A picture is saved as FOLDER/NAME (PNG)
// when FOLDER/ask exists at its present (the file is then removed) or when EASEL_TEST_PRESENT_PICTURES asks
// for it: present numbers and ranges ("5,10-12") and "new:N", the first N pictures unlike every picture
// before them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace easel::present_record {

inline constexpr uint32_t kThumbWidth = 16;
inline constexpr uint32_t kThumbHeight = 12;
inline constexpr uint32_t kFineWidth = 2 * kThumbWidth;
inline constexpr uint32_t kFineHeight = 2 * kThumbHeight;

/// Whether the record is on; read once from the environment.
bool on();

/// A rectangle of a picture's pixels.
struct Rect {
  uint32_t x = 0, y = 0, width = 0, height = 0;
};
/// The most rectangles a present's line gives for where the program drew over its picture.
inline constexpr size_t kMaxDrawn = 16;

/// What a display frame shows, as the thread that records frames says it.
struct Label {
  std::array<char, 16> scene{'n', 'o', 'n', 'e'}; ///< NUL-terminated, no spaces
  int64_t frame = -1;   ///< game frame shown; -1 none
  uint32_t blend = 1000; ///< toward `frame`, in thousandths
  bool kept = false;    ///< the last picture again
  std::array<char, 48> overlays{'n', 'o', 'n', 'e'}; ///< NUL-terminated, no spaces
  std::array<Rect, kMaxDrawn> drawn{}; ///< where the program drew over the picture: the first `drawn_count`
  uint8_t drawn_count = 0;
};

/// Adds to where the label's frame was drawn over the box [x0, x1) x [y0, y1) (pixels; rounded out, the part
/// left of or above 0 cut off; an empty box adds nothing). Boxes that overlap or touch become the
/// rectangle around them, and past kMaxDrawn a box joins the one it grows least, so the rectangles cover
/// every box given, never less.
void add_drawn(Label& label, float x0, float y0, float x1, float y1);

/// A presented picture as read back: 4 bytes a pixel, rows `pitch` bytes apart.
struct Picture {
  const uint8_t* pixels = nullptr;
  uint32_t width = 0, height = 0, pitch = 0;
  bool bgra = true; ///< byte order B, G, R, A; else R, G, B, A
};

struct Fingerprint {
  uint32_t width = 0, height = 0;
  uint64_t hash = 0;                  ///< of the RGB values, alpha left out
  uint16_t black = 0;                 ///< thousandths exactly 0x000000
  std::array<uint16_t, 4> bands{};    ///< the same per horizontal quarter, top first
  uint32_t clear_rgb = 0;
  uint16_t clear = 0;                 ///< thousandths exactly clear_rgb
  std::array<uint8_t, kThumbWidth * kThumbHeight * 3> thumb{};
  std::array<uint8_t, kFineWidth * kFineHeight * 3> fine{};
};

/// The fingerprint of a picture of at least one pixel; `clear_rgb` is 0xRRGGBB.
Fingerprint fingerprint(const Picture& picture, uint32_t clear_rgb);
/// The record's line of a readable present (without its newline), `saved` the picture's file name or "".
std::string line(uint64_t number, const Label& label, const Fingerprint& fp, const std::string& saved);

/// Records the present of a picture that was read back (null: it could not be, for `why`). Numbers the
/// presents itself, from 1. Any thread; one present at a time.
void note(const Label& label, uint32_t clear_rgb, const Picture* picture, const char* why = nullptr);

/// Counts a presented picture taken for the record: copied for its readback, or read at once. Taken when
/// the copy is made, read or not, so a copy the record off never reads still counts.
void count_readback();
/// Presented pictures taken for the record since start-up (for the check that the record off takes none).
uint64_t readbacks();

namespace testing {
/// Turns the record on into `folder` ("" off) in place of the environment, and restarts its numbering.
void set_folder(const std::string& folder);
} // namespace testing

} // namespace easel::present_record
