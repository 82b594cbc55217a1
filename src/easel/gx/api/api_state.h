// The host GX API's shadow of the register words several setters share, its dirty groups and the open
// vertex batch.
#pragma once

#include <cstdint>

namespace easel::gx {

/// Raw register words shared by the setters; BP words carry their register number in the top byte.
struct GXApiState {
  uint32_t vtxDescLo;         ///< CP VCD_LO (0x50)
  uint32_t vtxDescHi;         ///< CP VCD_HI (0x60)
  uint32_t vtxFmtA[8];        ///< CP VAT_A (0x70 + format)
  uint32_t vtxFmtB[8];        ///< CP VAT_B (0x80 + format)
  uint32_t vtxFmtC[8];        ///< CP VAT_C (0x90 + format)
  uint32_t linePointSize;     ///< BP SU_LPSIZE (0x22)
  uint32_t mtxIndexA;         ///< CP MATINDEX_A (0x30) / XF 0x1018
  uint32_t mtxIndexB;         ///< CP MATINDEX_B (0x40) / XF 0x1019
  uint32_t texCoordScaleS[8]; ///< BP SU_SSIZE (0x30 + 2n)
  uint32_t texCoordScaleT[8]; ///< BP SU_TSIZE (0x31 + 2n)
  uint8_t manualScaleMask;    ///< bit n: coordinate n scaled by hand; 0xFF: no automatic scales
  uint32_t scissorTopLeft;    ///< BP SU_SCIS0 (0x20)
  uint32_t scissorBottomRight; ///< BP SU_SCIS1 (0x21)
  uint32_t tevOrder[8];       ///< BP RAS1_TREF (0x28 + p)
  uint32_t indirectOrder;     ///< BP RAS1_IREF (0x27)
  uint32_t texMapMask;        ///< BP 0x0F, the indirect texture mask
  uint32_t indTexScale[2];    ///< BP RAS1_SS0/1 (0x25, 0x26)
  uint32_t tevColorEnv[16];   ///< BP TEV_COLOR_ENV (0xC0 + 2s)
  uint32_t tevAlphaEnv[16];   ///< BP TEV_ALPHA_ENV (0xC1 + 2s)
  uint32_t tevKonstSel[8];    ///< BP TEV_KSEL (0xF6 + k)
  uint32_t blendControl;      ///< BP PE_CMODE0 (0x41)
  uint32_t constantAlpha;     ///< BP PE_CMODE1 (0x42)
  uint32_t depthControl;      ///< BP PE_ZMODE (0x40)
  uint32_t pixelControl;      ///< BP PE_CONTROL (0x43)
  uint32_t copyControl;       ///< BP PE_COPY_EXECUTE (0x52)
  uint32_t generationMode;    ///< BP GEN_MODE (0x00)
  uint32_t texMapImage[8];    ///< size word of the texture last loaded into each map
  uint32_t texMapMode[8];     ///< mode word of that texture (wrap S bits 0-1, T bits 2-3)
  uint32_t stageTexMap[16];   ///< the raw map argument of GXSetTevOrder; 0xFF: none
  uint32_t normalType;        ///< how normals are sent (direct, index8, index16)
  uint8_t hasNormals;
  uint8_t hasNbt;
  uint32_t projectionType;
  float projection[6];
  float viewport[6];
  uint8_t saveStateInDisplayList;
  uint8_t dirtyVtxFmts; ///< bit f: format f needs its VAT loads
  /// Bit f (0..7): the stream holds format f's VAT words as written here; bit 8: the same for the
  /// descriptor. Cleared where the stream's layout may have changed behind this state (a display list,
  /// raw command bytes), set where these words are written to the stream.
  uint16_t layoutInStream;
  uint32_t dirtyGroups;
};

/// layoutInStream's descriptor bit.
inline constexpr uint16_t kLayoutDescriptor = 0x100;

/// Set while this thread records a display list (GX_AUTO draws are refused there).
extern thread_local bool t_recording_display_list;
/// The layout parts (layoutInStream's bits) written into the display list being recorded.
extern uint16_t g_list_layout_writes;

// Dirty groups, flushed in bit order.
inline constexpr uint32_t kGroupTexCoordScales = 1;
inline constexpr uint32_t kGroupIndirectMask = 2;
inline constexpr uint32_t kGroupGenerationMode = 4;
inline constexpr uint32_t kGroupVertexDescriptor = 8;
inline constexpr uint32_t kGroupVertexFormats = 16;

/// The one instance, used by one thread at a time (the thread that issues GX work).
extern GXApiState g_apiState;

/// The open vertex batch between GXBegin and GXEnd.
struct VertexBatch {
  uint8_t batchOpen;
  uint8_t batchAutoSize;
  uint32_t batchSizeOffset;
  uint32_t batchStart;
  uint16_t batchVertexCount;
};
extern VertexBatch g_vertexBatch;

/// Writes the loads of every pending group in bit order, then clears them.
void flush_dirty_state();
/// Writes the matrix-index word holding attribute `attr`'s matrix as a CP and an XF load.
void write_matrix_indices(uint32_t attr);
/// One BP load of the indirect texture mask word.
void write_ind_mask();
/// Marks dirty groups.
inline void mark_dirty(uint32_t groups) { g_apiState.dirtyGroups |= groups; }

} // namespace easel::gx
