// Capture markers that game hooks and GX replacements set around what they draw (locked, untagged,
// position-as-texture, projected-texture, HUD, text groups, sky, pass), and the per-draw tables of
// the tape.
#pragma once

#include "recomp/ctx.h"

#include <string>

namespace recomp::interp {

// Draws presented as captured (nesting counted, never below 0).
void beginLocked();
void endLocked();
// Values not recorded.
void beginUntagged();
void endUntagged();
// Position loads recorded as texture matrices.
void beginPosAsTex();
void endPosAsTex();
// Texture loads recorded as projected textures.
void beginProjTex();
void endProjTex();
// The GX layer's HUD flag (every value but projections gets the HUD category while it is set).
void setCategoryFlag(bool on);

// Text boxes and 2D layouts moved as one by the replay; only the outermost nested call records.
void beginTextGroup(s32 id, bool flag);
void reopenTextGroup(s32 id);
void endTextGroup();
// A viewport (XF 0x101A) or scissor (BP 0x20, 0x21) command of the current group at offset.
void recordGroupViewport(u32 offset, float scaleX, float offsetX);
void recordGroupScissor(u32 offset, float scaleX, float offsetX);
// The default group of regions recorded outside any open group.
void pushGroupOwner(s32 id);
void popGroupOwner();
// Every value recorded in between is sky.
void beginSky();
void endSky();
// A line of the tag log while it covers the frame and a capture runs.
void mark(const char* text);
bool tagLogActive();

// Per-draw tables: one draw per GXBegin or display-list call.
void openDraw(u64 drawHash);
void openDrawSpan(u32 offset);
void setDrawSpan(u32 begin, u32 end);
void closeSpanAt(u32 offset);
// Closes the open span at the current tape offset (the end of an open GXBegin batch).
void closeHeldSpan();
void setDrawCenter(float x, float y, float z);
void addListBounds(const float centres[10][3], u16 mask);

// The draws log (TK_INTERP_DRAWS).
bool drawLogActive();
void logDrawCaller(const std::string& caller);
void logDraw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace recomp::interp
