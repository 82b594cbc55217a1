// The value loop: each recorded value of the newer tape is blended toward its partner, re-viewed,
// snapped or left as captured, by its kind.
#include "recomp/interp/be_fields.h"
#include "recomp/interp/blendable.h"
#include "recomp/interp/mtx_blend.h"
#include "recomp/interp/replay.h"
#include "recomp/interp/replay_state.h"
#include "recomp/interp/replay_switches.h"
#include "recomp/interp/shadow_blend.h"
#include "recomp/interp/tape_helpers.h"
#include "recomp/interp/view_pair.h"

#include <cmath>
#include <iterator>
#include <span>

namespace recomp::interp {

namespace {

// Turns the newer tape b into an in-between frame at alpha, one value at a time, with the older
// tape a as the other end. For each value handleValue leaves the captured words, snaps or shifts
// them, or fills a Decision that sends the value on to writePath. Most choices rest on per-value
// tables of b (partner, group state, wrap mode) and on the shared replay scratch, whose linearFlag
// is set for the value in hand and read further down. While the blend plan records, runValueLoop
// also notes which values need this full path again. runPlannedValueLoop then serves a further
// alpha for the same two tapes, running only those through handleValue and the rest from the
// plan's prepared lists.
bool allFinite(const float* w, u32 n) {
    for (u32 i = 0; i < n; i++)
        if (!std::isfinite(w[i])) return false;
    return true;
}

// The decision for one matrix value.
struct Decision {
    // Stays true except for a HUD matrix that moved too far; a value is blended only when allowed
    // and blendable both hold.
    bool allowed = true;
    bool blendable = false;
    // Stays null unless viewPairPath finds a fast spin, and null makes writePath skip the pivot
    // correction.
    const ViewPair* pivotPair = nullptr;
};

// A draw index past the end of drawPass counts as not being on the shadow pass.
bool onShadowPass(const Tape& b, const TapeValue& v) { return v.draw < b.drawPass.size() && b.drawPass[v.draw] == 1; }

// On the shadow pass with a valid shadow blend, finite words on both sides are enough. Otherwise
// isBlendable compares the raw words, with -1 in the place where the normal-matrix path passes a
// measured spin.
bool genericTest(const Tape& b, const TapeValue& v, const float* wa, const float* wb, u32 n) {
    if (onShadowPass(b, v) && shadowBlend().valid) return allFinite(wa, n) && allFinite(wb, n);
    return isBlendable(v.kind, wa, wb, static_cast<u16>(n), -1.0f);
}

// True only if the partner table sends v's view to exactly the view p was captured under. A view
// id past the table or a negative entry fails, and the caller then compares the raw words instead
// of going through the view pair.
bool viewsMapped(const TapeValue& v, const TapeValue& p) {
    const std::vector<s32>& t = replayScratch().viewPartner;
    return v.view < t.size() && t[v.view] >= 0 && t[v.view] == static_cast<s32>(p.view);
}

// The view-pair path of a 12-word position matrix.
void viewPairPath(const Tape& a, Tape& b, u32 index, const TapeValue& p, const float* wa, const float* wb, float alpha,
                  Decision& d) {
    ReplayScratch& s = replayScratch();
    const ReplaySwitches& sw = replaySwitches();
    const TapeValue& v = b.values[index];
    const ViewPair* vp = viewPair(&a, p.view, b, v.view, alpha);
    // Without a usable pair, or across a camera cut, the camera motion can't be taken out, so the
    // raw words are tested and pivotPair stays null.
    if (!vp || !vp->valid || vp->cut) {
        d.blendable = isBlendable(v.kind, wa, wb, v.words, -1.0f);
        return;
    }
    const s32 partnerIndex = b.partner[index];
    PairForms f;
    // From here on the tests use the two forms in f and not wa and wb. The false marks a position
    // matrix; the normal path in handleValue passes true.
    pairForms(*vp, a, partnerIndex, wa, b, static_cast<s32>(index), wb, false, f);
    // The instance stage measured the same turn of its members.
    const float measured = index < s.spinWaiver.size() && !std::isnan(s.spinWaiver[index])
                               ? s.spinWaiver[index]
                               : trackSpin(&a, partnerIndex, b, static_cast<s32>(index), *f.a, *f.b);
    const float spin = spinFloor(v.scopeFlagA, measured);
    // A break in handedness or mirroring rules out both the pivot correction and the two fix steps
    // below.
    const bool brk = handednessBreak(*f.a, *f.b) || mirrorBreak(v.scopeFlagA, *f.a, *f.b);
    // With the pivotMembers switch on, shared is false for each value, so shared owners can get
    // the pivot correction too but lose the second agreement test.
    const bool shared = !sw.pivotMembers && index < b.sharedOwner.size() && b.sharedOwner[index];
    if (!s.linearFlag && spin > 60 && !brk && !shared) d.pivotPair = vp;
    const bool logged = s.groupLogActive && index < s.groupFlags.size() && s.groupFlags[index] != 0;
    // Measured before the two fixes, so the log counts the turn as pairForms gave it.
    const bool turned = logged && rotationAngle(*f.a, *f.b) > 90;
    bool flipped = false, untwisted = false;
    if (!brk) {
        flipped = fixAxisFlip(f);
        untwisted = fixSymmetryTurn(f);
    }
    const float* pivot = findPivot(b, v);
    const float step = pivotStep(f.a->m, f.b->m, pivot);
    const ReplayArrays ra = replayArrays(a), rb = replayArrays(b);
    // Stored whether or not the value ends up blended: when this tape is later passed as a, the
    // line below reads the step back through the partner index as the previous step. Without a
    // cache that previous step is -1.
    if (rb.stepCache) rb.stepCache[index] = step;
    const float prev = ra.stepCache ? ra.stepCache[partnerIndex] : -1.0f;
    // Group state 2 skips the agreement test; the value is blended whatever its step or spin.
    if (s.linearFlag) {
        d.blendable = true;
    } else {
        d.blendable = matricesAgree(*f.a, *f.b, originDistance(wb, pivot), prev, spin, v.scopeFlagA, pivot);
        const u8 state = rb.groupState ? rb.groupState[index] : 0;
        // Second chance for a shared owner in group state 0 when screw is on: the test is repeated
        // with an origin distance of 1e9 and no previous step, while spin, flag and pivot stay as
        // they were. It needs a jumpHold table with 0 for this value; without the table the
        // refusal stands.
        if (!d.blendable && state == 0 && shared && sw.screw)
            d.blendable = rb.jumpHold && rb.jumpHold[index] == 0 &&
                          matricesAgree(*f.a, *f.b, 1e9f, -1.0f, spin, v.scopeFlagA, pivot);
    }
    if (logged) {
        GroupLogX& x = s.groupX[v.owner];
        // Counts each logged value that got past the view-pair check; snapped goes up only for
        // those that failed the agreement test.
        x.excluded++;
        x.snapped += !d.blendable;
        if (!s.linearFlag) {
            x.flipped += flipped;
            x.untwisted += untwisted;
            x.turn90 += turned;
        }
        x.policy = rb.groupState ? rb.groupState[index] : 0;
    }
}

// Builds the blended words in out, corrects them, then writes them over b's words. The first
// branch that fits fills out, and the later steps only move the translation column or rescale a
// light direction, so they have to follow it. The caller must have made sure that wa and wb hold n
// words each.
void writePath(const Tape& a, Tape& b, u32 index, const TapeValue& p, const float* wa, const float* wb, u32 n,
               float alpha, const Decision& d) {
    ReplayScratch& s = replayScratch();
    const ReplaySwitches& sw = replaySwitches();
    const TapeValue& v = b.values[index];
    float out[16];
    // Plain word-by-word blend and the last resort below: 2 and 6 at alpha 0.25 give 3. If either
    // side is not finite, the newer word is taken, so one bad word doesn't spread.
    auto lerpAll = [&] {
        for (u32 i = 0; i < n; i++) out[i] = std::isfinite(wa[i]) && std::isfinite(wb[i]) ? wa[i] + (wb[i] - wa[i]) * alpha : wb[i];
    };
    // On the shadow pass the first four projection words are blended, while words 4 and 5 come
    // from the newer frame.
    if (v.kind == kProj && n == 6 && onShadowPass(b, v)) {
        for (u32 i = 0; i < 4; i++) out[i] = wa[i] + (wb[i] - wa[i]) * alpha;
        out[4] = wb[4];
        out[5] = wb[5];
    } else if (v.category == kProjectedTexture) {
        // When the shadow projection can't be blended the newer words are copied, so out is filled
        // on either path.
        if (!blendShadowProjection(p.slot, p.draw, b, v, wb, alpha, out)) std::copy(wb, wb + n, out);
    } else if (!blendMatrixPair(&a, p.view, wa, b, v, wb, alpha, out, b.partner[index], static_cast<s32>(index))) {
        // Reached only when blendMatrixPair declined. Positions are blended as rows of four and
        // normals as rows of three; under linearFlag both drop to lerpAll, as does a failed matrix
        // blend.
        bool done = false;
        if (!s.linearFlag && v.kind == kPos && n == 12) done = blendMatrices(wa, wb, 4, alpha, out);
        else if (!s.linearFlag && v.kind == kNrm && n == 9) done = blendMatrices(wa, wb, 3, alpha, out);
        else if (v.kind == kTex && n == 8) done = blendTexSimilarity(wa, wb, alpha, out);
        if (!done) lerpAll();
    }
    // Own camera: the draw's pivot moves on the straight line between its two places.
    bool ownCam = false;
    // Skipped under linearFlag and for values outside a subview. If screw is on, ownCamPivot has
    // to be on as well.
    if (sw.ownCamInstances != 0 && (sw.ownCamPivot || !sw.screw) && v.inSubview && v.kind == kPos && n == 12 &&
        v.category == kPlain && !s.linearFlag) {
        if (const float* pivot = findPivot(b, v)) {
            ownCam = true;
            float pa[3], pb[3], po[3];
            transformPoint(wa, pivot, pa);
            transformPoint(wb, pivot, pb);
            transformPoint(out, pivot, po);
            // Only the translation changes, so the blended rotation is kept. If the pivot sits at
            // x 10 in the older frame and 20 in the newer, alpha 0.5 wants 15; if out puts it at
            // 14, out[3] grows by 1.
            for (int c = 0; c < 3; c++) out[4 * c + 3] += pa[c] + (pb[c] - pa[c]) * alpha - po[c];
            replayStats().ownCamRigid++;
        }
    }
    // Pivot correction: a fast spinner's draw centre follows the blend of its two world places.
    if (d.pivotPair && v.draw < b.drawCenters.size() && std::isfinite(b.drawCenters[v.draw][0])) {
        // The centre is a point in the draw's own space, and the same point is used for both
        // frames.
        const float* c = b.drawCenters[v.draw].data();
        Mtx34 worldA, worldB;
        // Multiplying by each frame's inverse camera gives world matrices, so the line between pa
        // and pb holds the object's motion without the camera's.
        mulMtx(d.pivotPair->inverseA, wa, worldA);
        mulMtx(d.pivotPair->inverseB, wb, worldB);
        float pa[3], pb[3], w[3], pv[3], po[3];
        transformPoint(worldA, c, pa);
        transformPoint(worldB, c, pb);
        for (int k = 0; k < 3; k++) w[k] = pa[k] + (pb[k] - pa[k]) * alpha;
        // The world point goes through the blended camera, and the translation is then moved by
        // the gap between that place and where out puts the centre.
        transformPoint(d.pivotPair->blended, w, pv);
        transformPoint(out, c, po);
        for (int k = 0; k < 3; k++) out[4 * k + 3] += pv[k] - po[k];
        if (s.groupLogActive && v.owner != 0 && v.scopeFlagA == 0) {
            GroupLogV& gv = s.groupV[v.owner];
            gv.pivoted++;
            const float corr = std::sqrt((pv[0] - po[0]) * (pv[0] - po[0]) + (pv[1] - po[1]) * (pv[1] - po[1]) +
                                         (pv[2] - po[2]) * (pv[2] - po[2]));
            gv.maxCorrection = std::max(gv.maxCorrection, corr);
        }
    }
    // A light's direction length follows the lerp of the two lengths.
    if (v.kind == kLight && n >= 6) {
        // Words 3 to 5 hold the direction. Blending two directions cuts the corner: two of length
        // 2 at right angles meet halfway at about 1.41, and k then brings the length back to 2.
        auto len = [](const float* w) { return std::sqrt(w[3] * w[3] + w[4] * w[4] + w[5] * w[5]); };
        const float la = len(wa), lb = len(wb), lo = len(out);
        // A blended length near zero would make the division blow up, so such a direction is left
        // as blended.
        if (std::isfinite(la) && std::isfinite(lb) && std::isfinite(lo) && lo > 1e-6f && lb > 1e-6f) {
            const float k = (la + (lb - la) * alpha) / lo;
            for (int i = 3; i < 6; i++) out[i] *= k;
        }
    }
    // Only the blend under the view pair depends on alpha: later presents of the pair redo just that.
    if (blendPlan().recording && blendPlan().pendingFilled && (v.kind == kPos || v.kind == kNrm) && !ownCam &&
        !d.pivotPair && v.category != kProjectedTexture)
        planNotedMatrix(v);
    writeValueWords(v, out, n);
    replayStats().blended++;
    // Kept by index in the scratch, apart from the projections without a partner, which
    // handleValue puts in a list of their own.
    if (v.kind == kProj && n == 6) s.blendedProjections.push_back(index);
}

// The rules of the loop for value `index` of b.
void handleValue(const Tape& a, Tape& b, u32 index, float alpha, const Snapper& snapper, const GroupShifter& shifter) {
    ReplayScratch& s = replayScratch();
    const ReplaySwitches& sw = replaySwitches();
    const TapeValue& v = b.values[index];
    // A partner table shorter than the value list reads as unpaired. The line below also checks
    // the index against a, so a.values[pi] may be used wherever paired is true.
    const s32 pi = index < b.partner.size() ? b.partner[index] : -1;
    const bool paired = pi >= 0 && static_cast<size_t>(pi) < a.values.size();
    // Text groups are blended by the text-group replay, except their projections.
    if (v.textGroup != 0 && v.kind != kProj) return;
    // Colours.
    if (v.kind == kColor) {
        // A colour without a partner keeps its captured words.
        if (paired) blendColorValue(a, b, index, alpha);
        return;
    }
    // Switched instances show their matrices as the newer frame has them.
    const u8* policy = replayArrays(b).groupState;
    const u8 state = policy ? policy[index] : 0;
    // Set anew for each value that gets this far, because viewPairPath and writePath read it from
    // the shared scratch. It must be in place before either of them runs.
    s.linearFlag = state == 2 && (v.kind == kPos || v.kind == kNrm);
    float wa[16], wb[16];
    // State 1 never blends: the pair is snapped and then shifted. An unpaired value in state 1
    // goes on to the unpaired rules, as there are no older words to read.
    if (state == 1 && (v.kind == kPos || v.kind == kNrm) && paired) {
        readValueWords(a, a.values[pi], wa);
        readValueWords(b, v, wb);
        snapper(v, wa, wb);
        shifter(v);
        return;
    }
    // World scopes keep their world placement under the blended camera.
    if (v.scopeKind == 2 && paired && (v.kind == kPos || v.kind == kNrm)) {
        // Returns even if reView fails, in which case the captured words stay.
        if (reView(&a, b, v, alpha)) replayStats().reViewed++;
        return;
    }
    // Unpaired values.
    if (!paired) {
        if (v.category == kProjectedTexture && v.words == 12) {
            // Stays null if the main view has no partner, and shadowProjectionUnpaired is called
            // with that null.
            const ViewPair* mainPair = nullptr;
            if (b.mainView < s.viewPartner.size() && s.viewPartner[b.mainView] >= 0)
                mainPair = viewPair(&a, static_cast<u16>(s.viewPartner[b.mainView]), b, b.mainView, alpha);
            float out[12];
            readValueWords(b, v, wb);
            if (shadowProjectionUnpaired(b, v, wb, mainPair, out)) {
                writeValueWords(v, out, 12);
                replayStats().reViewed++;
            }
        } else if (v.kind == kProj && v.words == 6) {
            // Only queued here; the words are left as captured.
            s.unpairedProjections.push_back(index);
        } else if (!shifter(v)) {
            // The shifter gets the first try, and the value is re-viewed only if it declines.
            if (reView(&a, b, v, alpha)) replayStats().reViewed++;
        }
        return;
    }
    const TapeValue& p = a.values[pi];
    // Kinds switched off by TK_INTERP_NOBLEND are only re-viewed.
    if (v.kind < 7 && (sw.noBlend >> v.kind) & 1) {
        // Bit k of noBlend stands for kind k, so a mask of 4 turns off kind 2.
        reView(&a, b, v, alpha);
        return;
    }
    // Vertices.
    if (v.kind == kVerts) {
        // Has to come before the word limit below: in a vertex value, words holds the vertex
        // count, so a block of 100 vertices would be dropped there.
        blendVertexValue(a, b, index, alpha);
        return;
    }
    // Nothing over 16 words is blended.
    if (v.words > 16) return;
    // The limit above keeps both reads within the 16-float arrays. If the two sides give different
    // counts, or none, the value stays as captured.
    const u32 n = readValueWords(b, v, wb);
    if (readValueWords(a, p, wa) != n || n == 0) return;
    Decision d;
    switch (v.kind) {
    case kProj: {
        // Only perspective projections blend: the type word after the six must be 0 in both.
        if (u64{v.offset} + 28 > b.bytes.size() || u64{p.offset} + 28 > a.bytes.size() ||
            load_be32(b.bytes.data() + v.offset + 24) != 0 || load_be32(a.bytes.data() + p.offset + 24) != 0)
            return;
        // Off the shadow pass, a change of over 1 percent in the ratio of word 0 to word 2 leaves
        // the newer projection alone: 1.00 against 1.02 differs by 0.02, over the limit of 0.0102.
        // A zero divisor counts as ratio 0.
        if (!onShadowPass(b, v)) {
            const float ra = wa[2] != 0 ? wa[0] / wa[2] : 0.0f, rb = wb[2] != 0 ? wb[0] / wb[2] : 0.0f;
            if (std::fabs(ra - rb) > 0.01f * std::max(std::fabs(ra), std::fabs(rb))) return;
        }
        d.blendable = genericTest(b, v, wa, wb, n);
        break;
    }
    case kLight:
        // A pair from two different sources, or with changed attenuation, is snapped, so no
        // mixture of two unlike lights is written.
        if (p.src != v.src || LightAttenuationChanged{v, p.offset, a.bytes.data(), b.bytes.data()}()) {
            snapper(v, wa, wb);
            return;
        }
        d.blendable = genericTest(b, v, wa, wb, n);
        break;
    case kTex: {
        // Values past the end of the table have mode 0 and go on to the scroll and generic tests.
        const u8 wrap = index < b.texWrapMode.size() ? b.texWrapMode[index] : 0;
        if (wrap == 2) {
            snapper(v, wa, wb);
            return;
        }
        if (wrap == 1) {
            float out[16];
            for (u32 i = 0; i < n; i++) {
                float dd = wb[i] - wa[i];
                // Takes the known jump out of the translation column before blending. With 0.95
                // older, 0.05 newer and a shift of -1, the difference of -0.9 becomes 0.1, so
                // alpha 0.5 gives 0.0 and not a sweep back through 0.5.
                if (i % 4 == 3 && index < b.texShift.size() && i / 4 < 3) dd -= b.texShift[index][i / 4];
                out[i] = wb[i] - (1.0f - alpha) * dd;
            }
            writeValueWords(v, out, n);
            replayStats().blended++;
            return;
        }
        if (v.category == kPlain) {
            float out[16];
            if (blendTexScroll(wa, wb, n, alpha, out, v.sky)) {
                writeValueWords(v, out, n);
                replayStats().blended++;
                return;
            }
        }
        d.blendable = genericTest(b, v, wa, wb, n);
        break;
    }
    case kPos:
        // A HUD matrix whose x, y and z moves add up to more than 96 is snapped: 60 across and 40
        // down make 100.
        if (v.category == kHud && n == 12)
            d.allowed = std::fabs(wb[3] - wa[3]) + std::fabs(wb[7] - wa[7]) + std::fabs(wb[11] - wa[11]) <= 96;
        if (n == 12 && v.category == kPlain && viewsMapped(v, p)) {
            viewPairPath(a, b, index, p, wa, wb, alpha, d);
        } else if (v.inSubview && n == 12) {
            const float* pivot = findPivot(b, v);
            const float dist = originDistance(wb, pivot), step = pivotStep(wa, wb, pivot);
            if (!isBlendable(kPos, wa, wb, 12, -1.0f)) {
                snapper(v, wa, wb);
                shifter(v);
                return;
            }
            // The step may be a tenth of the distance but at least 20: at distance 500 the limit
            // is 50, at distance 100 it is 20.
            d.blendable = step <= std::max(0.1f * dist, 20.0f);
        } else {
            d.blendable = genericTest(b, v, wa, wb, n);
        }
        break;
    case kNrm:
        if (n == 9 && v.category == kPlain && viewsMapped(v, p)) {
            const ViewPair* vp = viewPair(&a, p.view, b, v.view, alpha);
            if (vp && vp->valid && !vp->cut) {
                PairForms f;
                pairForms(*vp, a, pi, wa, b, static_cast<s32>(index), wb, true, f);
                const float spin = spinFloor(v.scopeFlagA, trackSpin(&a, pi, b, static_cast<s32>(index), *f.a, *f.b));
                // With a handedness break the fixes and the test are both skipped and the normal
                // is accepted.
                if (handednessBreak(*f.a, *f.b)) {
                    d.blendable = true;
                } else {
                    fixAxisFlip(f);
                    fixSymmetryTurn(f);
                    d.blendable = s.linearFlag || isBlendable(kNrm, *f.a, *f.b, 9, spin);
                }
            } else {
                // The same raw test as genericTest, but without its shortcut for the shadow pass.
                d.blendable = isBlendable(v.kind, wa, wb, static_cast<u16>(n), -1.0f);
            }
        } else {
            d.blendable = genericTest(b, v, wa, wb, n);
        }
        break;
    default:
        d.blendable = genericTest(b, v, wa, wb, n);
    }
    if (d.allowed && d.blendable) {
        writePath(a, b, index, p, wa, wb, n, alpha, d);
    } else {
        // Refused values are snapped first and shifted second, the same order as in the early
        // exits for position matrices.
        snapper(v, wa, wb);
        shifter(v);
    }
}

} // namespace

// Runs the full rules over all values of b. When the plan records, its lists are emptied first,
// since the indexes and offsets in them belong to one pair of tapes.
void runValueLoop(const Tape& a, Tape& b, float alpha) {
    BlendPlan& plan = blendPlan();
    const Snapper snapper{&a, b, alpha};
    const GroupShifter shifter{b, alpha, &a};
    if (plan.recording) {
        plan.full.clear();
        plan.matrices.clear();
        plan.batches.clear();
        plan.colours.clear();
        plan.vertices.clear();
        plan.olderPositions.clear();
        plan.lerpWords.clear();
        plan.steadyColoursBlended = plan.steadyColoursSwitched = plan.steadyVertices = 0;
        size_t colours = 0, vertices = 0, vertexWords = 0;
        plan.positionValues = plan.normalValues = 0;
        for (const TapeValue& v : b.values) {
            colours += v.kind == kColor;
            vertices += v.kind == kVerts;
            // A vertex value's words is its vertex count, so three floats of room are set aside
            // per vertex.
            vertexWords += v.kind == kVerts ? 3 * size_t{v.words} : 0;
            plan.positionValues += v.kind == kPos;
            plan.normalValues += v.kind == kNrm;
        }
        plan.colours.reserve(colours);
        plan.vertices.reserve(vertices);
        plan.olderPositions.reserve(vertexWords);
        plan.full.reserve(b.values.size());
    }
    for (u32 index = 0; index < b.values.size(); index++) {
        // Both marks describe the value in hand. One left over from the value before would let
        // writePath note the wrong matrix or keep this value out of the full list.
        plan.pendingFilled = false;
        plan.claimed = false;
        handleValue(a, b, index, alpha, snapper, shifter);
        // What no planned list has claimed must go through handleValue again at the next alpha.
        if (plan.recording && !plan.claimed) plan.full.push_back(index);
    }
    // The last value may have left the flag set, and the scratch outlives this loop.
    replayScratch().linearFlag = false;
}

// Repeats the blend of a recorded pair at another alpha. The plan must have been recorded from
// these same tapes, because it refers to them by index and byte offset.
void runPlannedValueLoop(const BlendPlan& plan, const Tape& a, Tape& b, float alpha) {
    // Each value writes only its own words, so the kinds can go one after the other.
    const Snapper snapper{&a, b, alpha};
    const GroupShifter shifter{b, alpha, &a};
    for (u32 index : plan.full) handleValue(a, b, index, alpha, snapper, shifter);
    std::vector<u8>& out = replayScratch().out;
    // The key packs the older view in the high 16 bits and the newer in the low 16: 0x00030005 is
    // view 3 of a with view 5 of b.
    auto pairOf = [&](u32 key) {
        return viewPair(&a, static_cast<u16>(key >> 16), b, static_cast<u16>(key & 0xFFFF), alpha);
    };
    // Matrices, colours and vertex blocks lie side by side in the copy, which outgrows the core's
    // own caches: going through it once, a window at a time and every kind in each window, each
    // line is fetched once instead of once per kind.
    constexpr u64 kWindow = 16 * 1024;
    // One batch's place in the walk: block is where its next window resumes.
    struct Cursor {
        const MatrixBatch* batch;
        const Mtx34* camera;
        size_t block;
    };
    Cursor cursors[8];
    std::vector<Cursor> more;
    Cursor* batches = cursors;
    // Up to eight batches use the stack array; only more than that cost an allocation.
    if (plan.batches.size() > std::size(cursors)) {
        more.resize(plan.batches.size());
        batches = more.data();
    }
    size_t matrices = plan.matrices.size();
    for (size_t k = 0; k < plan.batches.size(); k++) {
        batches[k] = {&plan.batches[k], &pairOf(plan.batches[k].pairKey())->blended, 0};
        matrices += plan.batches[k].size();
    }
    const std::span<const PlannedColour> colours(plan.colours);
    const std::span<const PlannedVertices> vertices(plan.vertices);
    size_t colour = 0, vertex = 0;
    // Has no bound of its own: it ends once batches, colours and vertices are all used up, which
    // is tested after the work, so even an empty plan makes one pass.
    for (u64 end = kWindow;; end += kWindow) {
        bool left = false;
        for (size_t k = 0; k < plan.batches.size(); k++) {
            Cursor& c = batches[k];
            c.block = c.batch->run(*c.camera, alpha, out.data(), out.size(), c.block, end);
            left |= c.block < c.batch->blocks();
        }
        // Stops at the first colour at or past the window's end and resumes there next time. With
        // offsets 100, 9000 and 20000, the first window (end 16384) takes two and the second takes
        // the third.
        size_t to = colour;
        while (to < colours.size() && colours[to].offsetB < end) to++;
        blendPlannedColours(colours.subspan(colour, to - colour), alpha);
        colour = to;
        for (to = vertex; to < vertices.size() && vertices[to].offsetB < end;) to++;
        lerpPlannedVertices(a, vertices.subspan(vertex, to - vertex), plan.olderPositions.data(), alpha);
        vertex = to;
        if (!left && colour == colours.size() && vertex == vertices.size()) break;
    }
    const ViewPair* pair = nullptr;
    u32 pairKey = 0;
    for (const PlannedMatrix& m : plan.matrices) {
        // Neighbours with the same key share one lookup. The null test covers the first matrix,
        // whose key could equal the initial 0.
        if (!pair || m.pairKey != pairKey) {
            pair = pairOf(m.pairKey);
            pairKey = m.pairKey;
        }
        float words[12];
        lerpPlannedMatrix(*pair, m, plan.lerpWords.data() + m.lerpAt, alpha, words);
        const u32 n = m.normal ? 9 : 12;
        // A matrix that would run past the end of the copy is skipped, not cut short.
        if (u64{m.offset} + 4 * n > out.size()) continue;
        for (u32 i = 0; i < n; i++) storeBeFloat(out.data() + m.offset + 4 * i, words[i]);
    }
    ReplayStats& stats = replayStats();
    // The values in the full list were counted as handleValue ran; this adds the planned ones,
    // with colour and vertex totals taken from the recording.
    stats.blended += static_cast<u32>(matrices);
    stats.colorsBlended += plan.steadyColoursBlended;
    stats.colorsSwitched += plan.steadyColoursSwitched;
    stats.blended += plan.steadyVertices;
    replayScratch().linearFlag = false;
}

} // namespace recomp::interp
