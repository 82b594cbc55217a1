// The write-gather pipe and open draws: guest vertex stores reach the host stream, draws open at
// GXBegin and close once their declared vertices are all stored (or at the drawing context's next GX
// call, its frame end or its thread's end), and 2D draws in widescreen are held whole until their HUD
// mode is known. Open draws belong to their guest thread, and the interrupt context counts as a thread
// of its own: a draw begun while another thread's draw is open is held too, and reaches the stream only
// once no streamed draw is half written, so two threads drawing at once never mix their vertices. A
// streamed draw that a cut of the stream would split (a frame capture's end or start, a frame's end
// that writes what its thread set aside, a handler's return), or that keeps the others' drawing back
// too long, is taken out of the stream and held whole instead; a draw that ends with fewer vertices
// than it declared is dropped. A draw's declared size comes from the vertex layout the stream holds.
#include "recomp/gx/gx_hle.h"

#include "recomp/core/frame_gate.h"
#include "recomp/core/hle.h"
#include "recomp/core/sched.h"
#include "recomp/gx/gx_capture.h"
#include "recomp/log.h"

#include "easel/gx/api/gx_api.h"
#include "easel/gx/api/stream_layout.h"
#include "easel/gx/easel_gx.h"
#include "easel/gx/fifo.h"
#include "easel/gx/stream.h"
#include "easel/gx/vertex_layout.h"

#include <algorithm>
#include <string>
#include <utility>

namespace recomp {

namespace {

struct OpenDraw {
    bool open = false;
    bool holding = false;
    bool refused = false; // a draw the stream cannot carry: its stores are dropped
    bool wide = false; // held for the widescreen classification (not only for another thread)
    bool moved = false; // taken across a cut of the frame capture: its later stores are not scanned
    u32 thread = 0;
    u32 primitive = 0;
    u32 format = 0;
    u16 count = 0;
    u32 lr = 0;       // GXBegin's call site
    u32 declared = 0; // bytes of vertex data the draw declares (count x vertex size); 0 when unknown
    u32 stored = 0;   // bytes stored so far
    s64 openedNs = 0;
    HeldDraw held;
};

// Each guest thread runs on a host thread of its own; its end closes its draw (gxThreadEndDraws).
OpenDraw& threadDraw() {
    thread_local OpenDraw* d = new OpenDraw;
    return *d;
}
// Interrupt handlers run on the host thread of the guest thread they interrupted (or on a timer's
// when none runs), one at a time: a frame end or a GX call in a handler must not end that thread's
// draw half written.
OpenDraw gIrqDraw;

OpenDraw& here() { return sched::inInterrupt() ? gIrqDraw : threadDraw(); }
// Open draws of every thread, in opening order; touched only by the thread holding the guest CPU.
std::vector<OpenDraw*> gOpen;

struct PendingDraw {
    HeldDraw held;
    HudMode mode;
};
// Closed held draws waiting for another thread's streamed draw to end.
std::vector<PendingDraw> gPending;

// A thread's GX writes made while another thread's streamed draw is half written are recorded aside
// and reach the stream once no streamed draw is open.
struct Deferred {
    bool active = false;
    std::vector<u8> buffer;
    std::vector<u8> bytes; // finished parts
};
thread_local Deferred t_deferred;
constexpr u32 kDeferChunk = 256 * 1024;

void stashDeferred() {
    Deferred& d = t_deferred;
    if (!d.active) return;
    const u32 n = easel_gx_end_record();
    d.bytes.insert(d.bytes.end(), d.buffer.begin(), d.buffer.begin() + n);
    d.active = false;
}

// Writes this thread's set-aside writes to its current stream (a frame capture's recording, else the
// FIFO), in order; the caller has made sure no other context's draw is half written there.
void writeDeferred() {
    stashDeferred();
    Deferred& d = t_deferred;
    if (d.bytes.empty()) return;
    std::vector<u8> bytes;
    bytes.swap(d.bytes);
    easel_gx_write_recorded(bytes.data(), static_cast<u32>(bytes.size()));
}

bool hasDeferred() { return t_deferred.active || !t_deferred.bytes.empty(); }

const HeldDraw* gClassifying = nullptr;
bool gRecordingList = false;
u32 gRefusedReports = 0;

// What one thread's open streamed draw may hold back of the others' drawing: past either bound the
// draw is taken out of the stream and held until it ends.
constexpr s64 kHoldBackNs = 100'000'000;
constexpr u64 kHoldBackBytes = 8u << 20;

// A warning printed at most once per 10 s; the next one counts those left out meanwhile.
struct Throttle {
    s64 lastNs = 0;
    u32 skipped = 0;
    bool any = false;
    bool due(s64 now) {
        if (any && now - lastNs < 10'000'000'000) {
            skipped++;
            return false;
        }
        any = true;
        lastNs = now;
        return true;
    }
    u32 takeSkipped() { return std::exchange(skipped, 0u); }
};
Throttle gShortWarn;
Throttle gHoldBackWarn;
Throttle gEndedWarn;

u32 gFifoObject = 0;

bool streamedDrawOpen() {
    return std::any_of(gOpen.begin(), gOpen.end(), [](const OpenDraw* d) { return !d->holding; });
}

// Bytes a draw of this format and count declares, from the layout the stream holds for it; 0 (unknown)
// for GX_AUTO's count or a layout the stream may not hold (a display list or raw writes changed it).
u32 declaredBytes(u32 format, u16 count) {
    if (count == 0 || count == 0xFFFF) return 0;
    return gxVertexSize(format) * count;
}

// Takes a streamed draw out of the stream (the current one must hold it) and holds it, with the bytes
// stored so far, until it ends.
bool holdStreamed(OpenDraw& d) {
    const u32 all = easel_gx_open_draw_size();
    const u32 header = d.count == 0xFFFF ? 8 : 3; // GX_AUTO's sized form, or the counted one
    if (all == UINT32_MAX || all < header) return false;
    HeldDraw& h = d.held;
    h.bytes.resize(all);
    easel_gx_take_open_draw(h.bytes.data());
    h.bytes.erase(h.bytes.begin(), h.bytes.begin() + header);
    const u32 n = all - header;
    h.stores.clear();
    for (u32 o = 0; o < n;) {
        const u32 size = n - o >= 4 ? 4 : 1;
        h.stores.push_back(o | ((size - 1) << 30));
        o += size;
    }
    h.primitive = d.primitive;
    h.format = d.format;
    h.count = d.count;
    h.anchor = currentEdgeAnchor();
    h.hudOffset = hudAnchorTop();
    h.description.clear();
    d.holding = true;
    d.wide = false;
    return true;
}

// Holds the streamed draws of every context but `self`, half written in the current stream, to follow
// whole; whether any was taken out.
bool holdOthersStreamed(const OpenDraw* self) {
    bool held = false;
    for (OpenDraw* o : gOpen)
        if (o != self && !o->holding && holdStreamed(*o)) held = true;
    return held;
}

void appendHeld(HeldDraw& h, u32 value, u32 size) {
    const u32 offset = static_cast<u32>(h.bytes.size());
    for (u32 i = 0; i < size; i++) h.bytes.push_back(static_cast<u8>(value >> (8 * (size - 1 - i))));
    h.stores.push_back(offset | ((size - 1) << 30));
}

// The end of every draw, streamed or held.
void endDraw() {
    interp::GxCapture& capture = interp::gxCapture();
    capture.snapshotDrawArrays();
    GXEnd();
    capture.noteArrayUse();
    capture.closeHeldSpan();
}

void replayHeld(const HeldDraw& h, HudMode mode) {
    gClassifying = &h;
    applyHudMode(mode, "held");
    gClassifying = nullptr;
    hudState().classified = false;
    interp::GxCapture& capture = interp::gxCapture();
    capture.prepareDrawArrays(h.format, h.count);
    GXBegin(static_cast<u8>(h.primitive), static_cast<u8>(h.format), h.count);
    if (capture.isCapturing()) capture.noteHeldOffset(capture.tapeOffset());
    for (u32 entry : h.stores) {
        const u32 offset = entry & 0x3FFFFFFF;
        const u32 size = (entry >> 30) + 1;
        u32 v = 0;
        for (u32 i = 0; i < size; i++) v = (v << 8) | h.bytes[offset + i];
        forwardPipeWrite(v, static_cast<s32>(size));
    }
    endDraw();
}

void flushPending() {
    if (streamedDrawOpen()) return;
    std::vector<PendingDraw> pending;
    pending.swap(gPending);
    for (const PendingDraw& p : pending) replayHeld(p.held, p.mode);
}

// Writes this thread's set-aside writes now, ahead of anything it writes later: the other contexts'
// half-written streamed draws are first taken out of its stream and held, to follow whole.
void writeDeferredAhead() {
    if (gRecordingList) return; // they follow the list
    stashDeferred();
    holdOthersStreamed(&threadDraw());
    writeDeferred();
    flushPending();
}

u64 pendingBytes() {
    u64 n = 0;
    for (const PendingDraw& p : gPending) n += p.held.bytes.size();
    return n;
}

// The other context's streamed draw that has held back the others' drawing past a bound, or null.
const OpenDraw* pastHoldBack(const OpenDraw* self, u64 heldBack) {
    const s64 now = sched::monotonicNs();
    for (const OpenDraw* o : gOpen)
        if (o != self && !o->holding && (now - o->openedNs > kHoldBackNs || heldBack > kHoldBackBytes)) return o;
    return nullptr;
}

// Past the hold-back bound, the other contexts' streamed draws are held instead, and what they held
// back may reach the stream. The calling context must be writing to the stream, not aside.
bool releaseHeldBack(const OpenDraw* self, const OpenDraw& late, u64 heldBack) {
    const s64 now = sched::monotonicNs();
    const u32 thread = late.thread;
    const s64 openMs = (now - late.openedNs) / 1'000'000;
    const bool released = holdOthersStreamed(self);
    if (released && gHoldBackWarn.due(now)) {
        const u32 skipped = gHoldBackWarn.takeSkipped();
        log("[gx] guest thread %08X kept a draw open %lld ms while other threads drew (%llu KiB held back; bounds "
            "%lld ms, %llu MiB): the draw is held aside until it ends%s",
            thread, static_cast<long long>(openMs), static_cast<unsigned long long>(heldBack >> 10),
            static_cast<long long>(kHoldBackNs / 1'000'000), static_cast<unsigned long long>(kHoldBackBytes >> 20),
            skipped ? (" (" + std::to_string(skipped) + " more since the last report)").c_str() : "");
    }
    return released;
}

// A draw that ends with fewer bytes than it declares: the processor would read the commands after
// it as its vertices.
void warnShort(const OpenDraw& d) {
    if (!gShortWarn.due(sched::monotonicNs())) return;
    const u32 skipped = gShortWarn.takeSkipped();
    log("[gx] GXBegin(%02X, %u, %u) at lr %08X (guest thread %08X) stored %u of its %u bytes of vertices; "
        "the short draw is dropped%s",
        d.primitive, d.format, d.count, d.lr, d.thread, d.stored, d.declared,
        skipped ? (" (" + std::to_string(skipped) + " more since the last report)").c_str() : "");
}

// A thread that ends (exits or is cancelled) inside its draw: the draw never gets the rest.
void warnEndedInside(const OpenDraw& d) {
    if (!gEndedWarn.due(sched::monotonicNs())) return;
    const u32 skipped = gEndedWarn.takeSkipped();
    const bool isShort = d.declared != 0 && d.stored < d.declared;
    log("[gx] guest thread %08X ended inside its draw GXBegin(%02X, %u, %u) at lr %08X after %u bytes of vertices; %s%s",
        d.thread, d.primitive, d.format, d.count, d.lr, d.stored,
        isShort ? ("the short draw (" + std::to_string(d.declared) + " bytes declared) is dropped").c_str()
                : "the draw ends there",
        skipped ? (" (" + std::to_string(skipped) + " more since the last report)").c_str() : "");
}

// Whether this context keeps its GX writes aside (an interrupt handler never does: its host thread's
// writes belong to the thread it interrupted).
bool deferringHere() { return !sched::inInterrupt() && t_deferred.active; }

} // namespace

void gxDeferralCheck() {
    // A handler's writes go where the interrupted thread's go, as the console's pipe takes them; keeping
    // them aside would redirect that thread's own writes too. A draw half written there is held aside
    // first, to follow whole.
    if (sched::inInterrupt()) {
        holdOthersStreamed(&gIrqDraw);
        return;
    }
    Deferred& d = t_deferred;
    bool othersStreaming = std::any_of(gOpen.begin(), gOpen.end(), [](const OpenDraw* o) {
        return o != &threadDraw() && !o->holding;
    });
    if (othersStreaming && !gRecordingList && !d.active && easel::gx::fifo::is_recording()) {
        // A frame capture the threads share: a record aside would take its recorder. The other draw is
        // held instead, to follow whole.
        holdOthersStreamed(&threadDraw());
        othersStreaming = streamedDrawOpen();
        if (!othersStreaming) flushPending();
    }
    if (othersStreaming && !gRecordingList) {
        const u64 heldBack = d.bytes.size() + (d.active ? easel_gx_record_size() : 0) + pendingBytes();
        if (const OpenDraw* late = pastHoldBack(&threadDraw(), heldBack)) {
            // The other draw is taken from the stream this thread writes to, not from its record aside.
            stashDeferred();
            if (releaseHeldBack(&threadDraw(), *late, heldBack)) {
                othersStreaming = false;
                flushPending();
            }
        }
    }
    if (othersStreaming) {
        if (gRecordingList) return; // the list records on its own
        if (d.active && easel_gx_record_size() > kDeferChunk / 2) stashDeferred();
        if (!d.active) {
            d.buffer.resize(kDeferChunk);
            easel_gx_begin_record(d.buffer.data(), kDeferChunk);
            d.active = true;
        }
        return;
    }
    // Not into a display list being recorded: they follow the list, into the stream. Into a frame
    // capture's recording when one took this thread's stream since.
    if (gRecordingList) return;
    writeDeferred();
}

void gxSuspendDeferral() {
    if (!sched::inInterrupt()) stashDeferred();
}

const HeldDraw& gxClassifiedHeldDraw() {
    static const HeldDraw none;
    return gClassifying ? *gClassifying : none;
}
bool gxReplayingHeld() { return gClassifying != nullptr; }
void setGxRecordingDisplayList(bool on) { gRecordingList = on; }
bool gxRecordingDisplayList() { return gRecordingList; }
bool gxDrawOpenHere() { return here().open; }

bool gxOtherOpenDrawThread(u32* thread) {
    for (const OpenDraw* d : gOpen) {
        if (d == &here()) continue;
        *thread = d->thread;
        return true;
    }
    return false;
}

void forwardPipeWrite(u32 value, s32 size) {
    interp::gxCapture().appendSnapshotBytes(value, static_cast<u32>(size));
    if (size == 2) {
        easel_gx_write_u16(static_cast<u16>(value));
    } else if (size == 1) {
        easel_gx_write_u8(static_cast<u8>(value));
    } else {
        easel_gx_write_u32(value);
    }
}

void gxPipeStore(u32 value, u32 size) {
    gxJoinCapture();
    if (gxSkipOutput()) return;
    interp::GxCapture& capture = interp::gxCapture();
    OpenDraw& d = here();
    // A raw write follows what this thread set aside before a frame capture took its stream.
    if (!d.open && !sched::inInterrupt() && !t_deferred.active && !t_deferred.bytes.empty()) gxDeferralCheck();
    if (d.open && d.refused) return;
    if (d.open && d.holding) {
        if (capture.isCapturing() && !d.moved) capture.scanFifoWrite(value, size);
        appendHeld(d.held, value, size);
    } else {
        HudState& hud = hudState();
        if (!hud.classified && !d.open) {
            hud.classified = true;
            applyHudMode(chooseHudMode(), "fifo");
        }
        forwardPipeWrite(value, static_cast<s32>(size));
        if (capture.isCapturing() && !(d.open && d.moved)) capture.scanFifoWrite(value, size);
        // Command bytes outside a draw may load the vertex layout behind the host API.
        if (!d.open) easel::gx::forget_stream_layout();
    }
    if (!d.open) return;
    // With its last declared vertex stored the draw is whole, as the console's pipe sends it: it waits
    // for no later GX call of its context, which may be long in coming (a handler that returns, a
    // thread that parks).
    d.stored += size;
    if (d.declared != 0 && d.stored >= d.declared) closeOpenDraw();
}

void gxBegin(Ctx& c) {
    if (gxSkipOutput()) return;
    describeDrawState(c, "begin");
    const u32 primitive = c.r[3] & 0xFF;
    const u32 format = c.r[4] & 0xFF;
    const u16 count = static_cast<u16>(c.r[5]);
    OpenDraw& d = here();
    // A primitive or vertex format the console does not have, or a draw of GX_AUTO's count inside a
    // display list (which the host records only with its vertex count), is refused with its stores
    // rather than written for the processor to refuse as stream corruption.
    const bool drawable = format <= 7 && easel::gx::is_valid_primitive(static_cast<u8>(primitive | format)) &&
                          !(count == 0xFFFF && gRecordingList);
    if (!drawable) {
        if (gRefusedReports < 8) {
            gRefusedReports++;
            log("[gx] GXBegin(%02X, %u, %u) is not a draw the host can record (lr %08X); refused with its vertices",
                primitive, format, count, c.lr);
        }
        d.open = true;
        d.refused = true;
        return;
    }
    const bool othersOpen = !gOpen.empty();
    d.open = true;
    d.moved = false;
    d.thread = sched::currentThreadAddress();
    d.primitive = primitive;
    d.format = format;
    d.count = count;
    d.lr = c.lr;
    d.declared = declaredBytes(format, count);
    d.stored = 0;
    d.openedNs = sched::monotonicNs();
    gOpen.push_back(&d);
    interp::GxCapture& capture = interp::gxCapture();
    if (capture.drawLogActive()) capture.logDrawCaller(describeCaller(c));
    const HudState& hud = hudState();
    if (capture.isCapturing()) capture.scanBegin(primitive, format, count, hud.projectionKind == 0);
    d.wide = widescreenFactor() < 0.9999f && hud.projectionKind == 1 && viewportFullWidth();
    if (!d.wide && !othersOpen) {
        d.holding = false;
        applyHudMode(chooseHudMode(), "begin");
        capture.prepareDrawArrays(format, count);
        GXBegin(static_cast<u8>(primitive), static_cast<u8>(format), count);
        return;
    }
    d.holding = true;
    HeldDraw& h = d.held;
    h.anchor = currentEdgeAnchor();
    h.hudOffset = hudAnchorTop();
    h.primitive = primitive;
    h.format = format;
    h.count = count;
    h.description = hudTraceActive() ? describeCaller(c) : std::string();
    h.bytes.clear();
    h.stores.clear();
}

namespace {

// Ends one context's open draw: the calling context's, or the interrupt context's held one. `ended`:
// the draw's thread ended inside it, and the warning names it.
void closeDraw(OpenDraw& d, bool ended) {
    if (!d.open) return;
    d.open = false;
    if (d.refused) {
        d.refused = false;
        return;
    }
    gOpen.erase(std::remove(gOpen.begin(), gOpen.end(), &d), gOpen.end());
    const bool isShort = d.declared != 0 && d.stored < d.declared;
    if (ended) warnEndedInside(d);
    if (!d.holding) {
        if (isShort && easel_gx_open_draw_size() != UINT32_MAX) {
            if (!ended) warnShort(d);
            easel_gx_take_open_draw(nullptr);
            interp::gxCapture().snapshotDrawArrays();
            interp::gxCapture().closeHeldSpan();
        } else {
            endDraw();
        }
        flushPending();
        return;
    }
    d.holding = false;
    if (isShort) {
        if (!ended) warnShort(d);
        flushPending();
        return;
    }
    HudMode mode;
    if (d.wide) {
        gClassifying = &d.held;
        mode = classifyHeldDraw(d.held);
        gClassifying = nullptr;
        if (hudTraceActive()) {
            const HudState& hud = hudState();
            log("[hud] f%u held %s x[%.3f,%.3f] mode=%d anchor=%d tex %s %s", gxFrameCount(),
                hud.heldDecoded ? "dec" : "nodec", hud.heldMinX, hud.heldMaxX, static_cast<int>(mode), d.held.anchor,
                tevShadow().map[0] <= 7 && boundImage(tevShadow().map[0]) ? describeTexture(boundImage(tevShadow().map[0])).c_str()
                                                                            : "-",
                d.held.description.c_str());
        }
    } else {
        mode = chooseHudMode();
    }
    const u64 heldBack = pendingBytes() + d.held.bytes.size();
    const OpenDraw* late = streamedDrawOpen() && !deferringHere() ? pastHoldBack(&d, heldBack) : nullptr;
    if (streamedDrawOpen() && !deferringHere() && !(late && releaseHeldBack(&d, *late, heldBack))) {
        // Another thread is half way through a streamed draw: this one follows it.
        gPending.push_back({d.held, mode});
        return;
    }
    replayHeld(d.held, mode);
    flushPending();
}

} // namespace

void closeOpenDraw() { closeDraw(here(), false); }

void gxHoldOpenDraws() {
    // The draws are taken from the stream this context writes to, not from its record aside.
    if (!sched::inInterrupt()) stashDeferred();
    for (OpenDraw* d : gOpen) {
        if (!d->holding) holdStreamed(*d);
        d->moved = true;
    }
}

void gxHandlersReturned() {
    OpenDraw& d = gIrqDraw;
    if (!d.open || d.refused || d.holding) return;
    // A later handler may store the rest (a callback drawing across retraces, as the console's pipe
    // carries it): held aside until then, so the interrupted thread's writes are no part of it.
    if (!holdStreamed(d)) closeOpenDraw();
}

void gxFrameEndDraws() {
    // A handler's draw still held at the frame's end gets no more of its vertices in this frame.
    if (!sched::inInterrupt()) closeDraw(gIrqDraw, false);
    // The frame's writes this thread set aside (its display copy among them) belong to this frame.
    if (!sched::inInterrupt() && hasDeferred()) writeDeferredAhead();
}

void gxThreadEndDraws() {
    OpenDraw& d = threadDraw();
    if (!d.open && !hasDeferred()) return;
    frame::guestGate();
    gxJoinCapture();
    // No later GX call of this thread will end its draw or write what it set aside.
    closeDraw(d, true);
    if (hasDeferred()) writeDeferredAhead();
}

// ---- Vertex layout: the descriptor and formats the stream holds, as the host API knows them --------

s32 gxVtxDescSlot(u32 attr) {
    if (attr == 25) return 10;
    if (attr < 25) return static_cast<s32>(attr);
    return -1;
}

u8 gxVtxDescOf(u32 attr) {
    const s32 slot = gxVtxDescSlot(attr);
    if (slot < 0) return 0;
    const easel::gx::StreamLayout& l = easel::gx::stream_layout(0);
    return l.descriptor_known ? static_cast<u8>(l.desc[slot]) : 0;
}

bool gxVtxAttrFmtOf(u32 format, u32 attr, u8* count, u8* type, u8* frac) {
    const s32 slot = gxVtxDescSlot(attr);
    if (format >= 8 || slot < 0) return false;
    const easel::gx::StreamLayout& l = easel::gx::stream_layout(format);
    if (!l.format_known) return false;
    *count = static_cast<u8>(l.fmt[slot].cnt);
    *type = static_cast<u8>(l.fmt[slot].type);
    *frac = l.fmt[slot].frac;
    return true;
}

s32 gxCompSize(u32 type) {
    if (type <= 1) return 1;
    if (type <= 3) return 2;
    return 4;
}

s32 gxAttrSize(u32 f, u32 a) {
    const s32 slot = gxVtxDescSlot(a);
    if (f >= 8 || slot < 0) return -1;
    const easel::gx::StreamLayout& l = easel::gx::stream_layout(f);
    // A layout the stream may not hold has no size the rules may act on.
    if (!l.descriptor_known || !l.format_known) return -1;
    return easel::gx::layout_attribute_size(static_cast<u32>(slot), l.desc[slot], l.fmt[slot]);
}

u32 gxVertexSize(u32 format) {
    if (format >= 8) return 0;
    const u32 size = easel::gx::stream_layout(format).size;
    return size == easel::gx::kInvalidVertexSize ? 0 : size;
}

void gxClearVtxDesc(Ctx&) { GXClearVtxDesc(); }

void gxSetVtxDesc(Ctx& c) { GXSetVtxDesc(c.r[3], c.r[4]); }

void gxSetVtxDescv(Ctx& c) {
    std::vector<GXVtxDescList> list;
    for (u32 i = 0; i < 31; i++) {
        const u32 attr = rd32(c.r[3] + 8 * i);
        if (attr == 255) break;
        const u32 type = rd32(c.r[3] + 8 * i + 4);
        if (list.size() < 30) list.push_back({attr, type});
    }
    list.push_back({255, 0});
    GXSetVtxDescv(list.data());
}

void gxGetVtxDesc(Ctx& c) {
    u32 type = 0;
    GXGetVtxDesc(c.r[3], &type);
    wr32(c.r[4], type);
}

void gxSetVtxAttrFmt(Ctx& c) { GXSetVtxAttrFmt(c.r[3], c.r[4], c.r[5], c.r[6], static_cast<u8>(c.r[7])); }

void gxSetVtxAttrFmtv(Ctx& c) {
    const u32 f = c.r[3];
    std::vector<GXVtxAttrFmtList> list;
    for (u32 i = 0; i < 31; i++) {
        const u32 e = c.r[4] + 16 * i;
        const u32 attr = rd32(e);
        if (attr == 255) break;
        const u32 cnt = rd32(e + 4), type = rd32(e + 8);
        const u8 frac = static_cast<u8>(rd8(e + 12));
        if (list.size() < 30) list.push_back({attr, cnt, type, frac});
    }
    list.push_back({255, 0, 0, 0});
    GXSetVtxAttrFmtv(f, list.data());
}

void gxSetArray(Ctx& c) {
    const u32 attr = c.r[3], base = c.r[4];
    const u8 stride = static_cast<u8>(c.r[5]);
    if (attr == 9) {
        hudState().posArrayBase = base;
        hudState().posArrayStride = stride;
    }
    interp::GxCapture& capture = interp::gxCapture();
    const u32 offset = capture.tapeOffset();
    GXSetArray(attr, gxHostPtr(base), 0, stride, 0);
    capture.noteArray(offset, attr, base, stride);
}

void gxFlush(Ctx&) { GXFlush(); }
void gxPixModeSync(Ctx&) { GXPixModeSync(); }
void gxInvalidateTexAll(Ctx&) { GXInvalidateTexAll(); }
void gxInvalidateVtxCache(Ctx&) {
    GXInvalidateVtxCache();
    interp::gxCapture().noteInvalidateVtxCache();
}
void gxDrawDone(Ctx&) {
    frame::runWithGuestHeld([] { GXDrawDone(); });
}
void gxSetDrawDone(Ctx&) {}
void gxWaitDrawDone(Ctx&) {}
void gxSetMisc(Ctx&) {}

void gxInit(Ctx& c) {
    if (g_mem) {
        easel_gx_unregister_memory(g_mem);
        easel_gx_register_memory(g_mem, kHostMemSize);
    }
    if (gFifoObject == 0) gFifoObject = hleAlloc(128, 32);
    GXInit(const_cast<void*>(gxHostPtr(c.r[3])), c.r[4]);
    indirectShadow() = IndirectShadow{};
    texGenShadow() = TexGenShadow{};
    c.r[3] = gFifoObject;
}

namespace testing {
void resetGxPipe() {
    if (t_deferred.active) easel_gx_end_record();
    t_deferred = Deferred{};
    threadDraw().open = false;
    threadDraw().holding = false;
    gIrqDraw.open = false;
    gIrqDraw.holding = false;
    threadDraw().refused = false;
    gIrqDraw.refused = false;
    gRefusedReports = 0;
    gShortWarn = Throttle{};
    gHoldBackWarn = Throttle{};
    gEndedWarn = Throttle{};
    gOpen.clear();
    gPending.clear();
    gClassifying = nullptr;
    gRecordingList = false;
}
} // namespace testing

} // namespace recomp
