// Capture markers, text groups, the sky span and the per-draw tables of the frame being captured.
#include "recomp/interp/markers.h"

#include "recomp/interp/capture.h"
#include "recomp/interp/capture_state.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/log.h"

#include "easel/gx/easel_gx.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace recomp::interp {

namespace {

// Keeps the marker counters and per-draw tables of the frame being captured, all in the shared
// CaptureState. Text groups and sky spans remember the size of the value table when they begin, so
// ending them turns "everything recorded since" into an index range. openDraw adds a row to the
// per-draw tables and claims the values that were waiting for a draw; the span, centre and bounds
// calls then amend or refer to that newest row, so they belong after it. Pausing and resuming
// splits the recording into pieces that lie back to back in one buffer.
constexpr u32 kMaxGroups = 65520;

void lower(s32& depth) {
    if (depth > 0) depth--;
}

// The group a region recorded now belongs to (1-based), 0 when none.
u16 regionGroup() {
    // An open group wins. Otherwise the owner's id is searched from the newest group backwards, so
    // of several groups with the same id the latest one is taken. Owner id 0 means no owner.
    const CaptureState& s = captureState();
    if (s.currentGroup != 0) return s.currentGroup;
    if (s.groupOwnerId == 0) return 0;
    const auto& groups = s.work.textGroups;
    for (size_t i = groups.size(); i-- > 0;)
        if (groups[i].id == s.groupOwnerId) return static_cast<u16>(i + 1);
    return 0;
}

void recordRegion(u32 offset, bool scissor, float scaleX, float offsetX) {
    CaptureState& s = captureState();
    if (offset == kNone || !isCapturing() || s.lockedDepth > 0) return;
    const u16 group = regionGroup();
    if (group == 0) return;
    const u8* b = s.buffer;
    const u32 end = tapeOffset();
    if (scissor) {
        // Two BP commands of 5 bytes each, 10 in all: 0x61 with register 0x20, then 0x61 with
        // register 0x21. The offset is widened to 64 bits so the bounds check cannot wrap, and it
        // comes first so no byte past the tape's end is read.
        if (u64{offset} + 10 > end || b[offset] != 0x61 || b[offset + 1] != 0x20 || b[offset + 5] != 0x61 ||
            b[offset + 6] != 0x21)
            return;
    } else {
        // An XF load of six floats: one opcode byte, two length bytes, two address bytes (0x101A)
        // and 24 data bytes make 29.
        if (u64{offset} + 29 > end || b[offset] != 0x10 || b[offset + 3] != 0x10 || b[offset + 4] != 0x1A) return;
    }
    s.work.groupRegions.push_back({offset, static_cast<u8>(scissor), static_cast<s16>(group), scaleX, offsetX});
}

} // namespace

void beginLocked() { captureState().lockedDepth++; }
void endLocked() { lower(captureState().lockedDepth); }
void beginUntagged() { captureState().untaggedDepth++; }
void endUntagged() { lower(captureState().untaggedDepth); }
void beginPosAsTex() { captureState().posAsTexDepth++; }
void endPosAsTex() { lower(captureState().posAsTexDepth); }
void beginProjTex() { captureState().projTexDepth++; }
void endProjTex() { lower(captureState().projTexDepth); }
// A plain flag, unlike the counted markers above: one call with false clears it however many calls
// set it.
void setCategoryFlag(bool on) { captureState().categoryFlag = on; }

void beginTextGroup(s32 id, bool flag) {
    CaptureState& s = captureState();
    // The nesting is counted even when nothing is recorded below, so that the matching
    // endTextGroup stays balanced.
    if (s.groupNesting++ != 0) return;
    auto& groups = s.work.textGroups;
    if (!isCapturing() || s.lockedDepth != 0 || groups.size() >= kMaxGroups) return;
    // The group starts at the next value to be recorded; its end stays kNone until endTextGroup
    // sets it.
    groups.push_back({id, static_cast<u32>(s.work.values.size()), kNone, static_cast<u8>(flag)});
    // Taken after the push, so the size is the 1-based number of the new group and 0 is left to
    // mean none. kMaxGroups keeps it within 16 bits.
    s.currentGroup = static_cast<u16>(groups.size());
}

void reopenTextGroup(s32 id) {
    CaptureState& s = captureState();
    if (s.groupNesting++ != 0) return;
    if (!isCapturing() || s.lockedDepth != 0) return;
    const auto& groups = s.work.textGroups;
    // The newest group with this id is continued. When none matches, currentGroup stays 0 and the
    // matching end only lowers the nesting.
    for (size_t i = groups.size(); i-- > 0;) {
        if (groups[i].id == id) {
            s.currentGroup = static_cast<u16>(i + 1);
            return;
        }
    }
}

void endTextGroup() {
    CaptureState& s = captureState();
    if (s.groupNesting == 0) return;
    if (--s.groupNesting != 0 || s.currentGroup == 0) return;
    // currentGroup indexes the table directly, so the table must not be cleared while a group is
    // open.
    TextGroup& g = s.work.textGroups[s.currentGroup - 1];
    const u32 n = static_cast<u32>(s.work.values.size());
    // The end only grows. A group of values 10 to 14 that is reopened at 20 and closed at 25
    // covers 10 to 25, including what was recorded in between.
    if (g.end == kNone || g.end < n) g.end = n;
    s.currentGroup = 0;
}

void recordGroupViewport(u32 offset, float scaleX, float offsetX) { recordRegion(offset, false, scaleX, offsetX); }
void recordGroupScissor(u32 offset, float scaleX, float offsetX) { recordRegion(offset, true, scaleX, offsetX); }

void pushGroupOwner(s32 id) {
    CaptureState& s = captureState();
    if (s.groupOwnerNesting++ == 0) s.groupOwnerId = id;
}

void popGroupOwner() {
    CaptureState& s = captureState();
    if (s.groupOwnerNesting <= 0) return;
    // Only the outermost pop clears the id, just as only the outermost push sets it; ids pushed
    // while nested are ignored.
    if (s.groupOwnerNesting-- == 1) s.groupOwnerId = 0;
}

void beginSky() {
    CaptureState& s = captureState();
    s.skyStack.push_back(static_cast<u32>(s.work.values.size()));
}

void endSky() {
    CaptureState& s = captureState();
    if (s.skyStack.empty()) return;
    const u32 from = s.skyStack.back();
    s.skyStack.pop_back();
    auto& values = s.work.values;
    // Values are marked when the span ends, so one that is never ended marks nothing. Nested spans
    // merely mark their values twice.
    for (size_t i = from; i < values.size(); i++) values[i].sky = true;
}

bool tagLogActive() { return tagLogFrameActive() && isCapturing(); }

void mark(const char* text) {
    if (!tagLogActive()) return;
    const CaptureState& s = captureState();
    std::fprintf(captureSwitches().tagLog, "f%lld #%zu mark %s\n", static_cast<long long>(s.tagLogFrame),
                 s.work.values.size(), text);
}

void openDraw(u64 drawHash) {
    CaptureState& s = captureState();
    WorkingTables& w = s.work;
    const u32 n = static_cast<u32>(w.drawKeys.size());
    // The pass goes into the top four bits before mixing, so the same draw hash gives different
    // keys in passes 0 and 1.
    w.drawKeys.push_back(mix(drawHash ^ (u64{s.passIndex} << 60)));
    const TagScope* scope = currentScope();
    w.drawScopes.push_back(scope && scope->keyed ? scope->identity : 0);
    w.drawSpans.push_back({});
    w.drawPass.push_back(static_cast<u8>(s.passIndex));
    // A NaN x marks a draw without a centre until setDrawCenter overwrites the row.
    w.drawCenters.push_back({std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f});
    if (judderLogOpen()) {
        std::array<s32, 10> slots;
        for (int i = 0; i < 10; i++) slots[i] = s.judderSlotValue[i];
        w.drawSlots.push_back(slots);
    }
    // A span still open here belongs to the previous draw and can no longer be closed, so
    // closeSpanAt or closeHeldSpan must run before the next openDraw.
    s.openSpan = -1;
    // State is loaded ahead of the draw that uses it, so values recorded since the last openDraw
    // get this draw's index. With 40 as the first waiting value and 43 recorded, values 40 to 42
    // get n and the next search starts at 43. Vertex values are left as they are.
    for (size_t i = s.firstWaitingValue; i < w.values.size(); i++)
        if (w.values[i].kind != kVerts) w.values[i].draw = n;
    s.firstWaitingValue = static_cast<u32>(w.values.size());
}

void openDrawSpan(u32 offset) {
    CaptureState& s = captureState();
    if (!isCapturing() || offset == kNone || s.work.drawSpans.empty()) return;
    s.work.drawSpans.back() = {offset, kNone};
    s.openSpan = static_cast<s32>(s.work.drawSpans.size() - 1);
}

void setDrawSpan(u32 begin, u32 end) {
    CaptureState& s = captureState();
    if (!isCapturing() || begin == kNone || end == kNone || s.work.drawSpans.empty()) return;
    s.work.drawSpans.back() = {begin, end};
    s.openSpan = -1;
}

void closeSpanAt(u32 offset) {
    CaptureState& s = captureState();
    if (s.openSpan < 0 || static_cast<size_t>(s.openSpan) >= s.work.drawSpans.size() || offset == kNone) return;
    s.work.drawSpans[static_cast<size_t>(s.openSpan)].end = offset;
    s.openSpan = -1;
}

void closeHeldSpan() { closeSpanAt(tapeOffset()); }

void setDrawCenter(float x, float y, float z) {
    auto& centers = captureState().work.drawCenters;
    if (!centers.empty()) centers.back() = {x, y, z};
}

void addListBounds(const float centres[10][3], u16 mask) {
    WorkingTables& w = captureState().work;
    if (w.drawKeys.empty()) return;
    ListBounds b;
    // Bounds are tied to the newest draw by index, because not every draw has such a row.
    b.draw = static_cast<s32>(w.drawKeys.size() - 1);
    b.mask = mask;
    for (int i = 0; i < 10; i++)
        for (int k = 0; k < 3; k++) b.centre[i][k] = centres[i][k];
    w.listBounds.push_back(b);
}

// [SECTION] Display-list recording

void pauseCapture() {
    CaptureState& s = captureState();
    if (!s.capturing || s.paused) return;
    gxHoldOpenDraws();
    // The recorded length is added to the base so that resumeCapture continues right behind it:
    // base 1000 plus 300 bytes resumes at 1300, with the room reduced to match. Pauses do not
    // nest; the first resume ends them.
    s.captureBase += easel_gx_end_record();
    s.paused = true;
}

void resumeCapture() {
    CaptureState& s = captureState();
    if (!s.capturing || !s.paused) return;
    easel_gx_begin_record(s.buffer + s.captureBase, kCaptureBytes - s.captureBase);
    s.paused = false;
}

// [SECTION] Draws log

bool drawLogActive() {
    const CaptureSwitches& sw = captureSwitches();
    if (!sw.draws || !isCapturing()) return false;
    // The frame under way is numbered one past the count, and both ends of the range are included.
    const u32 f = gxFrameCount() + 1;
    return f >= sw.drawsFirst && f <= sw.drawsLast;
}

void logDrawCaller(const std::string& caller) {
    if (drawLogActive()) log("[draws] caller %s", caller.c_str());
}

void logDraw(const char* fmt, ...) {
    if (!drawLogActive()) return;
    // Longer lines are cut to 511 characters by vsnprintf.
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    log("[draws] %s", text);
}

} // namespace recomp::interp
