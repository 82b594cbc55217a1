// The viewer's guest heap, the load of a selection and the loaders of the three model kinds.
#include "recomp/viewer/viewer.h"

#include "recomp/log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace recomp::viewer {
namespace {

// Guest addresses of the words that hold the heap pointers, not of the heaps. They pass through
// usData before use.
constexpr u32 kUsSystemHeap = 0x804D94F0, kUsCurrentHeap = 0x804D94F4, kUsRootHeap = 0x804D94F8;

// Reads a big-endian value: bytes 01 2C give 300. Reading past the end gives 0, so a file that is
// too short yields no joints, or a frame count that the callers raise to 1.
u16 be16(std::span<const u8> b, size_t at) { return at + 2 <= b.size() ? u16(b[at] << 8 | b[at + 1]) : 0; }

bool passes(float v) { return std::isfinite(v) && std::fabs(v) < 10000000.0f; }

// The game allocates into the viewer heap while this lives.
struct ViewerHeapCurrent {
    // The order matters: members are initialised as declared, and saved is read through word.
    u32 word, saved;
    ViewerHeapCurrent() : word(usData(kUsCurrentHeap)), saved(rd32(word)) { wr32(word, kHeapObject); }
    ~ViewerHeapCurrent() { wr32(word, saved); }
};

// Starts inside out, so the first value added on an axis becomes both its minimum and its maximum.
// Values that fail passes() are dropped and can't spread a NaN into the bounds. valid() looks at
// the first axis alone and accepts a box of zero width.
struct Box {
    Vec3 min{1e30f, 1e30f, 1e30f}, max{-1e30f, -1e30f, -1e30f};
    bool valid() const { return min[0] <= max[0]; }
    void add(int a, float v) {
        if (!passes(v)) return;
        min[a] = std::min(min[a], v);
        max[a] = std::max(max[a], v);
    }
    float extent() const {
        float e = 0;
        for (int a = 0; a < 3; ++a) e = std::max(e, max[a] - min[a]);
        return std::max(e, 0.0f);
    }
};

Vec3 translation(u32 m) { return {rdf32(m + 12), rdf32(m + 28), rdf32(m + 44)}; }

// Used as a pair with updateJoints: set the frame, update the joints, then read the joint
// matrices. Matrices read between the two calls may still belong to the earlier pose.
void setFrame(Ctx& c, u32 model, float frame) { callGame(c, usFunction(0x8005AA34), {model}, {frame}); }
void updateJoints(Ctx& c, u32 model) { callGame(c, usFunction(0x800589B0), {model, 0}); }

// The "mdl" bounds and follow decision of a model in its key animation, once the loader has posed it.
void mdlBoundsAndFollow(Ctx& c, u32 model, u32 copy, u32 joints, u32 frames, bool keyGiven) {
    ViewerState& s = state();
    LoadRequest& r = s.request;
    Box viewer{r.boundsMin, r.boundsMax};
    const u32 mats = rd32(model + 20);
    const u32 invBind = rd32(copy + 56);
    s.follow = false;
    bool replaced = false;
    if (keyGiven && invBind != 0) {
        Box bind;
        Vec3 bindSum{};
        u32 bindJoints = 0;
        for (u32 j = 0; j < joints; ++j) {
            // Inverting the inverse-bind matrix gives the joint's bind matrix, whose translation
            // is its position in the bind pose. The scratch matrix is overwritten for each joint.
            callGame(c, gameFunction("PSMTXInverse"), {invBind + 48 * j, kBoundsScratch});
            const Vec3 t = translation(kBoundsScratch);
            for (int a = 0; a < 3; ++a) bind.add(a, t[a]);
            // A joint whose inverse-bind matrix holds a NaN or a huge value is left out of the
            // centroid, as out of the box: one would make the follow offset, then the camera, NaN.
            if (!passes(t[0]) || !passes(t[1]) || !passes(t[2])) continue;
            for (int a = 0; a < 3; ++a) bindSum[a] += t[a] / static_cast<float>(joints);
            ++bindJoints;
        }
        Vec3 bindCentre = bindSum;
        // Each term was divided by the full joint count, so skipped joints would pull the centroid
        // towards the origin. With 8 of 10 joints used, all at x = 5, the sum is 4, and 4 * 10 / 8
        // restores 5.
        if (bindJoints > 0 && bindJoints < joints)
            for (int a = 0; a < 3; ++a) bindCentre[a] *= static_cast<float>(joints) / static_cast<float>(bindJoints);
        // The furthest that the given box reaches beyond the bind-pose joints on any side, that
        // is, how far the geometry stands out from the skeleton. Joints up to x = 2 in a box up to
        // 2.5 give at least 0.5. It is added around the animated joints below, as these alone
        // would make too tight a box.
        float margin = 0;
        if (bind.valid() && viewer.valid())
            for (int a = 0; a < 3; ++a)
                margin = std::max({margin, viewer.max[a] - bind.max[a], bind.min[a] - viewer.min[a]});
        Box animated, travel;
        // At most 24 poses, spread evenly with both ends included: 100 frames are sampled from 0
        // to 99 in steps of 99/23, and 10 frames are each sampled once. A single sample divides by
        // 1 instead of 0.
        const u32 samples = std::min<u32>(frames, 24);
        for (u32 j = 0; j < samples; ++j) {
            const float frame = static_cast<float>(j) * static_cast<float>(frames - 1) /
                                static_cast<float>(samples > 1 ? samples - 1 : 1);
            setFrame(c, model, frame);
            updateJoints(c, model);
            Vec3 centroid{};
            for (u32 k = 0; k < joints; ++k) {
                const Vec3 t = translation(mats + 48 * k);
                for (int a = 0; a < 3; ++a) {
                    animated.add(a, t[a]);
                    centroid[a] += t[a] / static_cast<float>(joints);
                }
            }
            if (joints > 0)
                for (int a = 0; a < 3; ++a) travel.add(a, centroid[a]);
        }
        // A model whose longest side is 2 is followed once its centroid's path spans more than 3
        // on some axis. A box around the whole path would leave such a model small in the picture.
        if (travel.valid() && bind.valid() && bindJoints > 0 && viewer.valid() &&
            travel.extent() > 1.5f * viewer.extent()) {
            s.follow = true;
            // The box centre relative to the bind-pose centroid. guestFrame adds the current
            // centroid to it, so the camera keeps aiming at the same part of the body.
            for (int a = 0; a < 3; ++a) s.followOffset[a] = (viewer.min[a] + viewer.max[a]) / 2 - bindCentre[a];
        }
        if (animated.valid())
            for (int a = 0; a < 3; ++a) animated.min[a] -= margin, animated.max[a] += margin;
        // Sampling left the model in its last pose. Going back to frame 0 also decides what the
        // fallback below measures, as it reads the same matrices.
        setFrame(c, model, 0.0f);
        updateJoints(c, model);
        if (animated.valid() && !s.follow) {
            viewer = animated;
            replaced = true;
        }
    }
    if (!replaced)
        for (u32 k = 0; k < joints; ++k) {
            const Vec3 t = translation(mats + 48 * k);
            for (int a = 0; a < 3; ++a) viewer.add(a, t[a]);
        }
    r.boundsMin = viewer.min;
    r.boundsMax = viewer.max;
}

// The "bmd" animations of one entry, bound while the viewer heap is current; false on any failure.
bool bindBmdAnimations(Ctx& c, const LoadEntry& e, LoadedModel& m, u32 data) {
    bool ok = true;
    bool haveBck = false;
    std::vector<const LoadedAnim*> material;
    for (const Attachment& at : e.attachments) {
        // A range test, which relies on AnimKind listing the "bmd" kinds together from Bck to Brk.
        if (at.kind < AnimKind::Bck || at.kind > AnimKind::Brk) continue;
        // One joint animation can be bound, because its calculator goes into a single word. The
        // flag is set after success, so a later Bck still gets its turn when an earlier one
        // failed.
        if (at.kind == AnimKind::Bck && haveBck) continue;
        const u32 copy = copyToGuest(c, at.bytes);
        const u32 obj = copy ? callGame(c, usFunction(0x801C5574), {copy}) : 0;
        if (obj == 0) {
            ok = false;
            continue;
        }
        // The count is signed: 0xFFFF reads as -1 and, like 0 and 1, becomes one frame.
        const s16 f = static_cast<s16>(rd16(obj + 2));
        const u32 frames = f < 2 ? 1u : static_cast<u32>(f);
        // The object's current frame, the same word that animateBmd writes on each frame.
        wr32(obj + 4, 0);
        if (at.kind == AnimKind::Bck) {
            const u32 calc = callGame(c, usFunction(0x801CC844), {rd32(data + 8) & 0xF, obj});
            if (calc == 0) {
                ok = false;
                continue;
            }
            wr32(rd32(rd32(data + 24)) + 88, calc);
            haveBck = true;
        } else {
            const u32 search = at.kind == AnimKind::Btk ? 0x801C97AC : at.kind == AnimKind::Bpk ? 0x801C9080 : 0x801C9F78;
            callGame(c, usFunction(search), {obj, data});
        }
        m.animations.push_back({at.kind, obj, frames, at.path});
    }
    // Pointers into the vector are taken after the last push_back, since growth could move the
    // elements.
    for (const LoadedAnim& a : m.animations)
        if (a.kind != AnimKind::Bck) material.push_back(&a);
    if (material.empty()) return ok;
    const u32 count = rd16(data + 28);
    const u32 array = rd32(data + 32);
    // Material animations need an object of their own on each material, linked at +48 and flagged
    // in the word at +20. This is done before any of them is entered below; a model with joint
    // animation alone has already returned.
    for (u32 i = 0; i < count; ++i) {
        const u32 mat = rd32(array + 4 * i);
        const u32 obj = guestAlloc(c, 192);
        if (mat == 0 || obj == 0) {
            ok = false;
            break;
        }
        callGame(c, usFunction(0x801CA7A4), {obj});
        callGame(c, usFunction(0x801BC7D4), {mat});
        wr32(mat + 48, obj);
        wr32(mat + 20, rd32(mat + 20) | 1);
    }
    for (const LoadedAnim* a : material) {
        const u32 entry = a->kind == AnimKind::Brk ? 0x801C7058 : a->kind == AnimKind::Bpk ? 0x801C6DB0 : 0x801C6E54;
        // Takes the model data first and the animation second, the reverse of the search call in
        // the first loop.
        callGame(c, usFunction(entry), {data, a->address});
    }
    return ok;
}

} // namespace

u32 copyToGuest(Ctx& c, std::span<const u8> bytes) {
    // At least 32 bytes are requested, so an empty input still gets an address and a result of 0
    // means a failed allocation. Bytes past the input are not cleared.
    const u32 size = static_cast<u32>(std::max<size_t>(32, bytes.size()));
    const u32 addr = guestAlloc(c, size);
    if (addr == 0) return 0;
    for (size_t i = 0; i < bytes.size(); ++i) wr8(addr + static_cast<u32>(i), bytes[i]);
    return addr;
}

void storeGuestWords(u32 address, std::span<const u32> words) {
    for (size_t i = 0; i < words.size(); ++i) wr32(address + 4 * static_cast<u32>(i), words[i]);
}

// "a.b/c.d.mdl" gives "c.d": the directory is cut first, so its dots don't count, and then the
// last extension goes.
std::string fileStem(std::string_view path) {
    const size_t slash = path.rfind('/');
    std::string_view rest = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = rest.rfind('.');
    return std::string(dot == std::string_view::npos ? rest : rest.substr(0, dot));
}

bool createModelHeap(Ctx& c) {
    ViewerState& s = state();
    if (s.heapReady) return true;
    const u32 sysWord = usData(kUsSystemHeap), curWord = usData(kUsCurrentHeap), rootWord = usData(kUsRootHeap);
    const u32 sys = rd32(sysWord), cur = rd32(curWord), root = rd32(rootWord);
    // Guest addresses from 0x80000000 up are negative as signed numbers, so this one comparison
    // accepts 0x80000000 to 0x817FFFFF. A root pointer of 0, from before the game has set up its
    // heaps, is refused, as is 0x81800000. heapReady stays false then, and a later load tries
    // again.
    if (static_cast<s32>(root) > static_cast<s32>(0x817FFFFF)) return false;
    for (u32 i = 0; i < 4096; i += 4) wr32(kHeapObject + i, 0);
    callGame(c, usFunction(0x801CEB80), {kHeapObject, kHeapMemory, kHeapSize, root, 0});
    // Puts back both words as they were before the creation call, so the game goes on allocating
    // from its own heaps.
    wr32(sysWord, sys);
    wr32(curWord, cur);
    s.heapReady = true;
    log("[viewer] model heap %08X: %u KiB", kHeapMemory, kHeapSize / 1024);
    return true;
}

bool loadModel(Ctx& c, const LoadEntry& e, LoadedModel& m) {
    ViewerState& s = state();
    const u32 joints = be16(e.model, 8);
    const bool keyGiven = !e.keyAnimation.empty();
    const Bytes key = keyGiven ? e.keyAnimation : makeRestPoseAnimation(joints);
    // Each step is tried if the one before succeeded, and one test then covers all three. Nothing
    // is released on failure.
    const u32 copy = copyToGuest(c, e.model);
    const u32 anim = copy ? copyToGuest(c, key) : 0;
    const u32 model = anim ? guestAlloc(c, 276) : 0;
    if (!copy || !anim || !model) return false;
    // Runs before the word at +56 of the copy is used as a guest address. Header fields such as
    // the joint count are read from the host's bytes, which these calls don't touch.
    callGame(c, usFunction(0x80061B40), {copy});
    callGame(c, usFunction(0x80061A24), {anim});
    {
        ViewerHeapCurrent current;
        callGame(c, gameFunction("__ct__8S3DModelFll"), {model, copy, 0});
    }
    callGame(c, usFunction(0x8005AA3C), {model, anim});
    const u32 mats = rd32(model + 20);
    const u32 invBind = rd32(copy + 56);
    u32 frames = 1;
    if (!keyGiven) {
        for (u32 j = 0; j < joints; ++j) {
            const u32 dst = mats + 48 * j;
            // With no animation to pose the model, its joint matrices are filled directly: the
            // inverse of the inverse-bind matrix is the bind matrix. Models without such matrices
            // get identities.
            if (invBind) callGame(c, gameFunction("PSMTXInverse"), {invBind + 48 * j, dst});
            else callGame(c, gameFunction("PSMTXIdentity"), {dst});
            for (u32 col = 0; col < 3; ++col) {
                float v[3];
                for (u32 row = 0; row < 3; ++row) v[row] = rdf32(dst + 16 * row + 4 * col);
                const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                // A column this short would flatten the joint's geometry along that axis, so it is
                // brought to length 1: (0, 0.0005, 0) becomes (0, 1, 0). A zero column has no
                // direction and would divide by zero, so it stays.
                if (len > 0.0f && len < 0.001f)
                    for (u32 row = 0; row < 3; ++row) wrf32(dst + 16 * row + 4 * col, v[row] / len);
            }
        }
        callGame(c, usFunction(0x80058850), {model});
        m.restPose = true;
    } else {
        setFrame(c, model, 0.0f);
        updateJoints(c, model);
        const u32 f = be16(key, 6);
        frames = f < 2 ? 1 : f;
    }
    // Needs the pose set above. Its follow flag is overwritten by each "mdl" entry, which does no
    // harm in a larger selection because guestFrame follows a single model only.
    mdlBoundsAndFollow(c, model, copy, joints, frames, keyGiven);
    m.model = model;
    m.keyAnimation = anim;
    m.frames = frames;
    m.joints = joints;
    s.animLength = std::max(s.animLength, frames);
    // Clears the animation slots before the attachments fill them: Txp has its address at +44 and
    // its frame at +48, Clk its frame at +268 and its address at +272.
    for (u32 i = 0; i < 128; i += 4) wr32(model + 44 + i, 0);
    wr32(model + 268, 0);
    wr32(model + 272, 0);
    for (const Attachment& at : e.attachments) {
        if (at.kind != AnimKind::Txp && at.kind != AnimKind::Clk) continue;
        // An animation that doesn't fit is left out and the model still loads, whereas running out
        // of heap below fails the whole model.
        if (!fitsMaterials(at.kind, at.bytes, e.model)) {
            log("[viewer] %s does not fit this model's materials: skipped", at.path.c_str());
            continue;
        }
        const u32 a = copyToGuest(c, at.bytes);
        if (a == 0) return false;
        const bool txp = at.kind == AnimKind::Txp;
        callGame(c, usFunction(txp ? 0x8005C8E4 : 0x8005C920), {a});
        wr32(model + (txp ? 44 : 272), a);
        const u32 f = be16(at.bytes, 6);
        const u32 af = f < 2 ? 1 : f;
        m.animations.push_back({at.kind, a, af, at.path});
        // The viewer's clock runs to the longest animation; wrapFrame brings shorter ones back
        // into their own length.
        s.animLength = std::max(s.animLength, af);
    }
    s.detailText = std::to_string(joints) + " joints, " + (keyGiven ? std::to_string(frames) + " frames" : "bind pose");
    return true;
}

namespace {
void placeRoomModel(Ctx& c, u32 object, u32 matrix) {
    const u32 node = rd32(object + 60);
    // The node's own matrix at +84 is filled first, because the next calls take it as an argument.
    callGame(c, gameFunction("PSMTXCopy"), {matrix, node + 84});
    callGame(c, usFunction(0x8001D96C), {object, 0, node + 84});
    callGame(c, usFunction(0x8001CFB4), {object, 0, rd16(node + 4), matrix});
    callGame(c, usFunction(0x8001CFB4), {object, 0, rd16(node + 2), node + 84});
}

void constructRoomAnimator(Ctx& c, u32 animator, u32 object) {
    ViewerHeapCurrent current;
    callGame(c, usFunction(0x8001E7EC), {animator});
    callGame(c, usFunction(0x8001E8EC), {animator, object});
    callGame(c, usFunction(0x8001E938), {animator});
}

// Stores the twelve floats of a 3x4 matrix, the identity for an entry without a placement, so a
// result of 0 can mean nothing but a failed allocation.
u32 storePlacement(Ctx& c, const LoadEntry& e) {
    const u32 matrix = guestAlloc(c, 48);
    if (matrix == 0) return 0;
    const Mat34& p = e.placed ? e.placement : kIdentity34;
    for (u32 i = 0; i < 12; ++i) wrf32(matrix + 4 * i, p[i]);
    return matrix;
}
} // namespace

bool loadRoomModel(Ctx& c, const LoadEntry& e, LoadedModel& m) {
    ViewerState& s = state();
    const u32 copy = copyToGuest(c, e.model);
    const u32 object = copy ? guestAlloc(c, 124) : 0;
    if (!copy || !object) return false;
    for (u32 i = 0; i < 124; i += 4) wr32(object + i, 0);
    callGame(c, usFunction(0x8001CF64), {object});
    callGame(c, usFunction(0x8001D3F4), {object, copy, static_cast<u32>(e.model.size())});
    // The first byte of the object tells whether the game accepted the data; any value but 2
    // counts as a failed load.
    if (rd8(object) != 2) return false;
    const Attachment* anim = nullptr;
    for (const Attachment& at : e.attachments)
        if (at.kind == AnimKind::Anm) {
            anim = &at;
            break;
        }
    m.model = object;
    // A fixed model without a placement needs no matrix. An animated one does even when unplaced,
    // as animateRoom passes it on each frame.
    if (!e.placed && !anim) return true;
    const u32 matrix = storePlacement(c, e);
    if (matrix == 0) return false;
    if (e.placed) placeRoomModel(c, object, matrix);
    m.placement = matrix;
    if (!anim) return true;
    const u32 animator = guestAlloc(c, 792);
    const u32 animObject = animator ? guestAlloc(c, 36) : 0;
    const u32 animCopy = animObject ? copyToGuest(c, anim->bytes) : 0;
    if (!animator || !animObject || !animCopy) return false;
    for (u32 i = 0; i < 792; i += 4) wr32(animator + i, 0);
    constructRoomAnimator(c, animator, object);
    callGame(c, usFunction(0x8001DE1C), {animObject});
    callGame(c, usFunction(0x8001DE90), {animObject, animCopy, static_cast<u32>(anim->bytes.size())});
    callGame(c, usFunction(0x8001E908), {animator, animObject, animCopy});
    // Checks that the animation really took hold. The animator is stored in the model after this,
    // so animateRoom can't be given a half-built one.
    if ((rd32(animator) & 1) == 0 || rd32(animator + 296) == 0) return false;
    const u32 f = rd32(animObject + 16);
    const u32 frames = f == 0 ? 1 : f;
    m.animations.push_back({AnimKind::Anm, animObject, frames, anim->path});
    s.animLength = std::max(s.animLength, frames);
    m.roomAnimator = animator;
    return true;
}

namespace {
// The steps that run the game's code for a "bmd" model; false when its data or objects are missing.
bool loadBinaryModelData(Ctx& c, const LoadEntry& e, LoadedModel& m, bool& animFailed) {
    // The scales are corrected in a copy, which leaves the request's own bytes as they were.
    Bytes patched = e.model;
    fixJointScales(patched);
    const u32 copy = copyToGuest(c, patched);
    if (copy == 0) return false;
    u32 data = 0, model = 0, a = 0, b = 0;
    {
        ViewerHeapCurrent current;
        data = callGame(c, usFunction(0x801C3CC0), {copy, 0x54020000});
        if (data != 0) {
            // A failed animation is reported through animFailed and not the return value, so the
            // model can still be shown without it.
            if (!bindBmdAnimations(c, e, m, data)) animFailed = true;
            model = guestAlloc(c, 160);
            a = guestAlloc(c, 36);
            b = guestAlloc(c, 36);
            if (model && a && b) {
                // r6 is passed as 0 rather than whatever the caller's context held.
                callGame(c, usFunction(0x801C71A4), {model, data, 0x10000, 0});
                callGame(c, usFunction(0x801BFF44), {a, 1024});
                callGame(c, usFunction(0x801BFF44), {b, 1024});
            }
        }
    }
    if (!data || !model || !a || !b) return false;
    m.model = model;
    m.drawBufferA = a;
    m.drawBufferB = b;
    return true;
}
} // namespace

bool loadBinaryModel(Ctx& c, const LoadEntry& e, LoadedModel& m) {
    ViewerState& s = state();
    bool animFailed = false;
    if (!loadBinaryModelData(c, e, m, animFailed)) return false;
    const u32 matrix = storePlacement(c, e);
    if (matrix == 0) return false;
    m.placement = matrix;
    // Done once nothing more can fail, so a model that is dropped doesn't lengthen the shared
    // clock.
    for (const LoadedAnim& a : m.animations) s.animLength = std::max(s.animLength, a.frames);
    if (animFailed) log("[viewer] %s: an animation failed to load", e.label.c_str());
    return true;
}

void loadSelection(Ctx& c) {
    ViewerState& s = state();
    LoadRequest& r = s.request;
    // Cleared before anything can fail; otherwise guestFrame would repeat a failing load on every
    // frame.
    r.pending = false;
    s.models.clear();
    s.follow = false;
    s.animLength = 0;
    s.animFrame = 0;
    s.statusText.clear();
    if (!createModelHeap(c)) {
        s.statusText = s.shownStatus = "game heaps not ready";
        return;
    }
    // Comes after the old models are dropped and before the first new allocation, and the byte
    // count restarts with it.
    callGame(c, usFunction(0x801CF578), {kHeapObject});
    s.heapBytesUsed = 0;
    int failed = 0;
    std::string firstFailed;
    for (const LoadEntry& e : r.entries) {
        LoadedModel m;
        m.kind = e.kind;
        m.label = e.label;
        bool ok = false;
        switch (static_cast<u8>(e.kind)) {
        case 0: ok = loadModel(c, e, m); break;
        case 1: ok = loadRoomModel(c, e, m); break;
        case 2: ok = loadBinaryModel(c, e, m); break;
        // An unknown kind leaves ok false and is counted as a failed entry. One failure doesn't
        // stop the rest from loading.
        default: break;
        }
        if (ok) {
            s.models.push_back(std::move(m));
        } else if (failed++ == 0) {
            firstFailed = e.label;
        }
    }
    // Keeps the upper limit of the clamp below at 0 or more; std::clamp is undefined when that
    // limit is under the lower one.
    if (s.animLength == 0) s.animLength = 1;
    if (const char* fixed = std::getenv("TK_DEV_VIEWER_FRAME"); fixed && *fixed) {
        const long v = std::atol(fixed);
        // With 30 frames, a value of 50 holds frame 29, and text that isn't a number holds frame
        // 0.
        s.animFrame = static_cast<float>(std::clamp<long>(v, 0, static_cast<long>(s.animLength) - 1));
        s.playing = false;
    }
    // Read after the loaders, since "mdl" models change these bounds. The radius is half the
    // diagonal: a box of 6 by 8 by 0 gives 5. The lower limit keeps a single point from giving
    // radius 0, and a box still inside out gets the fixed view instead.
    if (r.boundsMin[0] <= r.boundsMax[0]) {
        float diag = 0;
        for (int a = 0; a < 3; ++a) {
            s.centre[a] = (r.boundsMin[a] + r.boundsMax[a]) / 2;
            diag += (r.boundsMax[a] - r.boundsMin[a]) * (r.boundsMax[a] - r.boundsMin[a]);
        }
        s.radius = std::max(std::sqrt(diag) / 2, 0.001f);
    } else {
        s.centre = {0, 0, 0};
        s.radius = 100.0f;
    }
    if (failed > 0) {
        char text[256];
        std::snprintf(text, sizeof text, "%d of %zu failed to load (first: %s)", failed, r.entries.size(),
                      firstFailed.c_str());
        s.statusText = text;
    }
    if (r.entries.size() != 1) s.detailText = std::to_string(s.models.size()) + " models";
    s.animSummary.clear();
    if (s.models.size() == 1) {
        const LoadedModel& m = s.models[0];
        if (m.kind == ModelKind::Mdl && !m.restPose) s.animSummary = "key " + std::to_string(m.frames) + "f";
        for (const LoadedAnim& a : m.animations) {
            if (!s.animSummary.empty()) s.animSummary += ", ";
            s.animSummary += std::string(animKindName(a.kind)) + " " + fileStem(a.path) + " " +
                             std::to_string(a.frames) + "f";
        }
    } else {
        // A "mdl" posed by a key animation counts even without attachments; one in its rest pose
        // needs an attachment to count.
        const size_t animated = std::count_if(s.models.begin(), s.models.end(), [](const LoadedModel& m) {
            return !m.animations.empty() || (m.kind == ModelKind::Mdl && !m.restPose);
        });
        if (animated > 0) s.animSummary = std::to_string(animated) + " animated models";
    }
    s.shortName = r.entries.size() == 1 ? fileStem(r.label) : r.label;
    s.shownStatus = s.statusText;
    const char* ghost = s.ghostModel ? (s.ghostEffects ? " [ghost layer]" : " [ghost, plain]") : "";
    log("[viewer] loaded %s%s%s: %zu/%zu models, heap %u KiB used, centre %.0f %.0f %.0f radius %.0f%s%s",
        r.label.c_str(), ghost, s.follow ? " [follow]" : "", s.models.size(), r.entries.size(), s.heapBytesUsed / 1024,
        s.centre[0], s.centre[1], s.centre[2], s.radius, s.statusText.empty() ? "" : " - ", s.statusText.c_str());
}

} // namespace recomp::viewer
