// Value recording: TapeValue records of matrix, light, colour and vertex data of the frame being
// captured, the frame's camera views and the tag log's value lines.
#include "recomp/interp/values.h"

#include "recomp/interp/be_fields.h"
#include "recomp/interp/capture.h"
#include "recomp/interp/capture_state.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/interp/markers.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/shadows/shadow_view.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace recomp::interp {

namespace {

// Notes where each matrix, light, colour and vertex block of the frame lies in the capture buffer,
// as TapeValue records that hold an offset, a kind and a key built from the current scope, source
// and site. All recorders work on the one captureState, and the order of calls matters: a light
// must be the newest value when its colour registers are recorded, and prepareVertexRecord must
// run before recordVertices, which uses up what it stored. Position loads also remember their
// value index per matrix slot, so that a later draw can name its matrix. blendColorWord stands
// apart and mixes two recorded colour words at replay.
constexpr u32 kMaxViews = 65520;


bool lockedOrUntagged() {
    const CaptureState& s = captureState();
    return s.lockedDepth + s.untaggedDepth > 0;
}

// The data [offset, offset + bytes) lies inside what was recorded so far.
bool recorded(u32 offset, u64 bytes) { return offset != kNone && u64{offset} + bytes <= tapeOffset(); }

bool scopedNow() {
    const CaptureState& s = captureState();
    return s.scopeDepth > 0 || s.siteScopeActive;
}

// Seed of the hashed keys made here. Outside any scope the frame seed takes the scope's place.
u64 scopeBase() {
    const TagScope* sc = currentScope();
    return sc ? sc->stable : frameSeed();
}

unsigned long long logFrame() { return static_cast<unsigned long long>(captureState().tagLogFrame); }

const char* kindName(u32 k) {
    // Indexed by kind number, so the order has to follow the first five kinds.
    static const char* const kNames[] = {"pos", "nrm", "tex", "proj", "light"};
    return k < 5 ? kNames[k] : "?";
}

// The index of the frame's view of the guest's current camera matrix, appended when new.
u16 internView() {
    const u32 a = shadowViewMatrixAddress();
    if (a == 0) return kNone16;
    CaptureState& s = captureState();
    TapeView v;
    for (u32 i = 0; i < 12; i++) v.m[i] = flt(rd32(a + 4 * i));
    // Scope and pass go into the hash, so equal cameras in two passes are kept as separate views.
    const u64 h = mix(scopeBase() ^ (u64{s.passIndex} << 48) ^ 0xCA3E7A);
    auto& views = s.work.views;
    auto& keys = s.work.viewKeys;
    const size_t n = views.size();
    // Only the 16 newest views are searched, which bounds the cost per matrix; a camera that
    // returns after more than that is appended again.
    for (size_t back = 0; back < 16 && back < n; back++) {
        const size_t i = n - 1 - back;
        // The low byte holds an occurrence number and not hash bits, so it is left out of the
        // comparison.
        if (((keys[i] ^ h) & ~u64{0xFF}) != 0) continue;
        bool same = true;
        for (int k = 0; k < 12 && same; k++) same = views[i].m[k] == v.m[k];
        if (same) return static_cast<u16>(i);
    }
    // Keeps the index within 16 bits. Once the list is full, new cameras get no view, while recent
    // ones can still be found above.
    if (n >= kMaxViews) return kNone16;
    views.push_back(v);
    keys.push_back((h & ~u64{0xFF}) | (nextOccurrence(s.keyOccurrences, h) & 0xFF));
    return static_cast<u16>(n);
}

// Appends one colour word. The light argument is a value index plus one, so that 0 can mean no
// light.
void recordColor(u32 offset, u32 role, u32 reg, u32 light) {
    CaptureState& s = captureState();
    auto& values = s.work.values;
    TapeValue v;
    v.offset = offset;
    v.words = 1;
    v.kind = kColor;
    v.src = reg;
    v.role = static_cast<u16>(role);
    v.site = s.currentSite;
    v.textGroup = s.currentGroup;
    v.scoped = scopedNow();
    // A colour that belongs to a keyed light takes its key from that light and keeps the one-based
    // index in slot.
    if (light != 0 && values[light - 1].key != 0) {
        const TapeValue& l = values[light - 1];
        v.key = mix((u64{reg} << 20) ^ 0xC01015C01015ull ^ l.key);
        v.scopeKind = l.scopeKind;
        v.slot = light;
    } else {
        v.key = makeKey(kColor, reg, 0, &v.scopeKind);
        // HUD colours without a regular key get one from scope, site, register and a running
        // count, so repeats at one site stay apart in order of arrival. Other colours keep key 0.
        if (v.key == 0 && s.categoryFlag) {
            const u64 h = mix(scopeBase() ^ (0x62DC00000000000ull | reg) ^ (u64{s.currentSite} << 16));
            v.key = mix(h ^ (u64{nextOccurrence(s.keyOccurrences, h) + 1} << 40));
            v.slot = 0;
            v.fallbackKey = 1;
        }
    }
    v.category = s.categoryFlag ? kHud : kPlain;
    values.push_back(v);
}

} // namespace


void recordMatrixLoad(u32 offset, u32 kind, u32 src, u32 slot, u32 words, u32 skip) {
    CaptureState& s = captureState();
    const bool posSlot = kind == kPos && slot % 3 == 0 && slot < 30;
    // Cleared before the early returns: if this load isn't recorded, later draws must not stay
    // tied to the matrix that was in the slot before.
    if (posSlot) s.slotValue[slot / 3] = -1;
    if (offset == kNone || !isCapturing() || lockedOrUntagged()) return;
    // The bytes must be a register load (0x10) that is already complete in the buffer: five header
    // bytes, then four per word.
    if (!recorded(offset, 5 + 4 * u64{words + skip}) || s.buffer[offset] != 0x10) return;
    const u32 k = kind == kPos && s.posAsTexDepth > 0 ? u32{kTex} : kind;
    auto& values = s.work.values;
    const u32 n = static_cast<u32>(values.size());
    TapeValue v;
    // Points past the header and any skipped words: a load at 100 with skip 4 has its data at 121.
    v.offset = offset + 5 + 4 * skip;
    v.words = static_cast<u16>(words);
    v.kind = k;
    v.src = src;
    v.slot = slot;
    v.site = s.currentSite;
    v.key = makeKey(k, src, slot, &v.scopeKind);
    const TagScope* sc = currentScope();
    // Owner, flags and anchor are taken from the scope only for keyed values.
    if (sc && v.key != 0) {
        v.owner = sc->owner;
        v.scopeFlagA = sc->flagA;
        v.scopeFlagC = sc->flagC;
        v.anchor = sc->anchor;
    }
    v.scoped = scopedNow();
    // Projected textures win over the HUD category, and projections never become HUD values.
    if (k == kTex && s.projTexDepth > 0) v.category = kProjectedTexture;
    else if (k != kProj && s.categoryFlag) v.category = kHud;
    v.textGroup = s.currentGroup;
    if (k == kPos && posSlot) {
        // n is the index this record gets from the push_back at the end, so nothing in between may
        // append to values.
        s.slotValue[slot / 3] = static_cast<s32>(n);
        if (words == 12 && judderLogOpen()) s.judderSlotValue[slot / 3] = static_cast<s32>(n);
    } else if (k == kProj) {
        s.lastProjectionValue = static_cast<s32>(n);
    }
    v.inSubview = sc && sc->inSubview;
    // A view is looked up only for values placed by the main camera; plain texture matrices,
    // projections, HUD and subview values go without.
    if (!v.inSubview && v.category != kHud && (v.category == kProjectedTexture || k == kPos || k == kNrm || k == kLight))
        v.view = internView();
    if (tagLogActive()) {
        float t[3] = {0, 0, 0};
        if (words == 12)
            for (int i = 0; i < 3; i++) t[i] = loadBeFloat(s.buffer + v.offset + 4 * (4 * i + 3));
        const bool chain = v.key == 0 || captureSwitches().tagChains;
        std::fprintf(captureSwitches().tagLog, "f%llu #%u %s %s key %016llX site %08X slot %u src %08X depth %d view %d t %.1f %.1f %.1f%s%s\n",
                     logFrame(), n, kindName(k), scopeKindName(v.scopeKind), static_cast<unsigned long long>(v.key), v.site,
                     slot, src, s.scopeDepth, v.view, t[0], t[1], t[2], chain ? " chain " : "",
                     chain ? s.chainText.c_str() : "");
    }
    values.push_back(v);
}

// Reads the graphics commands recorded from offset up to the present end and records the colour
// registers they load. It has to know the length of each command to find the next one.
void recordColorRegisters(u32 offset, u32 lightObject) {
    CaptureState& s = captureState();
    if (offset == kNone || !isCapturing() || lockedOrUntagged()) return;
    const u32 end = tapeOffset();
    const auto& values = s.work.values;
    u32 light = 0;
    // Worked out before the loop, since recordColor appends values and the light would no longer
    // be the last. The size is the light's index plus one, the form recordColor expects.
    if (lightObject != 0 && !values.empty() && values.back().kind == kLight && values.back().src == lightObject)
        light = static_cast<u32>(values.size());
    const u8* b = s.buffer;
    u32 p = offset;
    while (p < end) {
        const u8 op = b[p];
        if (op == 0x00) {
            p += 1;
        } else if (op == 0x08) {
            if (u64{p} + 6 > end) break;
            p += 6;
        } else if (op == 0x10) {
            if (u64{p} + 5 > end) break;
            // The count field holds one less than the number of words, so 0 means one word.
            const u32 count = load_be16(b + p + 1) + 1u;
            const u32 addr = load_be16(b + p + 3);
            if (u64{p} + 5 + 4 * u64{count} > end) break;
            for (u32 k = 0; k < count; k++) {
                const u32 a = addr + k;
                // Takes 0x100A to 0x100D, and 0x603 to 0x673 in steps of 0x10, the colour word of
                // each of the eight lights. Only the light registers are linked to the light
                // value.
                if ((a >= 0x100A && a <= 0x100D) || (a & 0x7FFFFF8F) == 0x603)
                    recordColor(p + 5 + 4 * k, 3, a, (a & 0x1600) == 0x600 ? light : 0);
            }
            p += 5 + 4 * count;
        } else if (op == 0x61) {
            if (u64{p} + 5 > end) break;
            const u32 r = b[p + 1];
            // The offset points at the register byte, so the recorded word holds the register
            // number in its top byte; blendColorWord relies on that for roles 1 and 2.
            if (r >= 0xE0 && r <= 0xE7) recordColor(p + 1, 1, r, 0);
            else if (r == 0xF2) recordColor(p + 1, 2, r, 0);
            p += 5;
        } else {
            // An unknown command has an unknown length, so the walk stops and keeps what it has
            // found.
            break;
        }
    }
}

void recordColorWrite(u32 offset, u32 reg, u32 code) {
    if (!isCapturing() || lockedOrUntagged() || !recorded(offset, 4)) return;
    recordColor(offset, code == 3 ? 3 : code == 2 ? 2 : 1, reg, 0);
}

void recordExtraLights(u32 offset, u32 count) {
    CaptureState& s = captureState();
    if (offset == kNone || !isCapturing() || count == 0 || !recorded(offset, 88 * u64{count} + 4)) return;
    // The header's last byte must equal count, which also turns away counts above 255.
    if (s.buffer[offset] != 0x50 || s.buffer[offset + 3] != count) return;
    s.work.lightBlocks.push_back({offset + 4, count});
    for (u32 j = 0; j < count; j++) {
        // Each light takes 88 bytes after the 4-byte header, and its id lies 36 bytes in: 4 + 36 =
        // 40 for the first.
        const u32 id = load_be32(s.buffer + offset + 40 + 88 * j);
        const bool object = id >= 0x80000000u && id <= 0x817FFFFFu;
        // Ids outside the console's main memory range are tried again with the mask removed:
        // 0xD7001000 becomes 0x80001000. If the result is an address, its object generation goes
        // into the key.
        const u32 t = object ? id : id ^ 0x57000000u;
        const bool tracked = t >= 0x80000000u && t <= 0x817FFFFFu;
        const u32 g = tracked ? objectGeneration(t) : 0;
        // Pushed for id 0 as well, as key 0, so the keys stay in step with the lights of the
        // blocks.
        s.work.lightKeys.push_back(id != 0 ? mix(u64{g} ^ (u64{id} << 20)) : 0);
    }
}

// Takes a snapshot of the state a vertex block needs, because recordVertices may run after scope,
// slot or text group have changed.
void prepareVertexRecord(bool fallback) {
    CaptureState& s = captureState();
    if (!isCapturing()) return;
    VertexPreparation& p = s.prepared;
    p.locked = s.lockedDepth > 0;
    p.textGroup = s.currentGroup;
    // Slots past 9 have no entry in slotValue and read as no matrix.
    p.slotValue = s.currentMatrixSlot <= 9 ? s.slotValue[s.currentMatrixSlot] : -1;
    if (p.locked) return;
    p.site = s.currentSite;
    p.key = makeKey(kVerts, 0, 0, &p.scopeKind);
    const TagScope* sc = currentScope();
    if (p.key != 0 && sc) {
        p.anchor = sc->anchor;
        p.flagB = sc->flagB;
    } else {
        p.anchor = -1;
        p.flagB = 0;
        // The running count keeps repeated draws from one site apart; without fallback they stay
        // at key 0.
        if (p.key == 0 && fallback) {
            const u64 h = mix(scopeBase() ^ (u64{s.currentSite} << 16) ^ 0x500000000002D2Dull);
            p.key = mix(h ^ (u64{nextOccurrence(s.keyOccurrences, h) + 1} << 40));
        }
    }
    if (tagLogActive()) p.chainText = s.chainText;
}

void recordVertices(const VertexBlock& b) {
    CaptureState& s = captureState();
    VertexPreparation& p = s.prepared;
    const bool locked = p.locked;
    // Spent even if the block is refused below, so a lock applies to one call only.
    p.locked = false;
    if (locked) p.key = 0;
    // The count has to fit the 16-bit words field.
    if (b.count == 0 || b.count > 65535 || locked || !isCapturing()) return;
    auto& values = s.work.values;
    const u32 n = static_cast<u32>(values.size());
    TapeValue v;
    v.offset = b.offset;
    // Vertex values reuse fields: words is the vertex count, role the stride and fallbackKey the
    // position offset within a vertex.
    v.words = static_cast<u16>(b.count);
    v.kind = kVerts;
    v.role = static_cast<u16>(b.stride);
    v.fallbackKey = static_cast<u16>(b.posOffset);
    v.view = kNone16;
    v.site = p.site;
    v.scopeKind = p.scopeKind;
    const bool keyed = p.key != 0;
    v.key = keyed ? mix(p.key ^ b.drawHash) : 0;
    const u8 flagB = p.flagB;
    const s32 anchor = p.anchor;
    // The prepared key serves one block; a second call without a new preparation gets key 0.
    p.key = 0;
    p.flagB = 0;
    p.anchor = -1;
    // Colour data is noted only when it lies wholly inside one vertex.
    if (b.colorSize != 0 && b.colorOffset + b.colorSize <= b.stride) {
        v.colorOffset = static_cast<u16>(b.colorOffset);
        v.colorSize = static_cast<u8>(b.colorSize);
    }
    // A nonzero position size marks a flat draw: it becomes a HUD value, keeps that size in src
    // and gets no anchor.
    const bool flat = b.posSize != 0;
    if (flat) {
        v.category = kHud;
        v.src = b.posSize;
        v.posFormat = static_cast<u16>(b.posFormat);
        if (b.texSize != 0 && b.texOffset + b.texSize <= b.stride) {
            v.texOffset = static_cast<u16>(b.texOffset);
            v.texSize = static_cast<u8>(b.texSize);
        }
    }
    if (keyed) v.scopeFlagB = flagB;
    v.anchor = keyed && !flat ? anchor : -1;
    // Without an open draw, the size minus one below would wrap around.
    if (s.work.drawKeys.empty()) {
        // The draw's own hash, not mixed with the pass (openDraw mixes it).
        openDraw(b.drawHash);
    }
    v.draw = static_cast<u32>(s.work.drawKeys.size() - 1);
    v.textGroup = p.textGroup;
    if (p.textGroup != 0) {
        TextGroup& g = s.work.textGroups[p.textGroup - 1];
        // A text group that has already closed is stretched to take in this value: an end of 12
        // with n at 14 becomes 15.
        if (g.end != kNone && g.end <= n) g.end = n + 1;
    }
    p.textGroup = 0;
    v.posMatrixValue = p.slotValue;
    v.projectionValue = b.projectionIndex;
    values.push_back(v);
    if (tagLogActive()) {
        const u8* data = s.buffer + v.offset;
        const u32 color = v.colorOffset != kNone16 ? load_be32(data + v.colorOffset) : 0;
        std::fprintf(captureSwitches().tagLog,
                     "f%llu #%u verts %s key %016llX site %08X slot %u src %08X depth %d view -1 role %u clr %u@%u %08X%s%s\n",
                     logFrame(), n, scopeKindName(v.scopeKind), static_cast<unsigned long long>(v.key), v.site, b.count,
                     b.stride, s.scopeDepth, flat ? 2u : 0u, v.colorSize, v.colorOffset, color, v.key == 0 ? " chain " : "",
                     v.key == 0 ? p.chainText.c_str() : "");
        if (flat && (b.posFormat & 0x100)) {
            // The low three bits are the component type and the next five the fraction bits: 0x133
            // gives type 3, two bytes per component, with 6 fraction bits.
            const u32 type = b.posFormat & 7, frac = (b.posFormat >> 3) & 31;
            const u32 comp = type <= 1 ? 1 : type <= 3 ? 2 : 4;
            float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
            for (u32 i = 0; i < b.count; i++) {
                const u8* pos = data + i * b.stride + b.posOffset;
                for (u32 c = 0; c < 2; c++) {
                    const float x = decodeComponent(pos + c * comp, type, frac);
                    lo[c] = std::min(lo[c], x);
                    hi[c] = std::max(hi[c], x);
                }
            }
            const u32 uv = v.texSize >= 4 ? load_be32(data + v.texOffset) : 0;
            std::fprintf(captureSwitches().tagLog, "f%llu #%u 2d bounds %.2f %.2f %.2f %.2f uv %08X fmt %X n %u\n",
                         logFrame(), n, lo[0], lo[1], hi[0], hi[1], uv, b.posFormat, b.count);
        }
    }
    logDraw("  #%u verts %u stride %u pos@%u", n, b.count, b.stride, b.posOffset);
}

// Returns 0 while nothing is captured or a lock is open.
u64 arrayKey() {
    CaptureState& s = captureState();
    if (!isCapturing() || s.lockedDepth > 0) return 0;
    u8 kind = 0;
    const u64 k = makeKey(kVerts, 0x41525241, 0, &kind);
    if (tagLogActive())
        std::fprintf(captureSwitches().tagLog, "f%llu array %s key %016llX site %08X depth %d chain %s\n", logFrame(),
                     scopeKindName(kind), static_cast<unsigned long long>(k), s.currentSite, s.scopeDepth,
                     s.chainText.c_str());
    return k ^ 0xA77A1;
}

// Matrix ids go up in threes, so id 27 is slot 9; ids from 30 give slots that prepareVertexRecord
// treats as empty.
void setCaptureIndex(u32 matrixId) { captureState().currentMatrixSlot = matrixId / 3; }

s32 lastProjectionIndex() { return captureState().lastProjectionValue; }

// Slot i covers the 12 words from 12 * i, and a partial overlap is enough to forget it: address 20
// with count 8 clears slots 1 and 2.
void invalidateJudderSlots(u32 address, u32 count) {
    CaptureState& s = captureState();
    if (!judderLogOpen() || !isCapturing()) return;
    const u64 end = u64{address} + count;
    for (u32 i = 0; i < 10; i++)
        if (12 * i < end && address < 12 * i + 12) s.judderSlotValue[i] = -1;
}

// Copies all three matrices, so the caller's arrays need not outlive the call.
void setShadowCamera(const float camera[12], const float shadowA[12], const float shadowB[12]) {
    CaptureState& s = captureState();
    if (!isCapturing()) return;
    s.shadowCamera.set = true;
    std::memcpy(s.shadowCamera.camera, camera, sizeof s.shadowCamera.camera);
    std::memcpy(s.shadowCamera.shadowA, shadowA, sizeof s.shadowCamera.shadowA);
    std::memcpy(s.shadowCamera.shadowB, shadowB, sizeof s.shadowCamera.shadowB);
}

namespace {
// lround of a float, without the library call where the float has a fraction part.
s32 roundHalfAway(float v) {
    // From 2^23 up a float has no fraction left. The negated test also sends NaN to lround, away
    // from the cast below.
    if (!(std::fabs(v) < 8388608.0f)) return static_cast<s32>(std::lround(v));
    // The cast cuts toward zero, so f has the sign of v: 2.5 gives 3 and -2.5 gives -3.
    const s32 i = static_cast<s32>(v);
    const float f = v - static_cast<float>(i);
    return f >= 0.5f ? i + 1 : f <= -0.5f ? i - 1 : i;
}
} // namespace

// Blends one big-endian colour word. Equal words return true without touching out, so out must
// already hold the colour; false means the two are too far apart or of different registers, and
// out is again untouched.
bool blendColorWord(u32 role, const u8* a, const u8* b, float alpha, u8* out) {
    const u32 wa = load_be32(a), wb = load_be32(b);
    if (wa == wb) return true;
    auto lerp = [alpha](s32 x, s32 y) { return roundHalfAway((y - x) * alpha + x); };
    u32 r;
    if (role == 1) {
        // The top byte is the register and bit 23 says how its fields are read, so both must
        // match.
        if ((wa >> 24) != (wb >> 24) || ((wa ^ wb) & 0x800000)) return false;
        const bool konst = wb & 0x800000;
        auto field = [konst](u32 w, int shift) {
            // Fields are 11 bits wide and signed unless bit 23 is set: 0x7FF is then -1 and not
            // 2047.
            const s32 f = static_cast<s32>((w >> shift) & 0x7FF);
            return konst || f < 0x400 ? f : f - 0x800;
        };
        r = wb;
        // Both fields are checked before either is blended; one change above 96 rejects the whole
        // word.
        for (int shift : {0, 12}) {
            const s32 fa = field(wa, shift), fb = field(wb, shift);
            if (std::abs(fa - fb) > 96) return false;
        }
        for (int shift : {0, 12}) {
            const s32 f = lerp(field(wa, shift), field(wb, shift));
            // Only the two fields are replaced; the other bits stay as in the newer word.
            r = (r & ~(0x7FFu << shift)) | ((static_cast<u32>(f) & 0x7FF) << shift);
        }
    } else {
        const int bytes = role == 2 ? 3 : 4;
        // Role 2 has the register number in byte 0, so only the last three bytes are colour.
        if (role == 2 && a[0] != b[0]) return false;
        for (int i = 4 - bytes; i < 4; i++)
            if (std::abs(int(a[i]) - int(b[i])) > 96) return false;
        r = wb;
        for (int i = 4 - bytes; i < 4; i++) {
            const int shift = 8 * (3 - i);
            // Byte i sits at shift 8 * (3 - i). A byte going from 100 to 140 at alpha 0.25 becomes
            // 110.
            r = (r & ~(0xFFu << shift)) | (static_cast<u32>(lerp(a[i], b[i]) & 0xFF) << shift);
        }
    }
    out[0] = static_cast<u8>(r >> 24);
    out[1] = static_cast<u8>(r >> 16);
    out[2] = static_cast<u8>(r >> 8);
    out[3] = static_cast<u8>(r);
    return true;
}

} // namespace recomp::interp
