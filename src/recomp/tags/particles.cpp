// Particle identity tracking: stream elements matched to the previous frame's by predicted world
// position and given small stable ids, and point particles whose slot is followed frame to frame to
// tell a new particle (reborn) from a moving one.
#include "recomp/tags/tag_hooks.h"

#include "recomp/interp/capture.h"
#include "recomp/interp/identity.h"
#include "recomp/core/guest_calls.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/log.h"
#include "recomp/release.h"
#include "recomp/shadows/shadow_view.h"

#include <absl/container/flat_hash_map.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace recomp::interp {

namespace {

// Gives particles an identity that lasts from frame to frame and wraps the game's two particle
// functions in scopes that carry it. The stream hook finds the element being drawn, takes its
// position to world space and matches it either against the previous frame's list or by a counter
// kept per address. The point hook keeps one record per guest address and judges from the movement
// whether the slot still holds the same particle. Both work on one shared state, and steadily
// moving point particles leave a short history from which a fresh stream element can borrow a
// velocity. The stream lists must be rolled to the current frame before matching.
struct Vec {
    float x = 0, y = 0, z = 0;
    Vec operator-(const Vec& o) const { return {x - o.x, y - o.y, z - o.z}; }
    Vec operator+(const Vec& o) const { return {x + o.x, y + o.y, z + o.z}; }
    float length2() const { return x * x + y * y + z * z; }
    float length() const { return std::sqrt(length2()); }
    bool finite() const { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }
};

// One element drawn in a frame. The motion is the step from the previous frame and means something
// only when matched is set; otherwise it is zero.
struct StreamRecord {
    u32 id;
    Vec position;
    Vec motion;
    bool matched;
};

struct SiteTwoEntry {
    s32 frame;
    u8 counter;
};

// What was concluded about a slot when it was last drawn. displacement counts only with
// hasDisplacement, and backVector only with back. velocityDriven is carried from record to record,
// so one good fit marks the slot until the table is cleared.
struct PointRecord {
    s32 frame;
    Vec position, velocity, displacement;
    bool hasDisplacement, velocityDriven, reborn, back;
    Vec backVector;
};

struct PointHistoryRecord {
    s32 frame;
    Vec position, velocity;
};

struct Switches {
    bool streamOld = false, pointOld = false;
    std::FILE* streamLog = nullptr;
    std::FILE* pointLog = nullptr;
    int pointPeek = 0;
};

struct Particles {
    std::vector<StreamRecord> previous, current;
    std::vector<bool> claimed;
    absl::flat_hash_map<u32, u32> currentOfElement;
    s64 listFrame = -2;
    u32 idCounter = 0;
    absl::flat_hash_map<u32, SiteTwoEntry> siteTwo;
    absl::flat_hash_map<u32, PointRecord> points;
    std::vector<PointHistoryRecord> history;
    s64 peekFrame = -1;
    int peeked = 0;
};

Particles& state() {
    static Particles* p = new Particles;
    return *p;
}

// Empty until switches() first runs, so the environment is read once and again only after a reset.
std::optional<Switches> gSwitches;

std::FILE* openLog(const char* variable) {
    const char* v = std::getenv(variable);
    // An unset or empty variable and a failed open all give null, which the logging code tests
    // for.
    return v && v[0] ? std::fopen(v, "w") : nullptr;
}

const Switches& switches() {
    if (!gSwitches) {
        Switches s;
        s.streamOld = std::getenv("TK_STREAM_OLD") != nullptr;
        s.pointOld = std::getenv("TK_POINT_OLD") != nullptr;
        s.streamLog = openLog("TK_STREAM_LOG");
        s.pointLog = openLog("TK_POINT_LOG");
        if (const char* v = std::getenv("TK_POINT_PEEK")) s.pointPeek = std::atoi(v);
        gSwitches = s;
    }
    return *gSwitches;
}

// The step is the byte distance between components: 4 for a packed vector, 16 for one whose
// components sit in successive four-float rows.
Vec readVec(u32 address, u32 step) {
    return {flt(rd32(address)), flt(rd32(address + step)), flt(rd32(address + 2 * step))};
}

// A view-space position taken back to the world through the game's view matrix: R^T (p - t).
Vec toWorld(const Vec& p) {
    // The translation sits at 3, 7 and 11, the end of each row. Using the transpose as the inverse
    // holds only while the 3x3 part is a pure rotation.
    const u32 m = shadowViewMatrixAddress();
    float v[12];
    for (u32 i = 0; i < 12; i++) v[i] = flt(rd32(m + 4 * i));
    const Vec q{p.x - v[3], p.y - v[7], p.z - v[11]};
    return {v[0] * q.x + v[4] * q.y + v[8] * q.z, v[1] * q.x + v[5] * q.y + v[9] * q.z,
            v[2] * q.x + v[6] * q.y + v[10] * q.z};
}

// Rolls the lists once per frame; further calls in the same frame do nothing. Only the directly
// preceding frame becomes the previous list, since after a gap its predictions no longer apply.
// claimed must match that list in length because matchStream indexes both together. The initial
// listFrame of -2 keeps frame 0 from passing as a successor.
void startFrame(Particles& s, u32 frame) {
    if (s.listFrame == frame) return;
    if (s.listFrame + 1 == frame) s.previous.swap(s.current);
    else s.previous.clear();
    s.current.clear();
    s.currentOfElement.clear();
    s.claimed.assign(s.previous.size(), false);
    s.listFrame = frame;
}

// The previous frame counts even for unclaimed records, so the id of a particle that has just
// vanished is not handed to another at once.
bool idInUse(const Particles& s, u32 id) {
    for (const StreamRecord& r : s.previous)
        if (r.id == id) return true;
    for (const StreamRecord& r : s.current)
        if (r.id == id) return true;
    return false;
}

// The next free id (1..4095, never one of the previous or current frame); 0 when all are taken.
u32 nextId(Particles& s) {
    // The search goes on from the last id given, and 4096 steps visit the whole ring once,
    // including the 0 that is skipped.
    for (u32 tries = 0; tries < 4096; tries++) {
        s.idCounter = (s.idCounter + 1) % 4096;
        if (s.idCounter != 0 && !idInUse(s, s.idCounter)) return s.idCounter;
    }
    return 0;
}

// Site 1: the element continues the closest unclaimed previous record whose prediction is near.
const StreamRecord* matchStream(Particles& s, u32 element, const Vec& w) {
    // An element drawn twice in a frame gets its first record back and claims no second one. The
    // pointer returned here or below is good only until current next grows.
    if (auto it = s.currentOfElement.find(element); it != s.currentOfElement.end()) return &s.current[it->second];
    s32 best = -1;
    float bestD2 = 0;
    for (size_t i = 0; i < s.previous.size(); i++) {
        if (s.claimed[i]) continue;
        const StreamRecord& r = s.previous[i];
        const Vec predicted = r.matched ? r.position + r.motion : r.position;
        // A record with a known motion is sought near its predicted place: a step of 20 units
        // allows 0.3 * 20 + 8 = 14. One without a motion is sought within 40 units of where it
        // was.
        const float radius = r.matched ? 0.3f * r.motion.length() + 8.0f : 40.0f;
        const float d2 = (w - predicted).length2();
        // A NaN distance fails the first test, so a broken position matches nothing and takes a
        // new id.
        if (d2 <= radius * radius && (best < 0 || d2 < bestD2)) {
            best = static_cast<s32>(i);
            bestD2 = d2;
        }
    }
    StreamRecord rec{0, w, {}, false};
    if (best >= 0) {
        s.claimed[static_cast<size_t>(best)] = true;
        const StreamRecord& r = s.previous[static_cast<size_t>(best)];
        rec.id = r.id;
        rec.motion = w - r.position;
        rec.matched = true;
    } else {
        rec.id = nextId(s);
        if (rec.id == 0) return nullptr; // every id is taken: the element stays unmatched
    }
    s.currentOfElement[element] = static_cast<u32>(s.current.size());
    s.current.push_back(rec);
    return &s.current.back();
}

// Finds a step for an element that has none of its own: first from the nearest matched stream
// record under 80 units away (6400 squared), then from the point particle history. The element's
// own new record is unmatched and so cannot be chosen.
bool borrowMotion(const Particles& s, u32 frame, const Vec& w, Vec& out) {
    const StreamRecord* nearest = nullptr;
    float bestD2 = 6400.0f;
    for (const StreamRecord& r : s.current) {
        if (!r.matched) continue;
        const float d2 = (w - r.position).length2();
        if (d2 < bestD2) {
            bestD2 = d2;
            nearest = &r;
        }
    }
    if (nearest) {
        out = nearest->motion;
        return true;
    }
    float p[3] = {w.x, w.y, w.z}, v[3];
    if (!findHistoryVelocity(frame, p, v)) return false;
    out = {v[0], v[1], v[2]};
    return true;
}

struct PopGuard {
    ~PopGuard() {
        popScope();
        // Cleared on unwinding as well, so that later draws are not given this element as their
        // owner.
        currentStreamElement() = 0;
    }
};

void runStreamElement(Ctx& c, u32 object, bool flagsAC, const Vec* vector) {
    pushScope(kScopeParticle, object, 0x11FB40, 0);
    if (flagsAC) setScopeFlagsAC();
    else setScopeFlagC();
    if (vector) addScopeAnchor(vector->x, vector->y, vector->z);
    PopGuard pop;
    // hook3 takes a nonzero value here as the owner of the scope it opens. For a matched or newly
    // numbered site 1 element this is the id-based word, not the guest address.
    currentStreamElement() = object;
    callOriginal(c, "fn_800F3120");
}

} // namespace

void resetParticleTracking() {
    if (gSwitches) {
        if (gSwitches->streamLog) std::fclose(gSwitches->streamLog);
        if (gSwitches->pointLog) std::fclose(gSwitches->pointLog);
    }
    gSwitches.reset();
    Particles& s = state();
    // Rebuilt in the same storage, so state() keeps returning the same object.
    s.~Particles();
    new (&s) Particles;
}

// Looks for the nearest point particle under 120 units away. A record from the previous frame is
// first moved on by its velocity, while one from this frame is compared where it stands.
bool findHistoryVelocity(u32 frame, const float position[3], float velocity[3]) {
    const Vec w{position[0], position[1], position[2]};
    const PointHistoryRecord* nearest = nullptr;
    float bestD2 = 14400.0f;
    for (const PointHistoryRecord& r : state().history) {
        Vec at;
        if (r.frame == static_cast<s32>(frame) - 1) at = r.position + r.velocity;
        else if (r.frame == static_cast<s32>(frame)) at = r.position;
        else continue;
        const float d2 = (w - at).length2();
        if (d2 < bestD2) {
            bestD2 = d2;
            nearest = &r;
        }
    }
    if (!nearest) return false;
    velocity[0] = nearest->velocity.x;
    velocity[1] = nearest->velocity.y;
    velocity[2] = nearest->velocity.z;
    return true;
}

void pushPointHistory(u32 frame, const float position[3], const float velocity[3]) {
    std::vector<PointHistoryRecord>& h = state().history;
    const s32 oldest = static_cast<s32>(frame) - 1;
    // Records are appended as frames advance, so the front one tells whether there is anything old
    // to erase. Once 4096 remain, new ones are dropped.
    if (!h.empty() && h.front().frame < oldest)
        std::erase_if(h, [oldest](const PointHistoryRecord& r) { return r.frame < oldest; });
    if (h.size() < 4096)
        h.push_back({static_cast<s32>(frame), {position[0], position[1], position[2]}, {velocity[0], velocity[1], velocity[2]}});
}

void hookParticleStream(Ctx& c) {
    static const u32 site1 = toReleaseAddress(0x801201F4), site2 = toReleaseAddress(0x801202F8);
    // The return address tells which of two call sites is running, and so which registers lead to
    // the element. Any other caller gets the game function without a scope.
    const int site = c.lr == site1 ? 1 : c.lr == site2 ? 2 : 0;
    const u32 element = site == 1 ? rd32(c.r[31] + 0x4C) + c.r[27] : site == 2 ? rd32(c.r[31] + 0x48) + c.r[26] : 0;
    if (element == 0) {
        callOriginal(c, "fn_800F3120");
        return;
    }
    if (!isCapturing() || switches().streamOld) {
        runStreamElement(c, element, false, nullptr);
        return;
    }
    Particles& s = state();
    const u32 frame = gxFrameCount();
    const Vec w = toWorld(readVec(element + (site == 1 ? 16 : 64), 16));
    startFrame(s, frame);
    u32 object = element, id = 0;
    bool fresh;
    if (site == 1) {
        const StreamRecord* r = matchStream(s, element, w);
        fresh = !r || !r->matched;
        if (r) {
            id = r->id;
            // Id 5 becomes 0x7F000050 and the largest, 4095, becomes 0x7F00FFF0, all below
            // 0x80000000 and so apart from main-memory addresses.
            object = 0x7F000000u | id << 4;
        }
    } else {
        const u8 counter = static_cast<u8>(rd8(element + 3));
        if (s.siteTwo.size() > 4096) s.siteTwo.clear();
        auto [it, inserted] = s.siteTwo.try_emplace(element, SiteTwoEntry{static_cast<s32>(frame), counter});
        SiteTwoEntry& e = it->second;
        // An element that is new or missed a frame is fresh. A repeat draw in the same frame is
        // not, and in the next frame only a risen counter makes it so: 6 to 5 continues, 1 to 30
        // starts a new particle at the same address.
        if (inserted || e.frame < static_cast<s32>(frame) - 1) {
            fresh = true;
        } else if (e.frame == static_cast<s32>(frame)) {
            fresh = false;
        } else {
            fresh = counter > e.counter;
            if (fresh) bumpObjectGeneration(element);
        }
        e = {static_cast<s32>(frame), counter};
    }
    Vec vector;
    const bool hasVector = fresh && borrowMotion(s, frame, w, vector);
    if (std::FILE* f = switches().streamLog)
        std::fprintf(f, "f%u L%d %08X %08X %.1f %.1f %.1f id %u fresh %d step %d %.1f %.1f %.1f\n", frame, site, element,
                     rd32(element), w.x, w.y, w.z, id, fresh ? 1 : 0, hasVector ? 1 : 0, vector.x, vector.y, vector.z);
    runStreamElement(c, object, true, hasVector ? &vector : nullptr);
}

void hookPointParticles(Ctx& c) {
    const Switches& sw = switches();
    Particles& s = state();
    const u32 a = c.r[3];
    const u32 frame = gxFrameCount();
    if (sw.pointPeek > 0) {
        if (s.peekFrame != frame) {
            s.peekFrame = frame;
            s.peeked = 0;
        }
        if (s.peeked++ < sw.pointPeek)
            log("[point] f%u %08X lr %08X %08X %08X %08X %08X %08X %08X", frame, a, c.lr, rd32(a), rd32(a + 4), rd32(a + 8),
                rd32(a + 12), rd32(a + 16), rd32(a + 20));
    }
    bool back = false;
    Vec backVector;
    if (isCapturing()) {
        const Vec p = readVec(a, 4), v = readVec(a + 12, 4);
        auto it = s.points.find(a);
        // A second draw in the same frame reuses the first answer. Comparing the slot with itself
        // would give a zero step and overwrite the real one.
        if (it != s.points.end() && it->second.frame == static_cast<s32>(frame)) {
            back = it->second.back;
            backVector = it->second.backVector;
        } else {
            const PointRecord* r = it != s.points.end() ? &it->second : nullptr;
            PointRecord n{};
            n.frame = static_cast<s32>(frame);
            n.position = p;
            n.velocity = v;
            float e1 = -1, e2 = -1, e3 = -1;
            bool continuing = false;
            Vec d;
            if (!r) {
                n.reborn = true;
            } else {
                d = p - r->position;
                // Three guesses at the step are measured: the old velocity, the velocity now
                // stored, and a repeat of the last step. Outside the pointOld rule, e1 is only
                // logged.
                e1 = (d - r->velocity).length();
                e2 = (d - v).length();
                e3 = (d - r->displacement).length();
                n.velocityDriven = r->velocityDriven;
                if (r->frame == static_cast<s32>(frame) - 1) {
                    continuing = true;
                    if (sw.pointOld) {
                        // The allowed error is half the old speed but at least 5 units, compared
                        // as squares.
                        n.reborn = e1 * e1 > std::max(r->velocity.length2() / 4.0f, 25.0f);
                    } else {
                        // Tight on purpose of telling velocity movers apart: an old speed of 10
                        // allows an error of 0.06.
                        const bool byVelocity = e2 <= 0.001f * r->velocity.length() + 0.05f;
                        if (byVelocity) n.velocityDriven = true;
                        const bool asBefore = r->hasDisplacement && e3 <= 0.25f * r->displacement.length() + 3.0f;
                        // Reborn when neither guess fits: after a step of 8 units the next may
                        // differ by 5. With no earlier step to compare, only a jump of more than
                        // 30 units counts.
                        n.reborn = !byVelocity && !asBefore && (r->hasDisplacement || d.length() > 30.0f);
                    }
                } else {
                    n.reborn = true;
                }
            }
            n.hasDisplacement = continuing && !n.reborn;
            if (n.hasDisplacement) n.displacement = d;
            if (n.reborn && !n.velocityDriven && !sw.pointOld) {
                // Slots are 24 bytes apart, a position and a velocity of 12 each. A reborn
                // particle has no fit of its own yet, so it takes the mark from an adjoining slot.
                for (u32 neighbour : {a - 24, a + 24}) {
                    auto nb = s.points.find(neighbour);
                    if (nb != s.points.end() && nb->second.velocityDriven) n.velocityDriven = true;
                }
            }
            // The velocity serves as the anchor only when finite and under 200 units long (40000
            // squared).
            if (n.reborn && n.velocityDriven && !sw.pointOld && v.finite() && v.length2() < 40000.0f) {
                n.back = true;
                n.backVector = v;
            }
            if (n.hasDisplacement && n.velocityDriven) {
                const float pp[3] = {p.x, p.y, p.z}, vv[3] = {v.x, v.y, v.z};
                pushPointHistory(frame, pp, vv);
            }
            if (std::FILE* f = sw.pointLog)
                std::fprintf(f,
                             "f%u %08X lr %08X p %.2f %.2f %.2f v %.3f %.3f %.3f e1 %.3f e2 %.3f e3 %.3f last %d reborn %d "
                             "back %d\n",
                             frame, a, c.lr, p.x, p.y, p.z, v.x, v.y, v.z, e1, e2, e3,
                             r ? static_cast<int>(frame) - r->frame : -1, n.reborn ? 1 : 0, n.back ? 1 : 0);
            // A slot seen for the first time has no earlier particle to be told apart from, so its
            // generation stays.
            if (n.reborn && r) bumpObjectGeneration(a);
            // Clearing or inserting can invalidate r, which points into this table, so this must
            // follow its last use.
            if (s.points.size() > 8192) s.points.clear();
            s.points[a] = n;
            back = n.back;
            backVector = n.backVector;
        }
    }
    pushScope(kScopeParticle, a, 0x120C30, 0);
    if (!sw.pointOld) setScopeFlagB();
    if (back) addScopeAnchor(backVector.x, backVector.y, backVector.z);
    struct Pop {
        ~Pop() { popScope(); }
    } pop;
    callOriginal(c, "fn_80120C30");
}

} // namespace recomp::interp
