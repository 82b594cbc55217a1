// Animation kinds, the candidates that fit the picked model, their default picks and the load they build.
#include "recomp/viewer/viewer.h"

#include <cstring>

namespace recomp::viewer {
namespace {

// Turns the selected archive's members into animation choices for the picked model, then packs
// model and choices into a LoadRequest. The functions share ViewerState, where most lists hold
// indices into its members and the picks are positions in those lists. listAnimations comes first,
// once a model is picked; the key pick is then set by the caller, pickDefaultAnimations follows it
// for MDL models, and loadPickedModel reads the result. Reselecting an archive replaces the
// members, so older lists and picks no longer apply.
u32 be16(std::span<const u8> b, u64 at) { return at + 2 <= b.size() ? u32(b[at] << 8 | b[at + 1]) : 0; }
// A read that would pass the end gives 0 instead of touching memory outside the span.
u32 be32(std::span<const u8> b, u64 at) {
    return at + 4 <= b.size() ? u32(b[at]) << 24 | u32(b[at + 1]) << 16 | u32(b[at + 2]) << 8 | b[at + 3] : 0;
}

// substr clamps to the text, so a text shorter than the prefix compares unequal; an empty prefix
// matches everything.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The index is not checked: callers pass values that selectArchive stored in modelMembers or
// animMembers for the current members.
const ArchiveMember& memberAt(s32 i) { return state().members[static_cast<size_t>(i)]; }

// The picked model's member, or null.
const ArchiveMember* pickedModel(ModelKind* kind) {
    const ViewerState& s = state();
    // s.model is a position in modelMembers, not in members; modelKinds runs parallel to it.
    if (s.model < 0 || static_cast<size_t>(s.model) >= s.modelMembers.size()) return nullptr;
    if (kind) *kind = s.modelKinds[static_cast<size_t>(s.model)];
    return &memberAt(s.modelMembers[static_cast<size_t>(s.model)]);
}

bool animationFits(const ArchiveMember& model, s32 member, AnimKind kind, const std::string& prefix, size_t siblings) {
    const ArchiveMember& a = memberAt(member);
    if (nestedArchivePrefix(a.path) != prefix) return false;
    // With several models in one nested archive, the stem must tell whose animation this is: model
    // "boo" accepts "boo_walk" but not "door_walk". A lone model skips this test.
    if (siblings > 1 && !startsWith(fileStem(a.path), fileStem(model.path))) return false;
    return fitsMaterials(kind, a.bytes, model.bytes);
}

// Returns a position in the list, or -1 when it is empty. A stem equal to the key wins, then the
// first stem containing "usual", then the first entry.
s32 companion(const std::vector<s32>& list, const std::string& key) {
    if (list.empty()) return -1;
    if (!key.empty())
        for (size_t i = 0; i < list.size(); ++i)
            if (fileStem(memberAt(list[i]).path) == key) return static_cast<s32>(i);
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string stem = fileStem(memberAt(list[i]).path);
        if (stem.size() > 4 && stem.find("usual") != std::string::npos) return static_cast<s32>(i);
    }
    return 0;
}

} // namespace

const char* animKindName(AnimKind k) {
    // In enum order from 0. animKindFor depends on the same order when it casts 3 + i, so "bck" is
    // 3 in both places.
    static const char* const kNames[] = {"key", "txp", "clk", "bck", "btk", "bpk", "brk", "anm"};
    const auto i = static_cast<u8>(k);
    return i < 8 ? kNames[i] : "";
}

AnimKind animKindFor(std::string_view name, std::span<const u8> b) {
    if (endsWith(name, ".key")) return AnimKind::Key;
    // Too short a file falls through to the later tests and normally ends as None. A .key file
    // gets no size check here; listAnimations makes it.
    if (endsWith(name, ".txp") && b.size() > 11) return AnimKind::Txp;
    if (endsWith(name, ".clk") && b.size() > 11) return AnimKind::Clk;
    if (endsWith(name, ".anm") && b.size() >= 24) return AnimKind::Anm;
    // These four are known by content, not by name: the magic, then three tag bytes at offset 4. A
    // "bpk" tag is i = 2 and gives kind 5.
    if (b.size() >= 32 && std::memcmp(b.data(), "QMD1", 4) == 0) {
        static const char* const kTags[] = {"bck", "btk", "bpk", "brk"};
        for (int i = 0; i < 4; ++i)
            if (std::memcmp(b.data() + 4, kTags[i], 3) == 0) return static_cast<AnimKind>(3 + i);
    }
    return AnimKind::None;
}

AnimKind animKindOf(const ArchiveMember& member) {
    const ViewerState& s = state();
    std::string name = member.path;
    // A disc file that is no archive becomes one member with an empty path, so the disc path
    // supplies the extension.
    if (name.empty() && s.archive >= 0 && static_cast<size_t>(s.archive) < s.archives.size())
        name = s.archives[static_cast<size_t>(s.archive)].path;
    return animKindFor(name, member.bytes);
}

// Cuts after the first ".arc/", so "a/b.arc/c.key" gives "a/b.arc/". Paths without one share the
// empty prefix and count as one group.
std::string nestedArchivePrefix(std::string_view path) {
    if (path.size() <= 4) return {};
    const size_t at = path.find(".arc/");
    return at == std::string_view::npos ? std::string{} : std::string(path.substr(0, at + 5));
}

std::string directoryOf(std::string_view path) {
    const size_t at = path.rfind('/');
    return at == std::string_view::npos ? std::string{} : std::string(path.substr(0, at + 1));
}

void listAnimations() {
    ViewerState& s = state();
    // Cleared before the model check, so that having no model leaves no choices from an earlier
    // one.
    s.choices = AnimationChoices{};
    ModelKind kind{};
    const ArchiveMember* model = pickedModel(&kind);
    if (!model) return;
    AnimationChoices& ch = s.choices;
    const std::string P = nestedArchivePrefix(model->path), D = directoryOf(model->path), S = fileStem(model->path);
    if (kind == ModelKind::Mdl) {
        const u32 J = be16(model->bytes, 8);
        // Counts models of every kind under the same prefix, the picked one included; from 2 on,
        // animationFits asks for a matching stem.
        size_t N = 0;
        for (size_t i = 0; i < s.modelMembers.size(); ++i)
            if (nestedArchivePrefix(memberAt(s.modelMembers[i]).path) == P) ++N;
        std::vector<s32> own, other;
        for (size_t i = 0; i < s.animMembers.size(); ++i) {
            const s32 mi = s.animMembers[i];
            const ArchiveMember& a = memberAt(mi);
            switch (s.animKinds[i]) {
            case AnimKind::Key:
                // A key animation fits when its first word equals the model's half-word at 8.
                // Those from other archives are accepted too, but kept apart so that the model's
                // own come first in ch.key.
                if (a.bytes.size() >= 32 && be32(a.bytes, 0) == J) (nestedArchivePrefix(a.path) == P ? own : other).push_back(mi);
                break;
            case AnimKind::Txp:
            case AnimKind::Clk:
                if (animationFits(*model, mi, s.animKinds[i], P, N))
                    (s.animKinds[i] == AnimKind::Txp ? ch.txp : ch.clk).push_back(mi);
                break;
            default: break;
            }
        }
        ch.key = own;
        ch.key.insert(ch.key.end(), other.begin(), other.end());
    } else if (kind == ModelKind::Bmd) {
        size_t K = 0;
        for (size_t i = 0; i < s.modelMembers.size(); ++i)
            if (s.modelKinds[i] == ModelKind::Bmd && directoryOf(memberAt(s.modelMembers[i]).path) == D) ++K;
        bool anyByStem = false;
        for (size_t i = 0; i < s.animMembers.size(); ++i) {
            const AnimKind k = s.animKinds[i];
            // Relies on Bck to Brk being adjacent in the enum.
            if (k < AnimKind::Bck || k > AnimKind::Brk) continue;
            const ArchiveMember& a = memberAt(s.animMembers[i]);
            if (directoryOf(a.path) != D) continue;
            ch.bmd.push_back(s.animMembers[i]);
            const bool byStem = startsWith(fileStem(a.path), S);
            // ticked must stay parallel to ch.bmd: loadPickedModel reads both with one index.
            ch.ticked.push_back(byStem);
            anyByStem = anyByStem || byStem;
        }
        bool bckKept = false;
        for (size_t i = 0; i < ch.bmd.size(); ++i) {
            // A model alone in its directory takes everything there if no stem matches. Only the
            // first ticked .bck survives: a.bck, b.bck and c.btk all start ticked, then b.bck is
            // cleared.
            if (K < 2 && !anyByStem) ch.ticked[i] = true;
            if (ch.ticked[i] && endsWith(memberAt(ch.bmd[i]).path, ".bck")) {
                if (bckKept) ch.ticked[i] = false;
                bckKept = true;
            }
        }
    } else {
        for (size_t i = 0; i < s.animMembers.size(); ++i)
            if (s.animKinds[i] == AnimKind::Anm && startsWith(fileStem(memberAt(s.animMembers[i]).path), S + "_"))
                ch.room.push_back(s.animMembers[i]);
        // Only when no stem starts with the model's name plus "_" does the whole directory count.
        if (ch.room.empty())
            for (size_t i = 0; i < s.animMembers.size(); ++i)
                if (s.animKinds[i] == AnimKind::Anm && directoryOf(memberAt(s.animMembers[i]).path) == D)
                    ch.room.push_back(s.animMembers[i]);
        // Model "lamp" prefers "lamp_1"; if several members have that stem, the last wins. Without
        // one, the first candidate is picked.
        for (size_t i = 0; i < ch.room.size(); ++i)
            if (fileStem(memberAt(ch.room[i]).path) == S + "_1") ch.roomPick = static_cast<s32>(i);
        if (ch.roomPick < 0 && !ch.room.empty()) ch.roomPick = 0;
    }
}

void pickDefaultAnimations() {
    ViewerState& s = state();
    AnimationChoices& ch = s.choices;
    // Needs keyPick already set, as the texture and colour companions are looked up by its stem.
    // With no key pick the empty key skips the exact match.
    const std::string key = ch.keyPick >= 0 ? fileStem(memberAt(ch.key[static_cast<size_t>(ch.keyPick)]).path) : "";
    ch.txpPick = companion(ch.txp, key);
    ch.clkPick = companion(ch.clk, key);
}

void loadPickedModel() {
    ViewerState& s = state();
    ModelKind kind{};
    const ArchiveMember* model = pickedModel(&kind);
    if (!model) return;
    LoadRequest& r = s.request;
    // Starts afresh, so entries of an earlier request cannot mix with this one.
    r = LoadRequest{};
    r.pending = true;
    const CatalogueArchive* file =
        s.archive >= 0 && static_cast<size_t>(s.archive) < s.archives.size() ? &s.archives[static_cast<size_t>(s.archive)] : nullptr;
    LoadEntry e;
    e.kind = kind;
    e.model = model->bytes;
    e.label = file ? file->path : std::string{};
    // "/a.szp" holding "b.bmd" is labelled "/a.szp:b.bmd"; a bare file keeps just its disc path.
    if (!model->path.empty()) e.label += ":" + model->path;
    const AnimationChoices& ch = s.choices;
    auto attach = [&](s32 member) {
        const ArchiveMember& a = memberAt(member);
        e.attachments.push_back({animKindOf(a), a.path, a.bytes});
    };
    if (kind == ModelKind::Mdl) {
        // The key animation has its own field; the other kinds travel as attachments.
        if (ch.keyPick >= 0) e.keyAnimation = memberAt(ch.key[static_cast<size_t>(ch.keyPick)]).bytes;
        if (ch.txpPick >= 0) attach(ch.txp[static_cast<size_t>(ch.txpPick)]);
        if (ch.clkPick >= 0) attach(ch.clk[static_cast<size_t>(ch.clkPick)]);
    } else if (kind == ModelKind::Bin) {
        if (ch.roomPick >= 0) attach(ch.room[static_cast<size_t>(ch.roomPick)]);
    } else {
        for (size_t i = 0; i < ch.bmd.size(); ++i)
            if (ch.ticked[i]) attach(ch.bmd[i]);
    }
    // Bounds and label are taken from the entry before it is moved into the request, which leaves
    // it unusable.
    const Bounds b = modelBounds(kind, e.model);
    r.boundsMin = {b.minX, b.minY, b.minZ};
    r.boundsMax = {b.maxX, b.maxY, b.maxZ};
    r.label = e.label;
    r.entries.push_back(std::move(e));
    s.ghostModel = file && file->ghost;
    s.detailText.clear();
    s.playing = true;
    // loadRooms sets mode 1 with a fly position. A single model returns to mode 0 at distance 1; a
    // camera already in mode 0 keeps its distance.
    if (s.cameraMode == 1) {
        s.cameraMode = 0;
        s.distance = 1.0f;
    }
}

} // namespace recomp::viewer
