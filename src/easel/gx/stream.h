// The GX command stream's bytes: opcodes, extension subcommands and the rules that give each command's length.
#pragma once

#include <cstdint>
#include <string>

namespace easel::gx {

// Opcodes, matched on opcode & 0xF8 (draws carry the vertex format in the low three bits).
inline constexpr uint8_t GX_NOP = 0x00;
inline constexpr uint8_t GX_LOAD_CP_REG = 0x08;
inline constexpr uint8_t GX_LOAD_XF_REG = 0x10;
inline constexpr uint8_t GX_LOAD_INDX_A = 0x20; ///< position-matrix array (GX array 21)
inline constexpr uint8_t GX_LOAD_INDX_B = 0x28; ///< normal-matrix array (22)
inline constexpr uint8_t GX_LOAD_INDX_C = 0x30; ///< texture-matrix array (23)
inline constexpr uint8_t GX_LOAD_INDX_D = 0x38; ///< light array (24)
inline constexpr uint8_t GX_CMD_CALL_DL = 0x40;
inline constexpr uint8_t GX_CMD_INVL_VC = 0x48;
inline constexpr uint8_t GX_EASEL_CMD = 0x50;
inline constexpr uint8_t GX_LOAD_BP_REG = 0x60;
inline constexpr uint8_t GX_LOAD_BP_REG_WRITTEN = 0x61; ///< the BP opcode the writers emit

/// The BP register whose load marks draw done and ends a block.
inline constexpr uint8_t BP_DRAW_DONE = 0x45;

// Extension subcommands (big-endian u16 after the extension opcode).
enum : uint16_t {
  GX_EASEL_SET_VIEWPORT = 0x0001,
  GX_EASEL_SET_SCISSOR = 0x0002,
  GX_EASEL_SET_PROJECTION = 0x0003,
  GX_EASEL_LOAD_ARRAYBASE = 0x0010, ///< + array index 0..15
  GX_EASEL_PUSH_DEBUG_GROUP = 0x0020,
  GX_EASEL_POP_DEBUG_GROUP = 0x0021,
  GX_EASEL_DEBUG_MARKER = 0x0022,
  GX_EASEL_LOAD_TEXTURE = 0x0030,
  GX_EASEL_LOAD_TLUT = 0x0031,
  GX_EASEL_INVALIDATE_TEXTURE = 0x0032,
  GX_EASEL_INVALIDATE_TLUT = 0x0033,
  GX_EASEL_INVALIDATE_COPY = 0x0034,
  GX_EASEL_COPY_SOURCE = 0x0035,
  GX_EASEL_COPY_DEST = 0x0036,
  GX_EASEL_COPY_ADDRESS = 0x0037,
  GX_EASEL_DEPTH_PEEK = 0x0038,
  GX_EASEL_BEGIN_OFFSCREEN = 0x0039,
  GX_EASEL_END_OFFSCREEN = 0x003A,
  GX_EASEL_DRAW_SIZED = 0x0040,
  GX_EASEL_DRAW_INDEXED = 0x0041,
  GX_EASEL_WIREFRAME = 0x0050,
  GX_EASEL_NO_CULL = 0x0051,
  GX_EASEL_DRAW_CLASS = 0x0052,
  GX_EASEL_LIGHT_LIST = 0x0053,
  GX_EASEL_SCENE_END = 0x0054,
  GX_EASEL_MATERIAL_MODE = 0x0055,
  GX_EASEL_SAVE_STATE = 0x0060,
  GX_EASEL_RESTORE_STATE = 0x0061,
  GX_EASEL_COPY_SLOT = 0x0062,
  GX_EASEL_DRAW_FLAGS = 0x0063,
  GX_EASEL_SUPPRESS = 0x0064,
  GX_EASEL_DRAW_TAG = 0x0068,
  /// u32 byte count N: the next N bytes are a display list the host did not record, in which no
  /// extension command may appear.
  GX_EASEL_GUEST_LIST = 0x0070,
  GX_EASEL_DEPTH_BIAS = 0x1000,
};

/// Words of one enhanced-lighting light record and the most a light list carries.
inline constexpr uint32_t kLightRecordWords = 22;
inline constexpr uint32_t kMaxLightRecords = 64;

/// A vertex size that no vertex can have: the format holds a type or count the tables do not know.
inline constexpr uint32_t kInvalidVertexSize = 0xFFFFFFFF;

/// Payload length of an extension subcommand whose payload starts at `payload` with `available` bytes
/// left in the block: the length, -1 when too few bytes are there or a field is out of range, -2 for
/// an unknown subcommand.
int64_t command_size(uint16_t subcommand, const uint8_t* payload, uint64_t available);

/// True for the draw opcodes 0x80-0x87 and 0x90-0xBF.
bool is_valid_primitive(uint8_t opcode);

/// Bytes of one vertex of `format` under the GX state's current descriptor and formats, or
/// kInvalidVertexSize. A valid result is cached in the GX state with its format.
uint32_t vertex_size(uint32_t format);

/// Why the shaders cannot read vertices of `format` under the current descriptor, or an empty text when
/// they can. The vertex size of an indexed attribute follows from its index width alone, so a draw can
/// be well-formed and still hold an attribute whose component type or count no fetch knows.
std::string unreadable_vertex_format(uint32_t format);

/// Bytes of one component of `attr` with component type `type`; -1 for a type the tables do not know.
int32_t component_size(uint32_t attr, uint32_t type);
/// Components of `attr` with component count `cnt`; -1 for a pair the tables do not know.
int32_t component_count(uint32_t attr, uint32_t cnt);
/// The same two rules for callers that only see validated configurations: an unknown value is fatal.
uint32_t comp_type_size(uint32_t attr, uint32_t type);
uint32_t comp_cnt_count(uint32_t attr, uint32_t cnt);

/// Big-endian loads of the stream's fields.
inline uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t load_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t load_be64(const uint8_t* p) { return static_cast<uint64_t>(load_be32(p)) << 32 | load_be32(p + 4); }

} // namespace easel::gx
