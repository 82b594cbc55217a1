// Test support: a host-API GX stream in the console's own form, written as a FIFO log that the
// emulator's FIFO player replays, and the replay itself with its dumped frames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace gxoracle {

/// Bytes the player writes into console memory before (position 0) or during a frame.
struct MemoryUpdate {
  uint32_t fifo_position;
  uint32_t address; ///< physical
  std::vector<uint8_t> data;
  uint8_t type; ///< 1 texture data, 4 vertex arrays
};

/// One frame of the log: the console command stream and the memory it reads.
struct ConsoleFrame {
  std::vector<uint8_t> fifo;
  std::vector<MemoryUpdate> updates;
};

/// Where converted data is placed in console memory.
inline constexpr uint32_t kXfbAddress = 0x00300000;
inline constexpr uint32_t kScratchAddress = 0x00400000; ///< the clearing copy's 640x480 RGBA8 target
inline constexpr uint32_t kDataAddress = 0x00800000;
inline constexpr uint32_t kCopyAddress = 0x00C00000; ///< texture copies' destinations, in order of first use

/// Turns a stream written by the host GX API into the console's form: the console's scissor-box offset
/// first (the host API never moves it), register loads kept (the viewport origin moved from 340 to the
/// console's 342), vertex arrays and textures placed in console memory as
/// memory updates, sized and indexed draws as counted draws, host-only extension commands dropped.
/// Texture copies become the console's copy registers, their destinations placed from kCopyAddress on
/// (a texture whose data is a copy's destination reads the copy there); a depth-format copy runs while
/// the pixel-format register says Z24.
/// Fails (with the reason) on what the console form cannot carry: palettes, copy formats without a
/// console form, raw viewports and projections, state slots, host-order arrays or arrays without a
/// declared size.
std::optional<ConsoleFrame> to_console_form(const uint8_t* stream, size_t size, std::string* error);

/// Makes a converted stream a whole frame: it starts by clearing the 640x480 EFB to the colour (a
/// texture copy with clear into scratch memory) and ends with the display copy to the XFB, as the
/// player expects.
void finish_frame(ConsoleFrame& frame, uint8_t clear_r, uint8_t clear_g, uint8_t clear_b);

/// to_console_form and finish_frame in one: a host stream as a whole frame cleared to the colour.
std::optional<ConsoleFrame> console_frame(const std::vector<uint8_t>& stream, uint8_t clear_r, uint8_t clear_g,
                                          uint8_t clear_b, std::string* error);

/// Writes the log (version 5), with a spare copy of the last frame: the player never dumps a file's
/// last frame.
bool write_fifo_log(const std::filesystem::path& path, const std::vector<ConsoleFrame>& frames, std::string* error);

/// An RGB image.
struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb; ///< row-major, 3 bytes a pixel
  const uint8_t* at(uint32_t x, uint32_t y) const { return &rgb[3 * (size_t{y} * width + x)]; }
};
std::optional<Image> read_png(const std::filesystem::path& path);

/// The emulator's FIFO player, or nothing when it is not installed or no X display is set.
std::optional<std::filesystem::path> player();

/// Replays `dff` with a fresh user folder under `work` and returns the dumped frames in order (frame i
/// of the file is the i-th image); `log` receives the player's output.
std::vector<Image> replay(const std::filesystem::path& dff, const std::filesystem::path& work, std::string* log);

/// Writes `frames` as one log under `work` and replays it: the dumped frames in order; `log` receives the
/// player's output, or why the log could not be written.
std::vector<Image> replay_frames(const std::vector<ConsoleFrame>& frames, const std::filesystem::path& work,
                                 std::string* log);

/// Replays `dff` with texture dumping on and returns the folder of the dumped textures (PNG, RGBA, named
/// "tex1_WxH[_m]_<XXH64 of the texels>[_<XXH64 of the palette range used>]_<format>[_arb][_mipN].png";
/// "_arb" marks mip levels that are not reductions of level 0), or nothing when no texture was dumped.
std::optional<std::filesystem::path> replay_texture_dumps(const std::filesystem::path& dff,
                                                          const std::filesystem::path& work, std::string* log);

/// The bytes of console memory that a replay drew as an I8 texture of `width` x `height` texels (multiples
/// of 8 and 4), read from its dump in `dir` (replay_texture_dumps): an I8 texel is one byte of memory, so
/// the dump holds the memory itself. A texture of another size than a copy at the same address is loaded
/// from memory (and dumped) rather than taken from the player's copy. Nothing when no such dump exists.
std::optional<std::vector<uint8_t>> read_i8_dump(const std::filesystem::path& dir, uint32_t width, uint32_t height);

} // namespace gxoracle
