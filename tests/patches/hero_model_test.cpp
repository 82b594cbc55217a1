// The hero model analysis and playing as the brother, on synthetic 65-joint models: parents from the
// joint tree, the head from the shapes that draw the cap, the neck by the height rule, the carried
// device, re-analysis when a model changes; the brother's model read from a disc, checked table by
// table, given the hero's sampler count and swapped into the registry and player 2's instance.
#include <gtest/gtest.h>

#include "easel/dvd/dvd.h"
#include "patch_guest.h"
#include "port/settings/settings.h"
#include "recomp/patches/coop.h"
#include "recomp/patches/hero_model.h"
#include "recomp/patches/outfit_recolour.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/patches/play_as_dorvo.h"
#include "recomp/archives/rarc.h"
#include "recomp/core/hle.h"
#include "support/gcm_writer.h"
#include "support/temp_dir.h"
#include "support/captured_output.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace recomp;

// ---- A model file of the game's layout (table fields hold offsets from the start) ----

struct Node {
    // The child and sibling numbers are steps from the node's own place in the tree, with 0 for
    // none. In the default chain the nodes before the last all have child 1, so node 7 leads to
    // node 8.
    u16 joint;
    s16 child, sibling;
};

// buildModel trusts this description and checks nothing, so a test can describe a model whose
// indices point nowhere. The order within a vector gives the index that the other tables use:
// materials name samplers, samplers name textures, draws name a material and a shape.
struct ModelSpec {
    std::vector<float> heights;         // one per joint: the rest position's height
    std::vector<Node> tree;             // empty: a chain 0 -> 1 -> ... -> n-1
    std::vector<std::vector<u8>> textures; // each: a whole header (32 bytes) and texels
    std::vector<std::vector<u8>> samplers; // 8 bytes each
    std::vector<std::vector<u16>> materials; // each: the stage samplers
    std::vector<std::pair<u16, u16>> draws;  // material, shape
    std::vector<std::pair<u16, u16>> shapes; // group count, first group
    std::vector<std::vector<u16>> groups;    // entries
    std::vector<std::vector<u16>> envelopes; // joints
};

// Stores big-endian, as the guest reads it, and keeps the low 16 bits of v. The vector isn't grown
// here, so at + 2 must already lie within it.
void put16(std::vector<u8>& b, size_t at, u32 v) {
    b[at] = static_cast<u8>(v >> 8);
    b[at + 1] = static_cast<u8>(v);
}
void put32(std::vector<u8>& b, size_t at, u32 v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<u8>(v >> (24 - 8 * i));
}
// The reverse of put32. The damage cases use it to follow an offset inside a finished file before
// they overwrite what lies there.
u32 get32(const std::vector<u8>& b, size_t at) {
    return static_cast<u32>(b[at]) << 24 | static_cast<u32>(b[at + 1]) << 16 | static_cast<u32>(b[at + 2]) << 8 | b[at + 3];
}

std::vector<u8> texture(u8 code, u16 w, u16 h, u8 fill) {
    // Texels are stored in 32-byte blocks, so both sides round up to whole blocks. Code 10 at 128
    // x 128 gives 512 bytes a block row times 16 rows, 8192 bytes; the other branch at 4 x 4 gives
    // 32 times 1. These are the lengths that the tests hash, so a change here must be followed
    // there.
    u32 bytes = code == 10 ? ((w * 4 + 28) & ~31u) * ((h + 7) >> 3) : ((w * 8 + 24) & ~31u) * ((h + 3) >> 2);
    std::vector<u8> t(32 + bytes, 0);
    t[0] = code;
    put16(t, 2, w);
    put16(t, 4, h);
    // The fill value shifts the whole pattern, so two textures of one size but different fill hash
    // differently. That is how a model "without the cap" is made.
    for (u32 i = 0; i < bytes; i++) t[32 + i] = static_cast<u8>(fill + i * 7);
    return t;
}

// Writes a zeroed 128-byte header with the counts, then appends the tables one after another and
// notes where each starts in its header field. The result is a file as it lies on the disc, with
// offsets still counted from its start; prepare must run on a guest copy before the analysis can
// follow them.
std::vector<u8> buildModel(const ModelSpec& s) {
    const u32 n = static_cast<u32>(s.heights.size());
    std::vector<u8> f(128, 0);
    put32(f, 0, 0x04B40000);
    put16(f, 8, n);
    put16(f, 12, static_cast<u32>(s.envelopes.size()));
    put16(f, 32, static_cast<u32>(s.textures.size()));
    put16(f, 36, static_cast<u32>(s.samplers.size()));
    put16(f, 40, static_cast<u32>(s.materials.size()));
    put16(f, 42, static_cast<u32>(s.draws.size()));
    // The analysis wants this header word: one test clears it and expects the model to be turned
    // down.
    put32(f, 72, 0x80000000);
    // Pads to a 32-byte boundary, records the offset in the header and returns the table's index
    // in f. It returns an index and not a pointer because later growth may move the vector's
    // storage. An empty table still gets an offset, that of the padded end, so two tables can
    // share one.
    auto table = [&](u32 field, size_t bytes) {
        while (f.size() % 32) f.push_back(0);
        put32(f, field, static_cast<u32>(f.size()));
        const size_t at = f.size();
        f.resize(at + bytes, 0);
        return at;
    };
    size_t at = table(48, 16 * n);
    for (u32 k = 0; k < n; k++) {
        const Node node = s.tree.empty() ? Node{static_cast<u16>(k), static_cast<s16>(k + 1 < n ? 1 : 0), 0} : s.tree[k];
        put16(f, at + 16 * k, node.joint);
        put16(f, at + 16 * k + 2, static_cast<u16>(node.child));
        put16(f, at + 16 * k + 4, static_cast<u16>(node.sibling));
    }
    at = table(56, 48 * n);
    for (u32 k = 0; k < n; k++) { // identity rotation, translation (0, -height, 0)
        // Rows are 16 bytes and columns 4, so the step of 16 * i + 4 * i lands on the diagonal of
        // the 3 x 4 matrix; 0x3F800000 is 1.0f.
        for (int i = 0; i < 3; i++) put32(f, at + 48 * k + 16 * i + 4 * i, 0x3F800000);
        const float t = -s.heights[k];
        // The matrix undoes the joint's rest position, hence the minus sign: a joint at height 62
        // stores -62.0 in row 1, column 3.
        put32(f, at + 48 * k + 16 + 12, __builtin_bit_cast(u32, t));
    }
    // Envelopes are split over two tables: one count byte per envelope here, and the joints of all
    // envelopes run together in the next table. A reader finds envelope e by adding up the counts
    // before it, so both must keep the same order.
    at = table(68, s.envelopes.size());
    size_t listed = 0;
    for (size_t e = 0; e < s.envelopes.size(); e++) {
        f[at + e] = static_cast<u8>(s.envelopes[e].size());
        listed += s.envelopes[e].size();
    }
    at = table(64, 2 * listed);
    for (const auto& e : s.envelopes)
        for (u16 j : e) put16(f, at, j), at += 2;
    // The list of offsets is reserved first and filled in as each texture is appended on its own
    // 32-byte boundary. textureTable stays valid throughout because it is an index.
    const size_t textureTable = table(96, 4 * s.textures.size());
    for (size_t t = 0; t < s.textures.size(); t++) {
        while (f.size() % 32) f.push_back(0);
        put32(f, textureTable + 4 * t, static_cast<u32>(f.size()));
        f.insert(f.end(), s.textures[t].begin(), s.textures[t].end());
    }
    at = table(104, 288 * s.materials.size());
    for (size_t m = 0; m < s.materials.size(); m++) {
        // Byte 7 holds the number of stages, and the sampler index of stage k sits at 34 + 32 * k
        // within the 288-byte material. Stage 1 of material 3 is therefore at 288 * 3 + 34 + 32,
        // the place that one damage case overwrites.
        f[at + 288 * m + 7] = static_cast<u8>(s.materials[m].size());
        for (size_t k = 0; k < s.materials[m].size(); k++) put16(f, at + 288 * m + 34 + 32 * k, s.materials[m][k]);
    }
    at = table(108, 8 * s.samplers.size());
    for (size_t i = 0; i < s.samplers.size(); i++) std::copy(s.samplers[i].begin(), s.samplers[i].end(), f.begin() + at + 8 * i);
    at = table(112, 8 * s.shapes.size());
    for (size_t i = 0; i < s.shapes.size(); i++) put16(f, at + 8 * i + 4, s.shapes[i].first), put16(f, at + 8 * i + 6, s.shapes[i].second);
    at = table(116, 4 * s.draws.size());
    for (size_t i = 0; i < s.draws.size(); i++) put16(f, at + 4 * i, s.draws[i].first), put16(f, at + 4 * i + 2, s.draws[i].second);
    // A group has 12 bytes before its entries and is 32 bytes long, so it has room for ten
    // entries. An entry below the joint count is a joint; from there on it is an envelope, so with
    // 65 joints the entry 65 means envelope 0.
    at = table(52, 32 * s.groups.size());
    for (size_t i = 0; i < s.groups.size(); i++) {
        put16(f, at + 32 * i + 10, static_cast<u32>(s.groups[i].size()));
        for (size_t k = 0; k < s.groups[i].size(); k++) put16(f, at + 32 * i + 12 + 2 * k, s.groups[i][k]);
    }
    return f;
}

// What the game's model set-up does to a loaded copy: table offsets become addresses.
void prepare(u32 model) {
    // Adds the model's address to ten header fields and then to each texture entry. The texture
    // list can be found only after its own field has been moved, hence the order. It must run once
    // per copy, since a second pass would add the address again.
    for (u32 field : {48u, 52u, 56u, 64u, 68u, 96u, 104u, 108u, 112u, 116u}) wr32(model + field, rd32(model + field) + model);
    const u32 textures = rd32(model + 96);
    for (u32 t = 0; t < rd16(model + 32); t++) wr32(textures + 4 * t, rd32(textures + 4 * t) + model);
}

void place(u32 at, const std::vector<u8>& bytes) {
    for (size_t i = 0; i < bytes.size(); i++) wr8(at + static_cast<u32>(i), bytes[i]);
    prepare(at);
}

// The mark fills the six bytes after the texture index, so a test can tell from byte 2 which
// sampler ended up in a slot, even after the samplers have been moved.
std::vector<u8> sampler(u16 texture, u8 mark) { return {static_cast<u8>(texture >> 8), static_cast<u8>(texture), mark, mark, mark, mark, mark, mark}; }

// Heights rising one unit a joint, a clear step at joint 59, the head above.
std::vector<float> heroHeights() {
    // The steps matter more than the heights: joint 58 is at 58, joint 59 at 62 and joint 60 at
    // 71, so the rises are 1, then 4, then 9, and then 1 again up to joint 64 at 75.
    std::vector<float> h(65);
    for (int k = 0; k < 65; k++) h[k] = k <= 58 ? static_cast<float>(k) : k == 59 ? 62.0f : 71.0f + (k - 60);
    return h;
}

// The hero: texture 1 is the cap; draw 1 draws it over joint 60 and envelope 0 (joints 63 and 64).
ModelSpec hero() {
    ModelSpec s;
    s.heights = heroHeights();
    s.textures = {texture(7, 4, 4, 1), texture(10, 128, 128, 3)};
    s.samplers = {sampler(0, 0xA0), sampler(1, 0xA1)};
    s.materials = {{0}, {1}};
    s.shapes = {{1, 0}, {1, 1}};
    s.groups = {{10}, {60, 65}};
    s.envelopes = {{63, 64}};
    s.draws = {{0, 0}, {1, 1}};
    return s;
}

constexpr u32 kHero = 0x80900000;

// Starts each test with a reset guest, an empty analysis cache and no known cap, so a model counts
// as the hero only after the test has given the cap's hash. The analysis and the hashes outlive a
// test, so both are reset again at the end.
class HeroModel : public ::testing::Test {
protected:
    void SetUp() override {
        g = &patchtest::guest();
        patchtest::reset(*g);
        recomp::testing::resetHeroModelAnalysis();
        recomp::testing::resetDorvo();
        recomp::testing::setHeroTextureHashes(0, {});
    }
    void TearDown() override {
        recomp::testing::resetHeroModelAnalysis();
        recomp::testing::resetHeroTextureHashes();
    }
    // Places the hero and takes its texture 1 for the cap.
    void placeHero(const ModelSpec& s, u32 at = kHero) {
        place(at, buildModel(s));
        // Entry 1 of the texture list, 4 bytes in, is the cap. Its 32-byte header is skipped and
        // the 8192 texel bytes of a 128 x 128 texture are hashed. This reads guest memory, so the
        // model must be in place first.
        const u32 cap = rd32(rd32(at + 96) + 4);
        recomp::testing::setHeroTextureHashes(guestFnv1a64(cap + 32, 8192), {});
    }
    tktest::FakeGuest* g = nullptr;
};

// The flags are 0 or 1 per joint, so their sum is the number of head joints.
size_t headCount(const HeroModelInfo& i) {
    size_t n = 0;
    for (u8 b : i.headJoints) n += b;
    return n;
}

// The cap covers joints 60, 63 and 64. In a single chain their common ancestor is joint 60, which
// is the head root, and the neck is then looked for from the heights. With the neck at 59 the head
// is joints 59 to 64, six in all.
TEST_F(HeroModel, TheHeadComesFromTheCapDrawsAndTheNeckFromTheHeights) {
    struct Case {
        const char* what;
        std::function<void(ModelSpec&)> change;
        s32 headRoot, neck;
        size_t head;
    };
    const Case cases[] = {
        {"the step below the head", [](ModelSpec&) {}, 60, 59, 6},
        {"the common ancestor is the neck",
         [](ModelSpec& s) {
             // Joint 59 is now one unit above 58, so it is no longer the neck. Joint 60 is 5
             // higher and joint 61 another 7, which makes the head root itself the neck and leaves
             // five head joints, 60 to 64.
             for (int k = 0; k < 65; k++) s.heights[k] = k <= 59 ? static_cast<float>(k) : k == 60 ? 64.0f : 70.0f + k - 60;
         },
         60, 60, 5},
        {"no step: no neck",
         [](ModelSpec& s) {
             // Without a larger step the head root is still found from the cap, but the neck is -1
             // and no joint is flagged.
             for (int k = 0; k < 65; k++) s.heights[k] = static_cast<float>(k);
         },
         60, -1, 0},
        {"the head in two separate trees",
         [](ModelSpec& s) {
             s.tree.clear();
             for (int k = 0; k < 65; k++) {
                 // Joint 40 ends the first tree, so joints 0 to 40 and 41 to 64 have no ancestor
                 // in common. The cap group below names one joint from each, which leaves neither
                 // a head root nor a neck.
                 const s16 child = (k == 40 || k == 64) ? 0 : 1;
                 const s16 sibling = k == 0 ? 41 : 0; // joint 41 starts a second root tree
                 s.tree.push_back({static_cast<u16>(k), child, sibling});
             }
             s.groups[1] = {30, 60};
             s.envelopes = {};
         },
         -1, -1, 0},
    };
    u32 at = kHero;
    for (const Case& k : cases) {
        ModelSpec s = hero();
        k.change(s);
        placeHero(s, at);
        const HeroModelInfo info = analyseHeroModelNow(at);
        EXPECT_TRUE(info.heroLike) << k.what;
        EXPECT_FALSE(info.carried) << k.what;
        EXPECT_EQ(info.jointCount, 65u) << k.what;
        EXPECT_EQ(info.headRoot, k.headRoot) << k.what;
        EXPECT_EQ(info.neck, k.neck) << k.what;
        EXPECT_EQ(headCount(info), k.head) << k.what;
        if (k.neck >= 0)
            for (s32 j = k.neck; j < 65; j++) EXPECT_EQ(info.headJoints[j], 1) << k.what << " joint " << j;
        // Each case gets a fresh address, because the answer is cached per address and an earlier
        // case could otherwise reply for a later one.
        at += 0x40000;
    }
}

TEST_F(HeroModel, CarriedDeviceAndOtherModels) {
    ModelSpec s = hero();
    placeHero(s);
    // Both hashes are taken from the same placed model, so it has a cap and a carried-device
    // texture at once. That shows which of the two decides. Texture 0 is 4 x 4, hence its 32
    // bytes.
    const u64 cap = guestFnv1a64(rd32(rd32(kHero + 96) + 4) + 32, 8192);
    const u64 first = guestFnv1a64(rd32(rd32(kHero + 96)) + 32, 32);
    recomp::testing::setHeroTextureHashes(cap, {first});
    const HeroModelInfo carried = analyseHeroModelNow(kHero);
    EXPECT_TRUE(carried.carried) << "a carried-device texture first: never the hero, whatever else it has";
    EXPECT_FALSE(carried.heroLike);

    // The cached answer for this address is dropped so that the new hashes are really used.
    recomp::testing::resetHeroModelAnalysis();
    recomp::testing::setHeroTextureHashes(0x1234, {});
    EXPECT_FALSE(analyseHeroModelNow(kHero).heroLike) << "no cap";
    recomp::testing::resetHeroModelAnalysis();
    recomp::testing::setHeroTextureHashes(cap, {});
    // The right cap hash is back and nothing has been analysed since the reset, so the refusal
    // comes from this header word alone.
    wr32(kHero + 72, 0); // not a skinned model of this kind
    EXPECT_FALSE(analyseHeroModelNow(kHero).heroLike);
}

// Cached per address and analysed again when a key word changes (another texture table).
TEST_F(HeroModel, AModelReloadedAtTheSameAddressIsAnalysedAgain) {
    placeHero(hero());
    EXPECT_TRUE(analyseHeroModelNow(kHero).heroLike);
    const u32 rest = rd32(kHero + 56);
    // Joint 59 drops from 62 to 58.5, which takes away its step over joint 58. The neck is still
    // reported as 59, which shows that the answer came from the cache.
    wrf(rest + 48 * 59 + 16 + 12, -58.5f); // not a key word: the cached answer stands
    EXPECT_EQ(analyseHeroModelNow(kHero).neck, 59);
    ModelSpec other = hero();
    other.textures[1] = texture(10, 128, 128, 9); // no cap
    const std::vector<u8> bytes = buildModel(other);
    for (size_t i = 0; i < bytes.size(); i++) wr8(0x80980000 + static_cast<u32>(i), bytes[i]);
    prepare(0x80980000);
    // The second model was prepared at its own address, so its texture list already holds absolute
    // addresses and the hero's header can simply point to it. Texture 1 now has fill 9, its hash
    // no longer matches, and the changed key word forces a new analysis.
    wr32(kHero + 96, rd32(0x80980000 + 96));
    EXPECT_FALSE(analyseHeroModelNow(kHero).heroLike);
}

// ---- The brother ----

// The brother's file: textures 0 and 1, samplers 0..2 (sampler 2 his main texture), seven materials:
// material 3 with two stages, material 4 on sampler 2, material 6 on sampler 1.
ModelSpec brother() {
    ModelSpec s;
    s.heights = heroHeights();
    s.textures = {texture(7, 4, 4, 5), texture(7, 8, 4, 6)};
    s.samplers = {sampler(0, 0xB0), sampler(1, 0xB1), sampler(1, 0xB2)};
    s.materials = {{0}, {0}, {1}, {0, 1}, {2}, {0}, {1}};
    s.shapes = {{1, 0}};
    s.groups = {{3}};
    s.draws = {{4, 0}};
    return s;
}

// Wraps the model as the game's disc does: a RARC archive with the model under its inner path,
// compressed as Yaz0. The inner path must match the one that the loader looks up.
std::vector<u8> szp(const std::vector<u8>& mdl) {
    rarc::Archive a;
    rarc::addFile(a, "model/bdorvo.mdl", mdl);
    return rarc::encodeYaz0(rarc::write(a));
}

// The test for a hero model is installed as a plain function pointer, which can't capture
// anything, so the list of hero addresses is a global. Each test extends it when it adds another
// variant.
std::vector<u32> gHeroModels;
bool isHero(u32 model) { return std::find(gHeroModels.begin(), gHeroModels.end(), model) != gHeroModels.end(); }

// Registry entries are 52 bytes apart, with the name's address at +0 and the model at +8. Player
// 2's record leads to its instance at +4, and the instance holds its model at +4.
constexpr u32 kRegistry = 0x8034E46C;
constexpr u32 kP2 = 0x80720000, kInstance = 0x80721000;

class Dorvo : public HeroModel {
protected:
    void SetUp() override {
        HeroModel::SetUp();
        unsetenv("TK_PLAY_AS_DORVO");
        unsetenv("TK_DORVO_P2");
        port::settings() = port::Settings{};
        recomp::testing::resetCoop();
        gHeroModels = {kHero};
        recomp::testing::setHeroModelTest(&isHero);
        // Moves the offsets to addresses as the game's own set-up does. The call is also recorded,
        // and builds() counts these records to tell how many copies of the brother were made.
        g->setBody("fn_80061B40", [](Ctx& c) { prepare(c.r[3]); });
        g->setBody("fn_800E9750__Q24Mirl9EnManagerFl", [](Ctx& c) { c.r[3] = c.r[3] == 1 ? kP2 : 0; });
        ModelSpec h = hero();
        // The hero has five samplers and the brother three. The counts differ on purpose: a model
        // that was not adjusted could not pass with eight.
        h.samplers.resize(5, sampler(0, 0xA9)); // the hero has five samplers
        placeHero(h);
        wr32(kRegistry + 8, kHero);
        wr32(kRegistry + 52 * 3, 0x80630000);
        const std::string name = "tamro";
        // The loop runs one past the last letter to write the terminating zero.
        for (size_t i = 0; i <= name.size(); i++) wr8(0x80630000 + static_cast<u32>(i), i < name.size() ? name[i] : 0);
        wr32(kRegistry + 52 * 3 + 8, kHero);
    }
    void TearDown() override {
        easel_dvd_close_image();
        recomp::testing::setHeroModelTest(nullptr);
        port::settings() = port::Settings{};
        recomp::testing::resetCoop();
        recomp::testing::resetDorvo();
        HeroModel::TearDown();
    }
    void disc(std::vector<tktest::GcmFile> files) {
        tktest::GcmOptions o;
        o.files = std::move(files);
        o.junk = false;
        const std::string path = (dir / "disc.iso").string();
        ASSERT_TRUE(tktest::writeGcm(path, o));
        ASSERT_TRUE(easel_dvd_open_image(path.c_str()));
    }
    static std::string captured(const std::function<void()>& f) {
        tktest::captureStdout();
        f();
        return tktest::capturedStdout();
    }
    // Counts recorded set-up calls since the call list was last cleared, so it must be read before
    // a test clears the list.
    size_t builds() const {
        size_t n = 0;
        for (const auto& c : g->calls) n += c.name == "fn_80061B40";
        return n;
    }
    tktest::TempDir dir{"dorvo"};
};

// Every hero sampler index shows the brother's main texture, his own samplers follow, and his
// materials are moved past the copies.
TEST_F(Dorvo, TheBrothersModelGetsTheHerosSamplerCount) {
    disc({{"/model/bdorvo.szp", szp(buildModel(brother()))}});
    port::settings().unused2.play_as_dorvo = true;
    Ctx c;
    const std::string out = captured([&] { dorvoModelSwap(c, kRegistry + 52 * 3); });
    const u32 b = rd32(kRegistry + 52 * 3 + 8);
    ASSERT_NE(b, kHero);
    EXPECT_TRUE(isDorvoModel(b));
    EXPECT_EQ(b % 32, 0u);
    // The hero's 5 plus the brother's own 3.
    EXPECT_EQ(rd16(b + 36), 8u);
    const u32 samplers = rd32(b + 108);
    // Material 4 uses sampler 2, marked 0xB2, so the five leading copies carry that mark. His own
    // samplers follow from index 5, with marks 0xB0 to 0xB2.
    for (u32 i = 0; i < 5; i++) EXPECT_EQ(rd8(samplers + 8 * i + 2), 0xB2u) << "copy " << i;
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(rd8(samplers + 8 * (5 + i) + 2), 0xB0u + i);
    const u32 mats = rd32(b + 104);
    // His sampler indices each moved up by 5: material 3 goes from {0, 1} to {5, 6}, and material
    // 4 from 2 to 7.
    const std::vector<std::vector<u32>> expected = {{5}, {5}, {6}, {5, 6}, {7}, {5}, {6}};
    for (u32 m = 0; m < 7; m++)
        for (u32 k = 0; k < expected[m].size(); k++) EXPECT_EQ(rd16(mats + 288 * m + 34 + 32 * k), expected[m][k]);
    EXPECT_NE(out.find("[dorvo] bdorvo.mdl read"), std::string::npos) << out;
    EXPECT_NE(out.find("[dorvo] materials 4/6 use different samplers (2/1); 4's is used"), std::string::npos);
    EXPECT_NE(out.find("for 5 Tamro samplers (8 samplers)"), std::string::npos);
    EXPECT_NE(out.find("[dorvo] registry tamro: Dorvo model"), std::string::npos);

    // The brother's model is recognised without a cap: the head joints 56 to 58.
    const HeroModelInfo info = analyseHeroModelNow(b);
    EXPECT_TRUE(info.heroLike);
    EXPECT_EQ(info.headRoot, 56);

    // Another hero variant with the same count shares the model; another count builds a second.
    constexpr u32 kVariant = 0x80940000, kOtherCount = 0x80980000;
    place(kVariant, buildModel(hero()));
    // The variant is built with two samplers and its count is then set to 5, so the shared model
    // can only come from the matching count. kOtherCount keeps its 2 and therefore needs a build
    // of its own.
    wr16(kVariant + 36, 5);
    place(kOtherCount, buildModel(hero()));
    gHeroModels = {kHero, kVariant, kOtherCount};
    EXPECT_EQ(registerDorvoModel(c, kVariant), b);
    EXPECT_EQ(builds(), 1u);
    const u32 second = registerDorvoModel(c, kOtherCount);
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, b);
    EXPECT_EQ(builds(), 2u);
    EXPECT_EQ(registerDorvoModel(c, 0x80A00000), 0u) << "not the hero's model";

    // Only registry entries change.
    wr32(0x80A10000 + 8, kHero);
    dorvoModelSwap(c, 0x80A10000);
    EXPECT_EQ(rd32(0x80A10000 + 8), kHero);
    // This address lies inside the registry but 4 bytes off an entry's start, so a check of the
    // range alone would let it through.
    wr32(kRegistry + 52 * 4 + 4 + 8, kHero); // not on an entry boundary
    dorvoModelSwap(c, kRegistry + 52 * 4 + 4);
    EXPECT_EQ(rd32(kRegistry + 52 * 4 + 4 + 8), kHero);

    // The face morphs skip the brother's model only.
    constexpr u32 kMorphed = 0x80A20000;
    // Cleared so that the list shows just what the hook calls. With the brother nothing is called;
    // with the hero the original function appears once.
    g->calls.clear();
    wr32(kMorphed + 4, b);
    c.r[3] = kMorphed;
    hleLookup("fn_8005C760")(c);
    EXPECT_TRUE(g->calls.empty());
    wr32(kMorphed + 4, kHero);
    hleLookup("fn_8005C760")(c);
    EXPECT_EQ(g->names(), std::vector<std::string>{"fn_8005C760"});
}

TEST_F(Dorvo, PlayerTwoBecomesTheBrotherAndBack) {
    disc({{"/model/bdorvo.szp", szp(buildModel(brother()))}});
    // Player 2 exists only through the co-op state and the two pointers below; the frame function
    // follows them to the instance whose model it swaps.
    coopState().modeOn = true;
    wr32(kP2 + 4, kInstance);
    wr32(kInstance + 4, kHero);
    port::settings().unused2.dorvo_p2 = true;
    Ctx c;
    dorvoPlayer2Frame(c);
    const u32 b = rd32(kInstance + 4);
    EXPECT_TRUE(isDorvoModel(b));
    dorvoPlayer2Frame(c);
    EXPECT_EQ(rd32(kInstance + 4), b);

    // One switch goes off while the other comes on, so the brother stays. Once both are off, the
    // model is taken from registry entry 0, which the set-up filled with the hero.
    port::settings().unused2.dorvo_p2 = false;
    port::settings().unused2.play_as_dorvo = true;
    dorvoPlayer2Frame(c);
    EXPECT_EQ(rd32(kInstance + 4), b) << "playing as the brother keeps him";
    port::settings().unused2.play_as_dorvo = false;
    dorvoPlayer2Frame(c);
    EXPECT_EQ(rd32(kInstance + 4), kHero) << "registry entry 0's model back";
}

// A file whose tables do not fit is refused, table by table, before anything reads them.
TEST_F(Dorvo, DamagedModelFilesAreRefused) {
    // The undamaged file has to pass first; otherwise a refusal below would say nothing about the
    // damage.
    const std::vector<u8> good = buildModel(brother());
    EXPECT_EQ(dorvoModelFileProblem(good), "");
    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> damage;
    };
    // Most of the bad indices are just one too high: sampler 3 of 0 to 2, texture 2 of 0 to 1,
    // material 7 of 0 to 6. The offset 0xFFFFFFF0 tests overflow: with seven materials of 288
    // bytes its end wraps in 32 bits to 0x7D0, which would look as if it were inside the file.
    const Case cases[] = {
        {"truncated in the last table", [](std::vector<u8>& f) { f.resize(f.size() - 4); }},
        {"shorter than the header", [](std::vector<u8>& f) { f.resize(100); }},
        {"sampler count beyond the table", [](std::vector<u8>& f) { put16(f, 36, 0xFFFF); }},
        {"materials offset near 4 GiB", [](std::vector<u8>& f) { put32(f, 104, 0xFFFFFFF0); }},
        {"a material names a missing sampler", [](std::vector<u8>& f) { put16(f, get32(f, 104) + 288 * 3 + 34 + 32, 3); }},
        {"a sampler names a missing texture", [](std::vector<u8>& f) { put16(f, get32(f, 108) + 8, 2); }},
        {"a texture header past the end", [](std::vector<u8>& f) { put32(f, get32(f, 96) + 4, static_cast<u32>(f.size()) - 8); }},
        {"texels past the end", [](std::vector<u8>& f) { put16(f, get32(f, get32(f, 96) + 4) + 2, 4000); }},
        {"a draw names a missing material", [](std::vector<u8>& f) { put16(f, get32(f, 116), 7); }},
        {"a shape names missing groups", [](std::vector<u8>& f) { put16(f, get32(f, 112) + 4, 500); }},
        {"joint tree past the end", [](std::vector<u8>& f) { put32(f, 48, static_cast<u32>(f.size()) - 16); }},
    };
    for (const Case& k : cases) {
        std::vector<u8> f = good;
        k.damage(f);
        EXPECT_NE(dorvoModelFileProblem(f), "") << k.what;
    }

    // Through the disc: the feature turns itself off with one line and never reads again.
    std::vector<u8> bad = good;
    // 0x2000 samplers would need 65536 bytes, far more than the file has.
    put16(bad, 36, 0x2000);
    disc({{"/model/bdorvo.szp", szp(bad)}});
    port::settings().unused2.play_as_dorvo = true;
    Ctx c;
    std::string out = captured([&] {
        dorvoModelSwap(c, kRegistry + 52 * 3);
        dorvoModelSwap(c, kRegistry + 52 * 3);
    });
    EXPECT_EQ(rd32(kRegistry + 52 * 3 + 8), kHero);
    EXPECT_NE(out.find("[dorvo] model/bdorvo.mdl is damaged (samplers"), std::string::npos) << out;
    EXPECT_EQ(builds(), 0u);
}

TEST_F(Dorvo, AMissingArchiveIsLoggedOnceAndNeverTriedAgain) {
    disc({{"/model/other.szp", std::vector<u8>(64, 1)}});
    port::settings().unused2.play_as_dorvo = true;
    Ctx c;
    const std::string out = captured([&] {
        dorvoModelSwap(c, kRegistry + 52 * 3);
        gHeroModels.push_back(0x80980000);
        place(0x80980000, buildModel(hero()));
        // A count of 9 can't be served by a model made for 5, so this second request would need
        // the archive again. The log line must still appear once.
        wr16(0x80980000 + 36, 9);
        registerDorvoModel(c, 0x80980000);
    });
    const std::string line = "[dorvo] /model/bdorvo.szp: not a RARC archive";
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) n++;
    EXPECT_EQ(n, 1u) << out;
    EXPECT_EQ(rd32(kRegistry + 52 * 3 + 8), kHero);
}

} // namespace
