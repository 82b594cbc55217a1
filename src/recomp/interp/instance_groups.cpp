// Instance groups and jump votes: the position matrices of one model instance vote on whether
// the instance as a whole jumped, and the instance gets one policy (blend, switch, blend linearly).
#include "recomp/interp/blendable.h"
#include "recomp/interp/mtx_blend.h"
#include "recomp/interp/replay.h"
#include "recomp/interp/replay_state.h"
#include "recomp/interp/replay_switches.h"
#include "recomp/interp/capture_switches.h"
#include "recomp/interp/shadow_blend.h"
#include "recomp/interp/tape_helpers.h"
#include "recomp/interp/view_pair.h"
#include "recomp/log.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace recomp::interp {

namespace {

// Decides for each model instance, in a replay between tapes a and b, whether its matrices are
// blended, switched or blended linearly. Paired position matrices with a common owner are gathered
// as members, and their steps and positions give a median and mark outliers. The remaining members
// vote on a jump and are tested for shape, which fills the owner sets in the replay scratch. The
// policy of each value is read from those sets last, so the stages depend on their order. Log
// records gathered on the way stay until writeGroupLogXV prints the rest and ends the logging.
struct Member {
    Member() {} // filled in full where it is made: no zeroing
    u32 value;
    s32 partner;
    // World forms of the partner and the value: the tapes' kept forms, else the member's own.
    const MatrixForm* keptA;
    const MatrixForm* keptB;
    // A null kept pointer selects these copies. Pointing at them directly would dangle, because
    // the members vector moves its elements when it grows.
    MatrixForm ownA, ownB;
    const MatrixForm& a() const { return keptA ? *keptA : ownA; }
    const MatrixForm& b() const { return keptB ? *keptB : ownB; }
    // Null when no pivot was found for the value.
    const float* pivot;
    float step;
    float distance;
    // Where the outlier test places the member: the pivot in world form, or the translation of b's
    // matrix.
    float position[3];
};

// Counts only members that reach the vote; outliers, erratic and held ones are in neither number.
struct Vote {
    u32 jumped = 0, voters = 0;
};

// groups holds indexes into members, and medianStep and outlier run parallel to members. The two
// order vectors keep owners as first met, so loops and logs do not follow hash order.
struct GroupState {
    std::vector<Member> members;
    std::unordered_map<u64, std::vector<u32>> groups;
    std::vector<u64> groupOrder;
    std::vector<float> medianStep;
    std::vector<u8> outlier;
    std::unordered_map<u64, Vote> votes;
    std::vector<u64> voteOrder;
    std::vector<float> scratch, distances;
};

GroupState& groupState() {
    // One per thread, kept for the thread's later replays so that the containers reuse their
    // memory.
    static thread_local GroupState* g = new GroupState;
    return *g;
}

// The element at index n/2 in order (a model's few members are sorted in place).
float median(std::vector<float>& v) {
    // The vector must not be empty and is reordered, so callers pass a scratch copy. For an even
    // count the upper middle is taken: 1, 2, 3, 10 gives 3.
    if (v.size() <= 16) {
        for (size_t i = 1; i < v.size(); i++)
            for (size_t j = i; j > 0 && v[j] < v[j - 1]; j--) std::swap(v[j], v[j - 1]);
    } else {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    }
    return v[v.size() / 2];
}

} // namespace

// The instance stage of a blending replay: fills the instance sets and b's groupState, jumpHold
// and stepCache.
void runInstanceGroups(const Tape& a, Tape& b, float alpha) {
    // The sets switched, fast, skin, screw and linear are only added to in this function, so they
    // must be empty on entry or owners of an earlier replay keep their policy.
    ReplayScratch& s = replayScratch();
    GroupState& g = groupState();
    const ReplaySwitches& sw = replaySwitches();
    const bool trace = captureSwitches().trace;
    // NaN marks values whose spin was not measured; only members overwrite it.
    s.spinWaiver.assign(b.values.size(), std::numeric_limits<float>::quiet_NaN());
    g.members.clear();
    g.groups.clear();
    g.groupOrder.clear();
    g.votes.clear();
    g.voteOrder.clear();
    const bool shadowValid = shadowBlend().valid;

    // Members: paired, tagged position matrices under a usable view pair.
    for (u32 i = 0; i < b.values.size() && i < b.partner.size(); i++) {
        const TapeValue& v = b.values[i];
        const s32 pi = b.partner[i];
        if (v.owner == 0 || pi < 0 || static_cast<size_t>(pi) >= a.values.size()) continue;
        // World scopes (kind 2) and subviews take no part in the vote; subviews have a pass of
        // their own further down.
        if (v.kind != kPos || v.words != 12 || v.category != kPlain || v.inSubview || v.scopeKind == 2) continue;
        if (v.draw < b.drawPass.size() && b.drawPass[v.draw] == 1 && shadowValid) continue;
        const TapeValue& p = a.values[pi];
        // Both matrices are brought to world form through one view pair, so their views must be
        // partners too. A cut between the views leaves the instance without members.
        if (v.view >= s.viewPartner.size() || s.viewPartner[v.view] != static_cast<s32>(p.view)) continue;
        const ViewPair* vp = viewPair(&a, p.view, b, v.view, alpha);
        if (!vp || !vp->valid || vp->cut) continue;
        float wa[16], wb[16];
        if (readValueWords(a, p, wa) != 12 || readValueWords(b, v, wb) != 12) continue;
        auto [it, fresh] = g.groups.try_emplace(v.owner);
        if (fresh) g.groupOrder.push_back(v.owner);
        // The index is read before the append, so it names the member made on the next line.
        it->second.push_back(static_cast<u32>(g.members.size()));
        Member& m = g.members.emplace_back();
        m.value = i;
        m.partner = pi;
        PairForms f;
        pairForms(*vp, a, pi, wa, b, static_cast<s32>(i), wb, false, f);
        // The spares live in the local f and vanish with this iteration, so they are copied and
        // the pointer is left null. The accessors a() and b() work only from here on.
        m.keptA = f.a == &f.spareA ? nullptr : f.a;
        m.keptB = f.b == &f.spareB ? nullptr : f.b;
        if (!m.keptA) m.ownA = f.spareA;
        if (!m.keptB) m.ownB = f.spareB;
        const float* pivot = findPivot(b, v);
        m.pivot = pivot;
        m.step = pivotStep(m.a().m, m.b().m, pivot);
        m.distance = originDistance(wb, pivot);
        if (pivot && sw.screw) {
            transformPoint(m.b().m, pivot, m.position);
        } else {
            m.position[0] = m.b().m[3];
            m.position[1] = m.b().m[7];
            m.position[2] = m.b().m[11];
        }
    }

    // Median step of groups of 4 or more; outliers far from the group's median point.
    g.medianStep.assign(g.members.size(), 1e9f);
    g.outlier.assign(g.members.size(), 0);
    for (u64 owner : g.groupOrder) {
        const std::vector<u32>& list = g.groups[owner];
        if (list.size() < 4) continue;
        g.scratch.clear();
        for (u32 k : list) {
            const Member& m = g.members[k];
            g.scratch.push_back(m.step);
        }
        const float med = median(g.scratch);
        for (u32 k : list) g.medianStep[k] = med;
        float centre[3];
        // Taken per axis as a median, so a few stray members do not drag the centre towards
        // themselves.
        for (int c = 0; c < 3; c++) {
            g.scratch.clear();
            for (u32 k : list) g.scratch.push_back(g.members[k].position[c]);
            centre[c] = median(g.scratch);
        }
        std::vector<float>& dist = g.distances;
        dist.clear();
        for (u32 k : list) {
            const float* p = g.members[k].position;
            dist.push_back(std::sqrt((p[0] - centre[0]) * (p[0] - centre[0]) + (p[1] - centre[1]) * (p[1] - centre[1]) +
                                     (p[2] - centre[2]) * (p[2] - centre[2])));
        }
        // A copy, because median reorders its input and dist[j] has to stay lined up with list[j].
        g.scratch.assign(dist.begin(), dist.end());
        // A median distance of 100 gives a limit of 400; one of 30 would give 120 and is raised to
        // 250, so compact models do not lose members over small offsets.
        const float limit = std::max(4 * median(g.scratch), 250.0f);
        for (size_t j = 0; j < list.size(); j++)
            if (dist[j] > limit) g.outlier[list[j]] = 1;
    }

    // The group log covers each tape once however often it is replayed.
    s.groupLogActive = sw.groupLog && b.number != s.groupLogTape;
    if (s.groupLogActive) {
        s.groupLogTape = b.number;
        // Per value: 1 outlier, 2 erratic, 3 held, 0 otherwise.
        s.groupFlags.assign(b.values.size(), 0);
        s.groupRecords.clear();
        s.groupOrder.clear();
        s.groupX.clear();
        s.groupV.clear();
        for (u64 owner : g.groupOrder) {
            GroupLogRecord& r = s.groupRecords[owner];
            s.groupOrder.push_back(owner);
            for (u32 k : g.groups[owner]) {
                r.members++;
                r.outliers += g.outlier[k];
                const u32 src = b.values[g.members[k].value].src;
                r.srcMin = std::min(r.srcMin, src);
                r.srcMax = std::max(r.srcMax, src);
            }
        }
        // Unpaired matrices never became members, so they need this second walk; they count only
        // for owners that have at least one member.
        for (u32 i = 0; i < b.values.size() && i < b.partner.size(); i++) {
            const TapeValue& v = b.values[i];
            auto it = s.groupRecords.find(v.owner);
            if (it != s.groupRecords.end() && b.partner[i] < 0 && v.kind == kPos && v.words == 12 && v.category == kPlain)
                it->second.unpaired++;
        }
    }

    // Per member: hold, vote, classify.
    const ReplayArrays ra = replayArrays(a), rb = replayArrays(b);
    for (size_t k = 0; k < g.members.size(); k++) {
        Member& m = g.members[k];
        const TapeValue& v = b.values[m.value];
        const u64 owner = v.owner;
        const bool shared = m.value < b.sharedOwner.size() && b.sharedOwner[m.value];
        const float* pivot = m.pivot;
        const float prev = ra.stepCache ? ra.stepCache[m.partner] : -1.0f;
        const float step = m.step;
        // A negative entry means not yet filled. Only the first replay of a tape writes it, and
        // the next tape reads it as the previous step.
        if (rb.stepCache && rb.stepCache[m.value] < 0) rb.stepCache[m.value] = step;
        const float measured = trackSpin(&a, m.partner, b, static_cast<s32>(m.value), m.a(), m.b());
        s.spinWaiver[m.value] = measured;
        const float spin = spinFloor(v.scopeFlagA, measured);
        // Outliers neither vote nor touch jumpHold, though their step and spin have been stored by
        // now.
        if (g.outlier[k]) {
            if (s.groupLogActive) s.groupFlags[m.value] = 1;
            continue;
        }
        const u8 held = ra.jumpHold ? ra.jumpHold[m.partner] : 0;
        // Erratic means moving far on its own. With distance 1000, a step of 400 passes 150 and
        // 250; at a group median of 50 it also passes 210 and is erratic, but at a median of 120
        // the bar is 420, as the whole model is moving.
        const bool erratic = step > 150 && step > 0.25f * m.distance && step > 3 * g.medianStep[k] + 60;
        // The hold is handed on from partner to partner: 16 here, then 15, 14 and so on, keeping
        // the member out of the vote for the 16 tapes that follow. It is derived from a's value,
        // not b's own, so replaying a tape again does not count it down twice.
        if (rb.jumpHold) rb.jumpHold[m.value] = erratic ? 16 : held > 0 ? held - 1 : 0;
        if (held || erratic) {
            if (s.groupLogActive) {
                auto it = s.groupRecords.find(owner);
                if (it != s.groupRecords.end()) {
                    (erratic ? it->second.erratic : it->second.held)++;
                    if (it->second.members >= 4)
                        std::fprintf(sw.groupLog, "E %llu %016llX key %016llX src %08X site %08X %s step %.0f median %.0f dist %.0f\n",
                                     static_cast<unsigned long long>(b.number), static_cast<unsigned long long>(owner),
                                     static_cast<unsigned long long>(v.key), v.src, v.site, erratic ? "erratic" : "held",
                                     step, g.medianStep[k], m.distance);
                }
                s.groupFlags[m.value] = erratic ? 2 : 3;
            }
            // Even without a vote, a turn of more than 170 degrees puts a shared owner among the
            // screw instances.
            if (sw.screw && shared && rotationAngle(m.a(), m.b()) > 170) s.screw.insert(owner);
            continue;
        }
        // The same test runs twice, with the member's distance and previous step, then with a
        // distance of 1e9 and no previous step. Failing only the first is a vote for a jump.
        // Failing both is not: that member goes on to the shape tests, where skewish becomes true.
        const bool near = matricesAgree(m.a(), m.b(), m.distance, prev, spin, v.scopeFlagA, pivot);
        const bool any = matricesAgree(m.a(), m.b(), 1e9f, -1.0f, spin, v.scopeFlagA, pivot);
        auto [vit, freshVote] = g.votes.try_emplace(owner);
        if (freshVote) g.voteOrder.push_back(owner);
        Vote& vote = vit->second;
        vote.voters++;
        if (any && !near) {
            if (trace && vote.jumped == 0)
                log("[interp] tape %llu: instance %016llX jump vote by key %016llX site %08X step %.0f prev %.0f dist %.0f median %.0f (%zu members)",
                    static_cast<unsigned long long>(b.number), static_cast<unsigned long long>(owner),
                    static_cast<unsigned long long>(v.key), v.site, step, prev, m.distance, g.medianStep[k],
                    g.groups[owner].size());
            vote.jumped++;
            if (sw.screw && shared) s.screw.insert(owner);
            continue;
        }
        if (!any && sw.screw && shared) s.screw.insert(owner);
        const bool flat = m.a().degenerate || m.b().degenerate;
        bool skewish, skin, turned = false;
        float d = 1;
        if (m.a().decomposed && m.b().decomposed) {
            const MtxDecomposition& da = m.a().d;
            const MtxDecomposition& db = m.b().d;
            // The absolute dot product of unit quaternions is the cosine of half the angle between
            // them; the sign is dropped because q and -q are the same rotation. Below 0.7071 the
            // turn exceeds 90 degrees, and below 0.087 about 170.
            d = std::fabs(da.qx * db.qx + da.qy * db.qy + da.qz * db.qz + da.qw * db.qw);
            turned = d < 0.7071f;
            if (sw.screw && shared) {
                if (d < 0.087f) s.screw.insert(owner);
                for (int j = 0; j < 3; j++) {
                    const float la = m.a().columns[j], lb = m.b().columns[j];
                    // A column going from 1.0 to 1.4, or back, is past the factor of 1.3.
                    if (std::max(la, lb) > 1.3f * std::min(la, lb)) s.screw.insert(owner);
                }
            }
            skewish = !any || flat || turned;
            auto sheared = [](const MtxDecomposition& x) {
                const float shear = std::max({std::fabs(x.xyShear), std::fabs(x.xzShear), std::fabs(x.yzShear)});
                // With a largest scale of 2, shear above 0.16 counts. The floor keeps the limit
                // above zero for a collapsed matrix.
                const float scale = std::max({std::fabs(x.xScale), std::fabs(x.yScale), std::fabs(x.zScale), 1e-6f});
                return shear > 0.08f * scale;
            };
            skin = flat || sheared(da) || sheared(db);
        } else {
            // Without both decompositions there is no rotation to compare, so the member asks for
            // the linear blend: skewish becomes fast below, and fast with skin leads there.
            skewish = skin = true;
            d = 1;
        }
        bool skew, fast;
        // No rotation leads from a matrix to its mirror image, so such a pair is sent to the
        // linear blend whatever the earlier tests found.
        if (handednessBreak(m.a(), m.b()) || mirrorBreak(v.scopeFlagA, m.a(), m.b())) {
            skew = fast = skin = true;
        } else if (sw.screw && shared) {
            const bool flip = m.a().negative != m.b().negative;
            skewish |= flip;
            skin |= flip;
            // skew goes only into the log and the group record; the policy rests on fast and skin.
            skew = skewish && flip;
            fast = skewish;
        } else {
            skew = false;
            fast = skewish;
        }
        // Both sets are kept per owner, so one member may supply fast and another skin, and
        // together they make the whole instance linear.
        if (fast) s.fast.insert(owner);
        if (skin) s.skin.insert(owner);
        if (s.groupLogActive) {
            auto it = s.groupRecords.find(owner);
            if (it != s.groupRecords.end()) {
                it->second.fast += fast;
                it->second.skin += skin;
                it->second.skew += skew;
                it->second.turn90 += turned;
            }
        }
        if (sw.groupTape == static_cast<s64>(b.number))
            log("[group] tape %llu group %016llX key %016llX near %d any %d flat %d skew %d fast %d skin %d",
                static_cast<unsigned long long>(b.number), static_cast<unsigned long long>(owner),
                static_cast<unsigned long long>(v.key), near, any, flat, skew, fast, skin);
    }

    // Switched: an instance whose members jumped, unless only a clear minority of many did.
    for (u64 owner : g.voteOrder) {
        const Vote& vote = g.votes[owner];
        // Three of eight jumped is a minority (6 < 8) and the instance stays; four of eight
        // switches it. Below four voters a single jump is enough.
        if (vote.jumped > 0 && !(vote.voters >= 4 && 2 * vote.jumped < vote.voters)) {
            s.switched.insert(owner);
            if (trace)
                log("[interp] tape %llu: instance %016llX switched (%u of %u members jumped)",
                    static_cast<unsigned long long>(b.number), static_cast<unsigned long long>(owner), vote.jumped,
                    vote.voters);
        }
    }
    // Own-camera instances whose matrices are sheared blend entry by entry.
    if (sw.ownCamInstances != 0) {
        // These owners cast no vote for the matrices seen here, so shear at either end of a pair
        // decides. An owner already in linear is skipped, which makes the counter below count
        // instances, not matrices.
        for (u32 i = 0; i < b.values.size() && i < b.partner.size(); i++) {
            const TapeValue& v = b.values[i];
            const s32 pi = b.partner[i];
            if (!v.inSubview || v.owner == 0 || pi < 0 || static_cast<size_t>(pi) >= a.values.size() || v.kind != kPos ||
                v.words != 12 || v.category != kPlain || s.linear.count(v.owner))
                continue;
            float wa[16], wb[16];
            if (readValueWords(a, a.values[pi], wa) != 12 || readValueWords(b, v, wb) != 12) continue;
            if (isSheared(wa) || isSheared(wb)) {
                s.linear.insert(v.owner);
                replayStats().ownCamSkinned++;
            }
        }
    }
    // Linear: fast and skinned instances, and screw instances that did not switch.
    for (u64 owner : s.fast)
        if (s.skin.count(owner)) s.linear.insert(owner);
    // Switching takes precedence over a screw. The loop before has no such check, so an owner can
    // be in both switched and linear.
    for (u64 owner : s.screw)
        if (!s.switched.count(owner)) s.linear.insert(owner);
    // The policy of every value.
    if (rb.groupState)
        for (u32 i = 0; i < b.values.size(); i++) {
            // 0 blend, 1 switch, 2 blend linearly. switched is tested first because an owner may
            // be in both sets, and values without an owner stay at 0.
            const u64 owner = b.values[i].owner;
            rb.groupState[i] = owner == 0 ? 0 : s.switched.count(owner) ? 1 : s.linear.count(owner) ? 2 : 0;
        }
    replayStats().instancesSwitched += static_cast<u32>(s.switched.size());
    replayStats().instancesLinear += static_cast<u32>(s.linear.size());
    // G lines.
    if (s.groupLogActive) {
        for (u64 owner : s.groupOrder) {
            const GroupLogRecord& r = s.groupRecords[owner];
            if (r.members <= 3) continue;
            // An owner has no vote entry if its members were all outliers, held or erratic; it is
            // then printed with zero voters.
            const Vote vote = g.votes.count(owner) ? g.votes[owner] : Vote{};
            const int policy = s.switched.count(owner) ? 1 : s.linear.count(owner) ? 2 : 0;
            std::fprintf(sw.groupLog,
                         "G %llu f%u %016llX members %u outliers %u erratic %u held %u voters %u jumped %u fast %u turn90 %u skin %u skew %u unpaired %u src %08X-%08X policy %d\n",
                         static_cast<unsigned long long>(b.number), b.displayCopyFrame ? b.displayCopyFrame : b.gameFrame,
                         static_cast<unsigned long long>(owner), r.members, r.outliers, r.erratic, r.held, vote.voters,
                         vote.jumped, r.fast, r.turn90, r.skin, r.skew, r.unpaired, r.srcMin, r.srcMax, policy);
        }
        std::fflush(sw.groupLog);
    }
}

// Has to follow runInstanceGroups for the same tape, once groupX and groupV have been filled;
// owners with no entry there print no line.
void writeGroupLogXV(const Tape& b) {
    ReplayScratch& s = replayScratch();
    if (!s.groupLogActive) return;
    if (std::FILE* f = replaySwitches().groupLogX) {
        for (u64 owner : s.groupOrder) {
            if (auto it = s.groupX.find(owner); it != s.groupX.end()) {
                const GroupLogX& x = it->second;
                std::fprintf(f, "X %llu %016llX excluded %u snapped %u flipped %u untwisted %u turn90 %u policy %u\n",
                             static_cast<unsigned long long>(b.number), static_cast<unsigned long long>(owner), x.excluded,
                             x.snapped, x.flipped, x.untwisted, x.turn90, x.policy);
            }
            if (auto it = s.groupV.find(owner); it != s.groupV.end())
                std::fprintf(f, "V %llu %016llX pivoted %u max %.1f\n", static_cast<unsigned long long>(b.number),
                             static_cast<unsigned long long>(owner), it->second.pivoted, it->second.maxCorrection);
        }
        std::fflush(f);
    }
    // Cleared even when the second file is not open. Further replays of this tape stay unlogged as
    // well, since groupLogTape already holds its number.
    s.groupLogActive = false;
}

} // namespace recomp::interp
