// The console form of host-API GX streams, FIFO-log files and replays in the emulator's FIFO player.
#include "fifo_log.h"

#include "easel/gx/registers.h"
#include "easel/gx/state.h"
#include "easel/gx/stream.h"
#include "easel/gx/texture_size.h"
#include "run_program.h"

#include <png.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

namespace gxoracle {
namespace {

using namespace easel::gx;

// FIFO data is big-endian. Shifting the bytes out one by one gives that order whatever the host's
// own byte order is.
void put_be16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  put_be16(out, static_cast<uint16_t>(v >> 16));
  put_be16(out, static_cast<uint16_t>(v));
}
// A register write is the opcode 0x61, the register number in the top byte and a 24-bit value. The
// mask keeps stray high bits of the value from changing the register: 0x4A with 0x77E7F becomes 61
// 4A 07 7E 7F.
void put_bp(std::vector<uint8_t>& out, uint32_t reg, uint32_t value) {
  out.push_back(0x61);
  put_be32(out, reg << 24 | (value & 0xFFFFFF));
}
void put_cp(std::vector<uint8_t>& out, uint8_t reg, uint32_t value) {
  out.push_back(0x08);
  out.push_back(reg);
  put_be32(out, value);
}

// Vertex sizes follow the stream's own CP loads; the live GX state stands aside meanwhile.
class VertexTracker {
public:
  // write_cp and vertex_size work on the global g_gxState, so it is saved and replaced by a fresh
  // state. Otherwise vertex formats left by earlier drawing would leak into the sizes.
  VertexTracker() {
    saved_ = make_state();
    copy_state(*saved_, g_gxState);
    copy_state(g_gxState, *make_state());
  }
  // Puts the live state back on each way out, failed conversions included. The unique_ptr member
  // keeps the class from being copied, which would restore the state twice.
  ~VertexTracker() { copy_state(g_gxState, *saved_); }
  void cp(uint8_t reg, uint32_t value) { command_processor::write_cp(reg, value); }
  // The low three bits of a draw opcode choose the vertex format, so a whole opcode may be passed.
  uint32_t size(uint8_t format) { return vertex_size(format & 7); }

private:
  std::unique_ptr<GXState> saved_;
};

// Walks the host stream once, one command at a time, and builds the console frame as it goes. An
// object serves for one run, because run moves the frame out. It holds a plain pointer to the
// stream, which must stay alive, and the live GX state is set aside for as long as the object
// exists.
class Converter {
public:
  Converter(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  std::optional<ConsoleFrame> run(std::string* error) {
    // Screen coordinates are offset by 342 like the scissor registers: the console's default box offset.
    put_bp(frame_.fifo, 0x59, 171 | 171u << 10);
    // 171 above is 342 / 2, since the register counts in steps of two pixels. An empty stream is
    // no error and yields a frame with just that command.
    while (pos_ < size_) {
      if (!step()) {
        if (error) *error = error_;
        return std::nullopt;
      }
    }
    return std::move(frame_);
  }

private:
  // Returns false so that callers can end with "return fail(...)". Commands move pos_ only after
  // their checks, so the offset in the text is the start of the command that failed.
  bool fail(std::string why) {
    error_ = "offset " + std::to_string(pos_) + ": " + why;
    return false;
  }
  // The count includes the opcode byte at pos_. Comparing the remainder, instead of adding to
  // pos_, cannot overflow, since pos_ stays at or below size_.
  bool need(size_t n) { return size_ - pos_ >= n; }
  void copy(size_t n) {
    frame_.fifo.insert(frame_.fifo.end(), data_ + pos_, data_ + pos_ + n);
    pos_ += n;
  }
  // Gives host data a console address and copies the bytes, so the frame does not depend on host
  // memory afterwards. Sizes round up to 32 (33 bytes use 64) because texture registers hold
  // addresses in 32-byte units. The position 0 makes the data appear before the frame's first
  // command. Each call takes a new address, even for a host pointer seen before.
  uint32_t place(const void* host, uint64_t bytes, uint8_t type) {
    const uint32_t address = next_address_;
    next_address_ += static_cast<uint32_t>((bytes + 31) & ~uint64_t{31});
    const auto* p = static_cast<const uint8_t*>(host);
    frame_.updates.push_back({0, address, std::vector<uint8_t>(p, p + bytes), type});
    return address;
  }

  bool step() {
    const uint8_t op = data_[pos_];
    const uint8_t* p = data_ + pos_ + 1;
    // Draw opcodes keep the vertex format in their low three bits, so the mask groups them. What
    // no case takes is treated as a draw after the switch.
    switch (op & 0xF8) {
    case 0x00:
    case 0x48: copy(1); return true;
    case 0x08:
      if (!need(6)) return fail("truncated CP load");
      // The tracker must see the load before it is copied on, because the sizes of later draws
      // follow from it.
      vertices_.cp(p[0], load_be32(p + 1));
      copy(6);
      return true;
    case 0x10: {
      if (!need(5)) return fail("truncated XF load");
      const uint32_t header = load_be32(p);
      // The upper half of the header is the word count less one, the lower half the XF address.
      // 0x0005101A loads six words at 0x101A and takes 5 + 24 = 29 bytes.
      const size_t n = (header >> 16) + 1;
      if (!need(5 + 4 * n)) return fail("truncated XF load");
      // Remembers where the command will start in the output, so the viewport is patched there and
      // the caller's stream stays unchanged.
      const size_t at = frame_.fifo.size();
      copy(5 + 4 * n);
      if ((header & 0xFFFF) == 0x101A && n >= 6) {
        // The host viewport's origin offset is 340, the console's 342.
        for (size_t word : {3, 4}) {
          uint8_t* w = &frame_.fifo[at + 5 + 4 * word];
          // Words 3 and 4 are the x and y origins as floats. For a 640-wide viewport at the left
          // edge the host writes 340 + 320 = 660, and the console needs 662.
          const float moved = std::bit_cast<float>(load_be32(w)) + 2.0f;
          const uint32_t bits = std::bit_cast<uint32_t>(moved);
          for (int i = 0; i < 4; i++) w[i] = static_cast<uint8_t>(bits >> (24 - 8 * i));
        }
      }
      return true;
    }
    case 0x20: case 0x28: case 0x30: case 0x38:
      if (!need(5)) return fail("truncated indexed XF load");
      copy(5);
      return true;
    case 0x40:
      if (!need(9)) return fail("truncated display list call");
      copy(9);
      return true;
    case 0x60: {
      if (!need(5)) return fail("truncated BP load");
      const uint32_t word = load_be32(p);
      // Kept for texture_copy, which changes this register around a depth copy and must then put
      // the stream's own value back.
      if (word >> 24 == 0x43) pe_control_ = word & 0xFFFFFF;
      // Bit 14 tells the two kinds of copy apart: set means a display copy, which passes through,
      // and clear means a texture copy, whose format bits have to be built here.
      if (word >> 24 == 0x52 && !(word & 1u << 14)) return texture_copy(word);
      copy(5);
      return true;
    }
    case 0x50: return extension();
    default: break;
    }
    if (!is_valid_primitive(op)) return fail("unknown opcode");
    if (!need(3)) return fail("truncated draw");
    const uint32_t vsize = vertices_.size(op);
    // This test must come before the multiplication, which would otherwise take the marker value
    // for a real size.
    if (vsize == kInvalidVertexSize) return fail("draw in an unknown vertex format");
    // Opcode, 16-bit count, then the vertices: three vertices of 16 bytes make 51 bytes. The
    // product is formed in size_t so that large counts cannot wrap.
    const size_t bytes = 3 + size_t{load_be16(p)} * vsize;
    if (!need(bytes)) return fail("draw past the end");
    copy(bytes);
    return true;
  }

  bool extension() {
    if (!need(3)) return fail("truncated extension command");
    const uint8_t* p = data_ + pos_ + 3;
    const uint16_t sub = load_be16(data_ + pos_ + 1);
    // The payload length is measured before a field is read. The fields below are then taken from
    // p without further length checks.
    const int64_t payload = command_size(sub, p, size_ - pos_ - 3);
    if (payload < 0) return fail("malformed extension command");
    const size_t end = pos_ + 3 + static_cast<size_t>(payload);
    std::vector<uint8_t>& out = frame_.fifo;
    // Sixteen consecutive subcommands, one for each vertex array. The distance from the first is
    // the array number, so the third one sets CP register 0xA2. A null host pointer writes
    // nothing.
    if (sub >= GX_EASEL_LOAD_ARRAYBASE && sub < GX_EASEL_LOAD_ARRAYBASE + 16) {
      const uint64_t host = load_be64(p);
      const uint32_t bytes = load_be32(p + 8);
      if (host != 0) {
        if (p[12] == 1) return fail("an array in host byte order has no console form");
        if (bytes == 0) return fail("an array without a declared size cannot be placed");
        put_cp(out, static_cast<uint8_t>(0xA0 + (sub - GX_EASEL_LOAD_ARRAYBASE)),
               place(reinterpret_cast<const void*>(host), bytes, 4));
      }
    } else if (sub == GX_EASEL_LOAD_TEXTURE) {
      const uint8_t map = p[0];
      const uint64_t host = load_be64(p + 1);
      const uint32_t format = load_be32(p + 17);
      if (format == 8 || format == 9 || format == 10) return fail("colour-indexed textures need palettes");
      if (host != 0) {
        // A mipmapped texture is sized with a maximum level of 11, so the placed bytes cover its
        // whole chain. Otherwise just the base level counts.
        const uint64_t bytes = tex_buffer_size(load_be32(p + 9), load_be32(p + 13), format, p[25] != 0, p[25] ? 11 : 0);
        // A texture over a copy's destination reads what the copy wrote there.
        const auto copied = copies_.find(host);
        const uint32_t address =
            copied != copies_.end() ? copied->second : place(reinterpret_cast<const void*>(host), bytes, 1);
        // Maps 0 to 3 and 4 to 7 sit in two register groups: map 5 goes to 0xB5. The address is
        // stored in units of 32 bytes.
        put_bp(out, (map < 4 ? 0x94 : 0xB4) + (map & 3), address >> 5);
      }
    } else if (sub == GX_EASEL_COPY_SOURCE) {
      const uint32_t left = load_be32(p), top = load_be32(p + 4), width = load_be32(p + 8), height = load_be32(p + 12);
      if (width == 0 || height == 0 || left + width > 1024 || top + height > 1024) {
        return fail("a copy rectangle outside the EFB");
      }
      // Each register packs two 10-bit fields, and the size is stored less one, so a full 1024
      // becomes 1023 and still fits. The zero check above keeps the subtraction from wrapping.
      put_bp(out, 0x49, left | top << 10);
      put_bp(out, 0x4A, (width - 1) | (height - 1) << 10);
    } else if (sub == GX_EASEL_COPY_DEST) {
      if (!copy_destination(load_be32(p), load_be32(p + 4), load_be32(p + 8), p[12] != 0)) return false;
    } else if (sub == GX_EASEL_COPY_ADDRESS) {
      const uint64_t host = load_be64(p);
      // The bytes to reserve follow from the destination's size and format, so a stream must give
      // those first, then the address, then the copy itself.
      if (copy_bytes_ == 0) return fail("a copy address before the copy's size and format");
      // A host address copied to again keeps its first console address, so textures that read it
      // still find the copy. Space is reserved for new destinations only.
      auto [it, added] = copies_.try_emplace(host, next_copy_);
      if (added) next_copy_ += (copy_bytes_ + 31) & ~31u;
      copy_address_ = it->second;
      put_bp(out, 0x4B, copy_address_ >> 5);
    } else if (sub == GX_EASEL_DRAW_SIZED) {
      // This command gives a byte length where the console wants a vertex count: 96 bytes of
      // 16-byte vertices become a count of 6. A length of zero writes no draw at all.
      const uint32_t vsize = vertices_.size(p[0]);
      const uint32_t bytes = load_be32(p + 1);
      if (bytes != 0) {
        out.push_back(p[0]);
        put_be16(out, static_cast<uint16_t>(bytes / vsize));
        out.insert(out.end(), p + 5, p + 5 + bytes);
      }
    } else if (sub == GX_EASEL_DRAW_INDEXED) {
      const uint32_t vsize = vertices_.size(p[0]);
      const uint32_t count = load_be32(p + 3);
      if (count > 0xFFFF) return fail("an indexed draw of more than 65535 indices");
      const uint8_t* indices = p + 7;
      const uint8_t* verts = indices + 2 * size_t{count};
      out.push_back(p[0]);
      put_be16(out, static_cast<uint16_t>(count));
      // The indexed draw is unrolled into a direct one, so a vertex used twice is written twice:
      // indices 0 1 2 2 1 3 over four vertices give six. The indices are little-endian, unlike the
      // command's other fields.
      for (uint32_t i = 0; i < count; i++) {
        const uint16_t v = static_cast<uint16_t>(indices[2 * i] | indices[2 * i + 1] << 8);
        out.insert(out.end(), verts + size_t{v} * vsize, verts + (size_t{v} + 1) * vsize);
      }
    } else {
      switch (sub) {
      case GX_EASEL_LOAD_TLUT: return fail("palettes have no console form here");
      case GX_EASEL_SET_VIEWPORT:
      case GX_EASEL_SET_SCISSOR:
      case GX_EASEL_SET_PROJECTION: return fail("raw viewports and projections have no console form");
      case GX_EASEL_SAVE_STATE:
      case GX_EASEL_RESTORE_STATE: return fail("state slots have no console form");
      default:
        if (payload == -2) return fail("unknown extension command");
        break; // host-only state: dropped
      }
    }
    pos_ = end;
    return true;
  }

  // The destination register (the stride in 32-byte lines per row of tiles) and the copy-register bits of a
  // format: its 4-bit code (Z16 has its own), the box filter of a mipmap copy, the intensity conversion of
  // the I formats and the conversion enable that the console's copy setter always sets with it.
  bool copy_destination(uint32_t width, uint32_t height, uint32_t format, bool mipmap) {
    static constexpr uint32_t kFormats[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x11, 0x13, 0x16, 0x20, 0x22,
                                            0x23, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x30, 0x39, 0x3A, 0x3C};
    if (std::find(std::begin(kFormats), std::end(kFormats), format) == std::end(kFormats)) {
      return fail("copy format " + std::to_string(format) + " has no console form here");
    }
    if (width == 0 || height == 0 || width > 1024 || height > 1024) return fail("a copy size outside the EFB");
    // Asking for a height of 1 rounds up to one full row of tiles. In format 1 a width of 64 is
    // eight tiles of 32 bytes, so the stride is 8.
    put_bp(frame_.fifo, 0x4D, static_cast<uint32_t>(tex_buffer_size(width, 1, format, false, 0) / 32));
    const uint32_t code = format == 0x13 ? 0xB : format & 0xF;
    // Bit 3 of the code stays at bit 3 while the lower three move to bits 4 to 6. Format 6 gives
    // 0x10060. Format 0x13 has code 0xB and gives 0x10038. Format 1 with mipmap gives 0x18210.
    copy_bits_ = (code & 7) << 4 | (code & 8) | uint32_t{mipmap} << 9 | uint32_t{format < 4} << 15 | 1u << 16;
    copy_format_ = format;
    copy_bytes_ = static_cast<uint32_t>(tex_buffer_size(width, height, format, false, 0));
    return true;
  }

  // The copy-execute register of a texture copy gets the destination format's bits; a depth format copies
  // while the pixel-format register says Z24, as the console's copy call arranges.
  bool texture_copy(uint32_t word) {
    // Address 0 stands for "none set yet".
    if (copy_address_ == 0) return fail("a texture copy without a destination");
    const bool depth = (copy_format_ & 0x10) != 0;
    std::vector<uint8_t>& out = frame_.fifo;
    // The low three bits hold the pixel format and the rest is kept: 0x40 becomes 0x43. The write
    // after the copy restores the old value, or later draws would go on in the depth format.
    if (depth) put_bp(out, 0x43, (pe_control_ & ~7u) | 3);
    put_bp(out, 0x52, (word & (3u | 1u << 11)) | copy_bits_); // clamp and clear from the stream
    if (depth) put_bp(out, 0x43, pe_control_);
    pos_ += 5;
    return true;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint32_t next_address_ = kDataAddress;
  // Texture copies: the console address of each host destination, the copy-register bits of the
  // destination format, the last pixel-format register written.
  std::map<uint64_t, uint32_t> copies_;
  // Copy destinations are handed out from their own area, apart from the data that place puts
  // down.
  uint32_t next_copy_ = kCopyAddress;
  uint32_t copy_address_ = 0;
  uint32_t copy_bytes_ = 0;
  uint32_t copy_format_ = 0;
  uint32_t copy_bits_ = 0;
  uint32_t pe_control_ = 0;
  ConsoleFrame frame_;
  VertexTracker vertices_;
  std::string error_;
};

// Overwrites bytes that are already there and does not grow the vector, so the room must have been
// reserved first.
void put_le(std::vector<uint8_t>& out, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

// The converter is a temporary, so the live GX state is back in place by the time the caller has
// the result.
std::optional<ConsoleFrame> to_console_form(const uint8_t* stream, size_t size, std::string* error) {
  return Converter(stream, size).run(error);
}

// Call it once for each frame, since it adds a clear and a display copy every time. Putting
// commands in front does not disturb the converter's memory updates, because they all sit at
// position 0.
void finish_frame(ConsoleFrame& frame, uint8_t r, uint8_t g, uint8_t b) {
  // Clear: a copy of the whole EFB to scratch memory with the clear bit, before the stream.
  std::vector<uint8_t> start;
  put_bp(start, 0x41, 0x18); // a clear writes only where colour and alpha updates are on
  put_bp(start, 0x40, 0x17); // and depth where depth updates are
  put_bp(start, 0x4F, 0xFF00u | r); // clear colour: alpha, red
  put_bp(start, 0x50, uint32_t{g} << 8 | b);
  // The clear depth is the largest 24-bit value, the far end of the range.
  put_bp(start, 0x51, 0xFFFFFF);
  put_bp(start, 0x49, 0);                // EFB source top-left
  put_bp(start, 0x4A, 639 | 479u << 10); // EFB source size - 1
  put_bp(start, 0x4B, kScratchAddress >> 5);
  put_bp(start, 0x4D, 640 * 4 / 32); // destination stride in 32-byte units
  put_bp(start, 0x52, 6u << 4 | 1u << 11); // RGBA8 texture copy, clear
  frame.fifo.insert(frame.fifo.begin(), start.begin(), start.end());
  // The display copy ends the frame.
  std::vector<uint8_t>& out = frame.fifo;
  // The source rectangle and stride are set again because texture copies in the stream may have
  // left their own values in these registers.
  put_bp(out, 0x49, 0);
  put_bp(out, 0x4A, 639 | 479u << 10);
  put_bp(out, 0x4B, kXfbAddress >> 5);
  put_bp(out, 0x4D, 640 * 2 / 32); // XFB stride in 32-byte units
  put_bp(out, 0x4E, 256);          // vertical scale 1.0
  put_bp(out, 0x52, 3 | 1u << 14); // clamp, copy to the XFB: the frame's last command
}

std::optional<ConsoleFrame> console_frame(const std::vector<uint8_t>& stream, uint8_t r, uint8_t g, uint8_t b,
                                          std::string* error) {
  auto frame = to_console_form(stream.data(), stream.size(), error);
  if (frame) finish_frame(*frame, r, g, b);
  return frame;
}

bool write_fifo_log(const std::filesystem::path& path, const std::vector<ConsoleFrame>& frames_in, std::string* error) {
  std::vector<ConsoleFrame> frames = frames_in;
  // The last frame is written twice. The check is needed because back() requires at least one
  // element.
  if (!frames.empty()) frames.push_back(frames.back());
  // The 128-byte header starts as zeros, and its fields are filled in as the blocks they point to
  // get their place. Both helpers below return offsets, not pointers, because the vector moves
  // when it grows.
  std::vector<uint8_t> file(128, 0);
  auto append = [&file](const void* p, size_t n) {
    const size_t at = file.size();
    file.insert(file.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return at;
  };
  auto zeros = [&file](size_t n) {
    const size_t at = file.size();
    file.resize(file.size() + n, 0);
    return at;
  };
  put_le(file, 0, 0x0D01F1F0, 4);
  put_le(file, 4, 5, 4);
  put_le(file, 8, 1, 4);
  // Register images: the stream sets all state itself; the BP write mask starts full.
  const size_t bp = zeros(256 * 4);
  put_le(file, bp + 4 * 0xFE, 0xFFFFFF, 4);
  // Each register image is entered as an 8-byte offset and a 4-byte count of words: 256 registers
  // take 1024 bytes. The 1 MiB block further down is counted in bytes instead.
  put_le(file, 12, bp, 8);
  put_le(file, 20, 256, 4);
  put_le(file, 24, zeros(256 * 4), 8);
  put_le(file, 32, 256, 4);
  put_le(file, 36, zeros(4096 * 4), 8);
  put_le(file, 44, 4096, 4);
  put_le(file, 48, zeros(88 * 4), 8);
  put_le(file, 56, 88, 4);
  put_le(file, 76, zeros(1 << 20), 8);
  put_le(file, 84, 1 << 20, 4);
  put_le(file, 88, 0x01800000, 4);
  put_le(file, 92, 0x04000000, 4);
  // The table takes 64 bytes a frame and is reserved before the frame data, so its offset is known
  // for the header. The loop fills the entries once each frame's offsets exist.
  const size_t table = zeros(64 * frames.size());
  put_le(file, 60, table, 8);
  put_le(file, 68, frames.size(), 4);
  put_le(file, 72, 0, 4);
  for (size_t i = 0; i < frames.size(); i++) {
    const ConsoleFrame& f = frames[i];
    const size_t fifo = append(f.fifo.data(), f.fifo.size());
    std::vector<size_t> data_offsets;
    // The data blocks go out first and their offsets are noted, because the 24-byte records
    // written afterwards have to point at them.
    for (const MemoryUpdate& u : f.updates) data_offsets.push_back(append(u.data.data(), u.data.size()));
    const size_t updates = zeros(24 * f.updates.size());
    for (size_t k = 0; k < f.updates.size(); k++) {
      const size_t at = updates + 24 * k;
      put_le(file, at, f.updates[k].fifo_position, 4);
      put_le(file, at + 4, f.updates[k].address, 4);
      put_le(file, at + 8, data_offsets[k], 8);
      put_le(file, at + 16, f.updates[k].data.size(), 4);
      file[at + 20] = f.updates[k].type;
    }
    const size_t entry = table + 64 * i;
    put_le(file, entry, fifo, 8);
    put_le(file, entry + 8, f.fifo.size(), 4);
    put_le(file, entry + 12, 0x00100000, 4);
    put_le(file, entry + 16, 0x0013FFE0, 4);
    put_le(file, entry + 20, updates, 8);
    put_le(file, entry + 28, f.updates.size(), 4);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // Closing before the test flushes the buffer, so a write error that appears only then, such as a
  // full disk, is also reported.
  out.close();
  if (!out) {
    if (error) *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

std::optional<Image> read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  // The format must be set between the two libpng calls: PNG_IMAGE_SIZE depends on it, and the
  // second call converts to it. At three bytes a pixel, 640x480 needs 921600 bytes.
  image.format = PNG_FORMAT_RGB;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> player() {
  const std::filesystem::path program = "/usr/games/dolphin-emu-nogui";
  const char* display = std::getenv("DISPLAY");
  // The player is started with an X11 window, so without a display it counts as missing. An empty
  // DISPLAY is treated like an unset one.
  if (!display || !*display || !std::filesystem::exists(program)) return std::nullopt;
  return program;
}

namespace {
// Runs the player on `dff` with a fresh user folder under `work` and the given settings besides the
// common ones (no looping, no audio); the user folder, or nothing when the player is missing.
std::optional<std::filesystem::path> run_player(const std::filesystem::path& dff, const std::filesystem::path& work,
                                                const std::vector<std::string>& settings, std::string* log) {
  const auto program = player();
  if (!program) return std::nullopt;
  const std::filesystem::path user = work / "user";
  std::filesystem::create_directories(user);
  // Texture copies are written to memory at once, through the copy filter, as the console does.
  std::vector<std::string> args = {program->string(), "-u", user.string(), "-p", "x11", "-v", "OGL", "-C",
                                   "Dolphin.FifoPlayer.LoopReplay=False", "-C", "Dolphin.DSP.Backend=No Audio Output",
                                   "-C", "Graphics.Hacks.EFBToTextureEnable=False", "-C",
                                   "Graphics.Hacks.DeferEFBCopies=False", "-C", "Graphics.Hacks.DisableCopyFilter=False"};
  for (const std::string& setting : settings) {
    args.push_back("-C");
    args.push_back(setting);
  }
  args.push_back("-e");
  args.push_back(dff.string());
  const tktest::ProgramResult result = tktest::runProgram(args);
  if (log) *log = result.output;
  return user;
}
} // namespace

std::vector<Image> replay(const std::filesystem::path& dff, const std::filesystem::path& work, std::string* log) {
  std::vector<Image> frames;
  const auto user = run_player(dff, work,
                               {"Dolphin.Movie.DumpFrames=True", "Graphics.Settings.DumpFramesAsImages=True",
                                "Graphics.Settings.InternalResolutionFrameDumps=True"},
                               log);
  if (!user) return frames;
  // Directory order is unspecified and sorting by name would put 10 before 2. The integer key
  // returns the frames in playing order.
  std::map<int, std::filesystem::path> dumps;
  const std::filesystem::path dir = *user / "Dump" / "Frames";
  if (std::filesystem::exists(dir)) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("framedump_", 0) == 0 && e.path().extension() == ".png") {
        // Ten is the length of "framedump_", and atoi stops at the dot after the number.
        dumps[std::atoi(name.c_str() + 10)] = e.path();
      }
    }
  }
  for (const auto& [n, file] : dumps) {
    // An image that cannot be read is left out, so the result may hold fewer pictures than were
    // dumped. Callers should check the count before they index it.
    if (auto image = read_png(file)) frames.push_back(std::move(*image));
  }
  return frames;
}

std::vector<Image> replay_frames(const std::vector<ConsoleFrame>& frames, const std::filesystem::path& work,
                                 std::string* log) {
  const std::filesystem::path dff = work / "frames.dff";
  // The folder must exist already, because the stream does not create it. If writing fails, log
  // receives the reason instead of the player's output.
  if (!write_fifo_log(dff, frames, log)) return {};
  return replay(dff, work, log);
}

std::optional<std::filesystem::path> replay_texture_dumps(const std::filesystem::path& dff,
                                                          const std::filesystem::path& work, std::string* log) {
  const auto user = run_player(dff, work,
                               {"Graphics.Settings.DumpTextures=True", "Graphics.Settings.DumpMipTextures=True",
                                "Graphics.Settings.DumpBaseTextures=True"},
                               log);
  if (!user) return std::nullopt;
  // Textures of a FIFO log land under the game id the player gives it.
  const std::filesystem::path dir = *user / "Dump" / "Textures" / "00000000";
  // If the folder is absent, the player wrote no textures there. The result is therefore always a
  // folder that read_i8_dump can list.
  if (!std::filesystem::is_directory(dir)) return std::nullopt;
  return dir;
}

std::optional<std::vector<uint8_t>> read_i8_dump(const std::filesystem::path& dir, uint32_t width, uint32_t height) {
  const std::string prefix = "tex1_" + std::to_string(width) + "x" + std::to_string(height) + "_";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The part between prefix and suffix varies, so the first match in directory order is taken.
    // The final 1 is the texture format, I8.
    if (name.rfind(prefix, 0) != 0 || !name.ends_with("_1.png")) continue;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, e.path().c_str())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return std::nullopt;
    // The loop below indexes by the requested size, so an image of another size must be turned
    // away first.
    if (image.width != width || image.height != height) return std::nullopt;
    // Untile: 8x4 texels a 32-byte tile, tiles row after row.
    std::vector<uint8_t> bytes(size_t{width} * height);
    for (size_t k = 0; k < bytes.size(); ++k) {
      const size_t tile = k / 32, in = k % 32;
      // Example with width 16: byte 70 is in tile 2 at position 6, so x = 0 + 6 and y = 4 + 0.
      // This holds for a width that is a multiple of 8 and a height that is a multiple of 4. A
      // width below 8 would divide by zero.
      const size_t x = tile % (width / 8) * 8 + in % 8, y = tile / (width / 8) * 4 + in / 8;
      bytes[k] = rgba[4 * (y * width + x)];
    }
    return bytes;
  }
  return std::nullopt;
}

} // namespace gxoracle
