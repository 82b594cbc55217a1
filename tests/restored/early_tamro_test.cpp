// The early hero model on a synthetic disc and synthetic 65-joint models: the copy's textures and
// samplers, the swap through the model-setup hook, the copy region's end, the skeleton test that
// the brother option asks, and damaged files and guest tables refused.
#include "patches/patch_guest.h"
#include "port/settings/settings.h"
#include "recomp/archives/rarc.h"
#include "recomp/core/hle.h"
#include "recomp/patches/play_as_dorvo.h"
#include "recomp/unused2/early_tamro.h"
#include "recomp/unused2/unused_models.h"
#include "restored_fixtures.h"
#include "support/captured_output.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace recomp;
using restoredtest::Bytes;

// Entries are 52 bytes apart. The tests use the sixth one, which leaves valid entries on both
// sides of it.
constexpr u32 kRegistry = 0x8034E46C;
constexpr u32 kHero = 0x80900000;
constexpr u32 kEntry = kRegistry + 52 * 5;

// Guest data is big-endian, so the high byte goes first.
void put16(Bytes& b, size_t at, u32 v) {
    b[at] = u8(v >> 8);
    b[at + 1] = u8(v);
}

// A 32-byte header holds the format at 0, the width at 2 and the height at 4; a texel pattern
// follows. Equal arguments give equal bytes, which is how the early and retail models come to
// share a texture.
Bytes texture(u8 format, u16 w, u16 h, u8 fill) {
    Bytes t(32 + modelTextureSize(format, w, h), 0);
    t[0] = format;
    put16(t, 2, w);
    put16(t, 4, h);
    for (size_t i = 32; i < t.size(); i++) t[i] = u8(fill + i * 13);
    return t;
}
// The first two bytes are the texture index, which the copy rewrites. The six mark bytes tell
// which model a sampler came from after the lists are merged.
Bytes sampler(u16 tex, u8 mark) { return {u8(tex >> 8), u8(tex), mark, mark, mark, mark, mark, mark}; }

// The default joint seed gives the early and retail models identical joint tables, and so the same
// skeleton; textures, samplers and materials are free to differ.
struct Model {
    u8 jointSeed = 1;
    std::vector<Bytes> textures, samplers;
    std::vector<std::vector<u16>> materials; // stage samplers
};

// The layout the game's models have, with table fields holding offsets from the start.
Bytes modelFile(const Model& m) {
    Bytes f(128, 0);
    restoredtest::put32(f, 0, 0x04B40000);
    // 65 is the joint count and 3 the second count; the skeleton and damage tests below alter
    // these two fields.
    put16(f, 8, 65);
    put16(f, 12, 3);
    put16(f, 32, u32(m.textures.size()));
    put16(f, 36, u32(m.samplers.size()));
    put16(f, 40, u32(m.materials.size()));
    restoredtest::put32(f, 72, 0x80000000);
    // Pads the file to a multiple of 32, stores the new table's offset in the header field and
    // appends zeroed room for it. It returns an index instead of a pointer because later growth
    // may move the vector's storage.
    auto table = [&](u32 field, size_t bytes) {
        f.resize((f.size() + 31) & ~size_t{31}, 0);
        restoredtest::put32(f, field, u32(f.size()));
        const size_t at = f.size();
        f.resize(at + bytes, 0);
        return at;
    };
    size_t at = table(48, 16 * 65);
    for (size_t i = 0; i < 16 * 65; i++) f[at + i] = u8(m.jointSeed + i);
    at = table(56, 48 * 65);
    for (size_t i = 0; i < 48 * 65; i++) f[at + i] = u8(m.jointSeed * 3 + i);
    // The list gets its room before the textures exist; the loop then appends each texture at a
    // 32-byte boundary and fills in its offset.
    const size_t list = table(96, 4 * m.textures.size());
    for (size_t t = 0; t < m.textures.size(); t++) {
        f.resize((f.size() + 31) & ~size_t{31}, 0);
        restoredtest::put32(f, list + 4 * t, u32(f.size()));
        f.insert(f.end(), m.textures[t].begin(), m.textures[t].end());
    }
    at = table(104, 288 * m.materials.size());
    for (size_t i = 0; i < m.materials.size(); i++) {
        // Materials are 288 bytes each, with the stage count at byte 7 and a sampler index every
        // 32 bytes from byte 34. The second stage's index is therefore at 66.
        f[at + 288 * i + 7] = u8(m.materials[i].size());
        for (size_t k = 0; k < m.materials[i].size(); k++) put16(f, at + 288 * i + 34 + 32 * k, m.materials[i][k]);
    }
    at = table(108, 8 * m.samplers.size());
    for (size_t i = 0; i < m.samplers.size(); i++) std::copy(m.samplers[i].begin(), m.samplers[i].end(), f.begin() + at + 8 * i);
    return f;
}

// A model as the game leaves it after its set-up: the table fields hold guest addresses.
void placeSetUp(u32 at, const Bytes& file) {
    for (size_t i = 0; i < file.size(); i++) wr8(at + u32(i), file[i]);
    // The header fields must become addresses first, because the next line reads the texture list
    // through field 96.
    for (u32 field : {48u, 56u, 96u, 104u, 108u}) wr32(at + field, rd32(at + field) + at);
    for (u32 t = 0; t < rd16(at + 32); t++) wr32(rd32(at + 96) + 4 * t, rd32(rd32(at + 96) + 4 * t) + at);
}

Bytes szpWith(const std::string& path, const Bytes& file) {
    rarc::Archive a;
    a.nodes.push_back({"tamre", {}});
    rarc::addFile(a, path, file);
    return rarc::encodeYay0(rarc::write(a));
}

// The early model: textures E0 (RGB565 4x4) and E1 (CMPR 8x8), one sampler each, two materials.
Model early() {
    Model m;
    m.textures = {texture(4, 4, 4, 0x10), texture(10, 8, 8, 0x20)};
    m.samplers = {sampler(0, 0xE0), sampler(1, 0xE1)};
    // The second material names the samplers in reverse order, so re-pointing has to treat each
    // stage by its own index.
    m.materials = {{0}, {1, 0}};
    return m;
}

// The retail hero: texture 0 is the early E1, texture 1 is its own, texture 2 a palette format.
Model retail() {
    Model m;
    m.textures = {texture(10, 8, 8, 0x20), texture(6, 4, 4, 0x30), texture(2, 8, 8, 0x40)};
    // Samplers 0 and 1 name each other's texture, so a copy that confused sampler numbers with
    // texture numbers would show up.
    m.samplers = {sampler(1, 0xA1), sampler(0, 0xA0), sampler(2, 0xA2)};
    m.materials = {{0}};
    return m;
}

std::string captured(const std::function<void()>& f) {
    tktest::captureStdout();
    f();
    return tktest::capturedStdout();
}

// A fake guest, a synthetic disc and one register context drive the hook. The settings, the early
// model's cache and the unused-model state live outside the fixture, so SetUp puts them back to
// their defaults before each test.
class EarlyTamro : public ::testing::Test {
protected:
    void SetUp() override {
        g = &patchtest::guest();
        patchtest::reset(*g);
        port::settings() = port::Settings{};
        recomp::testing::resetEarlyTamro();
        unused2::testing::resetUnusedModels();
    }
    void TearDown() override {
        disc.reset();
        port::settings() = port::Settings{};
        recomp::testing::resetEarlyTamro();
    }
    void useDisc(const Bytes& earlyFile) {
        disc.emplace(std::vector<tktest::GcmFile>{{"/model/tamre.szp", szpWith("model/tamre.mdl", earlyFile)}});
        ASSERT_TRUE(disc->opened());
    }
    // The game set up the registry entry with the hero at kHero; the hook runs.
    std::string setUpEntry(u32 entry = kEntry, u32 name = 0) {
        // An entry holds the name pointer at 0 and the model pointer at 8, and the hook takes the
        // entry's address in r4. Writing the hero's address each time undoes an earlier swap, so
        // repeated calls begin from the same state.
        wr32(entry, name);
        wr32(entry + 8, kHero);
        c.r[4] = entry;
        return captured([&] { hleLookup("fn_80061C94")(c); });
    }
    // Counts the recorded calls to the guest function that each finished copy is handed to, which
    // gives the number of copies built.
    size_t builds() const {
        size_t n = 0;
        for (const auto& call : g->calls) n += call.name == "fn_80061B40";
        return n;
    }
    tktest::FakeGuest* g = nullptr;
    std::optional<restoredtest::Disc> disc;
    Ctx c{};
};

TEST_F(EarlyTamro, TheCopyKeepsTheRetailSamplersFirstReindexedAndAddsWhatTheEarlyModelLacks) {
    const Bytes earlyFile = modelFile(early());
    useDisc(earlyFile);
    placeSetUp(kHero, modelFile(retail()));
    port::settings().enhancements.early_tamro = true;
    const std::string out = setUpEntry();

    const u32 copy = rd32(kEntry + 8);
    ASSERT_EQ(copy, kEarlyCopyStart) << out;
    ASSERT_EQ(builds(), 1u);
    const auto& call = g->calls.back();
    EXPECT_EQ(call.ctx.r[3], copy);
    // Joining the three registers with OR checks in one step that each is zero.
    EXPECT_EQ(call.ctx.r[4] | call.ctx.r[5] | call.ctx.r[6], 0u);

    // Textures: E0, E1, then the retail texture 1 copied in as 2 (header and texels).
    ASSERT_EQ(rd16(copy + 32), 3u);
    // The fake guest records the set-up call without relocating the tables, so the copy's fields
    // are still offsets and need its base added. The hero written by placeSetUp holds addresses
    // instead.
    const u32 list = copy + rd32(copy + 96);
    // The first texture keeps the offset it has in the early file, so appending must not move the
    // existing data.
    EXPECT_EQ(rd32(list), restoredtest::get32(earlyFile, restoredtest::get32(earlyFile, 96)));
    const Bytes own = texture(6, 4, 4, 0x30);
    const u32 added = copy + rd32(list + 8);
    EXPECT_EQ(added % 32, 0u);
    for (size_t i = 0; i < own.size(); i++) ASSERT_EQ(rd8(added + u32(i)), own[i]) << i;

    // Samplers: the retail three re-indexed (0 -> E1 = 1, 1 -> 2, 2 -> texture 0), then the early ones.
    ASSERT_EQ(rd16(copy + 36), 5u);
    const u32 samplers = copy + rd32(copy + 108);
    // Each pair is the new texture index and the mark. Retail sampler 0 named texture 1, which was
    // appended as 2, hence {2, 0xA1}.
    const std::vector<std::pair<u32, u8>> expected = {{2, 0xA1}, {1, 0xA0}, {0, 0xA2}, {0, 0xE0}, {1, 0xE1}};
    for (u32 i = 0; i < expected.size(); i++) {
        EXPECT_EQ(rd16(samplers + 8 * i), expected[i].first) << "sampler " << i;
        EXPECT_EQ(rd8(samplers + 8 * i + 7), expected[i].second) << "sampler " << i;
    }
    // The early materials point at their samplers' new places.
    const u32 mats = copy + rd32(copy + 104);
    // Three retail samplers now come first, so the early indices move up by three: 0 becomes 3,
    // and the second material's 1 and 0 become 4 and 3.
    EXPECT_EQ(rd16(mats + 34), 3u);
    EXPECT_EQ(rd16(mats + 288 + 34), 4u);
    EXPECT_EQ(rd16(mats + 288 + 66), 3u);

    EXPECT_NE(out.find("[early tamro] early model read (" + std::to_string(earlyFile.size()) + " bytes)"), std::string::npos) << out;
    // A palette texture is not compared with the early ones; its sampler falls back to texture 0.
    EXPECT_NE(out.find("[early tamro] target texture 2 (palette format 2) not matched; uses texture 0"), std::string::npos);
    EXPECT_NE(out.find("[early tamro] target texture 1 (4x4 fmt 6) not in the early model: copied as 2"), std::string::npos);
    EXPECT_NE(out.find("3 textures, 5 samplers (target 3/3), 3 material stages re-pointed"), std::string::npos) << out;
    EXPECT_NE(out.find("[early tamro] model 80900000 -> early model 81F00000"), std::string::npos) << out;
    EXPECT_EQ(recomp::testing::earlyCopyNext() % 32, 0u);
}

TEST_F(EarlyTamro, AHeroWhoseTexturesAllExistKeepsTheEarlyTextureList) {
    useDisc(modelFile(early()));
    Model m = retail();
    // These are the early model's two textures in the opposite order, so nothing needs copying and
    // the sampler indices 0 and 1 become 1 and 0.
    m.textures = {texture(10, 8, 8, 0x20), texture(4, 4, 4, 0x10)};
    m.samplers = {sampler(0, 0xA0), sampler(1, 0xA1)};
    placeSetUp(kHero, modelFile(m));
    const u32 copy = buildEarlyTamroModel(c, kHero);
    ASSERT_NE(copy, 0u);
    EXPECT_EQ(rd16(copy + 32), 2u);
    const u32 samplers = copy + rd32(copy + 108);
    EXPECT_EQ(rd16(samplers), 1u);
    EXPECT_EQ(rd16(samplers + 8), 0u);
    // Each early sampler was appended once; the first material's stage is now 2, not 0.
    EXPECT_EQ(rd16(copy + 36), 4u);
    EXPECT_EQ(rd16(copy + rd32(copy + 104) + 34), 2u);
}

TEST_F(EarlyTamro, TheHookSwapsOnlyRegistryEntriesAndBuildsOncePerModelKey) {
    useDisc(modelFile(early()));
    placeSetUp(kHero, modelFile(retail()));

    // Off: the entry stays as the game made it, but the skeleton test still answers.
    setUpEntry();
    EXPECT_EQ(rd32(kEntry + 8), kHero);
    EXPECT_TRUE(earlyTamroSkeleton(kHero));

    port::settings().enhancements.early_tamro = true;
    // One address lies inside the table but between entries, one is an entry before its start, and
    // one is just past its end: 13624 is 262 entries of 52 bytes.
    for (u32 entry : {kEntry + 4, kRegistry - 52, kRegistry + 13624}) {
        setUpEntry(entry);
        EXPECT_EQ(rd32(entry + 8), kHero) << std::hex << entry;
    }
    EXPECT_EQ(builds(), 0u);

    // A name in MEM1 is logged; the 41st swap happens unlogged; one build serves them all.
    const char name[] = "tamro";
    // The count includes the terminating zero, which the guest string needs.
    for (u32 i = 0; i < sizeof name; i++) wr8(0x80630000 + i, u8(name[i]));
    std::string out;
    for (int i = 0; i < 41; i++) {
        // The output is replaced on each pass, so after the loop it holds what the 41st swap
        // printed.
        out = setUpEntry(kEntry, 0x80630000);
        ASSERT_EQ(rd32(kEntry + 8), kEarlyCopyStart) << i;
        if (i == 0) {
            EXPECT_NE(out.find("[early tamro] tamro 80900000 -> early model 81F00000"), std::string::npos) << out;
        }
    }
    EXPECT_EQ(out.find("-> early model"), std::string::npos) << out;
    EXPECT_EQ(builds(), 1u);

    // A model that is set up again as the copy is left alone.
    wr32(kEntry + 8, kEarlyCopyStart);
    c.r[4] = kEntry;
    hleLookup("fn_80061C94")(c);
    EXPECT_EQ(builds(), 1u);
}

u32 gAskedAbout = 0;
// Notes which model the brother swap asks about, and answers that it is not the hero. It is a
// plain function with a global because the test hook takes a function pointer.
bool recordAsked(u32 model) {
    gAskedAbout = model;
    return false;
}

// The brother swap runs after the early one and sees its copy; unset, the hero test is the skeleton's.
TEST_F(EarlyTamro, TheBrotherSwapComesAfterTheEarlyOne) {
    useDisc(modelFile(early()));
    placeSetUp(kHero, modelFile(retail()));
    port::settings().enhancements.early_tamro = true;
    port::settings().unused2.play_as_dorvo = true;
    recomp::testing::setHeroModelTest(&recordAsked);
    gAskedAbout = 0;
    setUpEntry();
    EXPECT_EQ(gAskedAbout, kEarlyCopyStart);
    // Null brings back the default test.
    recomp::testing::setHeroModelTest(nullptr);
    EXPECT_TRUE(earlyTamroSkeleton(kHero));
    EXPECT_FALSE(earlyTamroSkeleton(0x80A00000));
}

TEST_F(EarlyTamro, ACopyEndingExactlyAtTheRegionEndIsPlacedOneByteMoreIsRefused) {
    useDisc(modelFile(early()));
    placeSetUp(kHero, modelFile(retail()));
    ASSERT_EQ(buildEarlyTamroModel(c, kHero), kEarlyCopyStart);
    // A first build measures the room a copy takes, alignment included, so the limits below follow
    // the synthetic models if those change.
    const u32 size = recomp::testing::earlyCopyNext() - kEarlyCopyStart;

    // The argument sets where the next copy goes, and the reset also drops the copy already built.
    recomp::testing::resetEarlyTamro(kEarlyCopyEnd - size);
    EXPECT_EQ(buildEarlyTamroModel(c, kHero), kEarlyCopyEnd - size);
    EXPECT_EQ(recomp::testing::earlyCopyNext(), kEarlyCopyEnd);

    // The same size from one byte later would end one byte past the region.
    recomp::testing::resetEarlyTamro(kEarlyCopyEnd - size + 1);
    port::settings().enhancements.early_tamro = true;
    // Clears the two earlier builds from the record so that builds() counts from here.
    g->calls.clear();
    const std::string out = setUpEntry();
    EXPECT_NE(out.find("[early tamro] no room for another early model copy"), std::string::npos) << out;
    EXPECT_EQ(rd32(kEntry + 8), kHero);
    EXPECT_EQ(builds(), 0u);
    // A refused copy must not use up part of the region.
    EXPECT_EQ(recomp::testing::earlyCopyNext(), kEarlyCopyEnd - size + 1);
    setUpEntry(); // the failure is cached for the key: no second try
    EXPECT_EQ(rd32(kEntry + 8), kHero);
}

TEST_F(EarlyTamro, OnlyTheEarlySkeletonCountsAsTheHero) {
    useDisc(modelFile(early()));
    placeSetUp(kHero, modelFile(retail()));
    EXPECT_TRUE(earlyTamroSkeleton(kHero));

    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // The first case changes the last of the table's 3120 bytes (48 * 64 + 47 = 3119), so a
    // comparison that stops early would miss it. That byte is 50 in the synthetic model, so 0xFF
    // is a real change.
    const Case cases[] = {
        {"one byte of the second joint table", [] { wr8(rd32(kHero + 56) + 48 * 64 + 47, 0xFF); }},
        {"the first joint table", [] { wr8(rd32(kHero + 48), 0xFF); }},
        {"the second count", [] { wr16(kHero + 12, 4); }},
        {"the flag bit", [] { wr32(kHero + 72, 0); }},
        {"the format word", [] { wr32(kHero, 0x04B40001); }},
        {"a joint table outside the model range", [] { wr32(kHero + 48, 0x81FF0000); }},
    };
    for (const Case& k : cases) {
        // The whole model is written again so that one case's change does not carry over into the
        // next.
        placeSetUp(kHero, modelFile(retail()));
        k.change();
        EXPECT_FALSE(earlyTamroSkeleton(kHero)) << k.name;
    }
    placeSetUp(0x81FEFFE0, modelFile(retail())); // the header lies in range, its tables do not
    EXPECT_FALSE(earlyTamroSkeleton(0x81FEFFE0));
    EXPECT_FALSE(earlyTamroSkeleton(0x81FF0000));
    // This address is just below 0x80000000, where guest main memory begins.
    EXPECT_FALSE(earlyTamroSkeleton(0x7FFFFFE0));
}

TEST_F(EarlyTamro, DamagedEarlyFilesAreRefusedAndNothingIsRecognised) {
    const Bytes good = modelFile(early());
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* message;
    };
    // Each entry breaks one bound. The two-entry texture list needs eight bytes and has four, the
    // joint table needs 3120 and has 100, 900 materials would take 259200 bytes, and 120 bytes
    // cannot hold the 128-byte header.
    const Case cases[] = {
        {"texture table past the end", [](Bytes& f) { restoredtest::put32(f, 96, u32(f.size()) - 4); }, "texture table"},
        {"texels past the end", [](Bytes& f) { put16(f, restoredtest::get32(f, restoredtest::get32(f, 96)) + 2, 0x4000); }, "texture 0"},
        {"second joint table past the end", [](Bytes& f) { restoredtest::put32(f, 56, u32(f.size()) - 100); }, "joint matrices"},
        {"materials past the end", [](Bytes& f) { put16(f, 40, 900); }, "materials"},
        {"header only", [](Bytes& f) { f.resize(120); }, "missing or unexpected"},
        {"64 joints", [](Bytes& f) { put16(f, 8, 64); }, "missing or unexpected"},
    };
    for (const Case& k : cases) {
        Bytes f = good;
        k.damage(f);
        // The early file is read once and remembered, so without this reset the later cases would
        // be judged on the first damaged file.
        recomp::testing::resetEarlyTamro();
        useDisc(f);
        placeSetUp(kHero, modelFile(retail()));
        std::string out;
        out = captured([&] { EXPECT_FALSE(earlyTamroSkeleton(kHero)) << k.name; });
        EXPECT_NE(out.find(k.message), std::string::npos) << k.name << ": " << out;
        disc.reset();
    }
    // The loop has released its last disc, so this part runs with none mounted and the read itself
    // fails.
    recomp::testing::resetEarlyTamro();
    const std::string out = captured([&] { EXPECT_FALSE(earlyTamroSkeleton(kHero)); });
    EXPECT_NE(out.find("[early tamro] /model/tamre.szp: not a RARC archive"), std::string::npos) << out;
}

TEST_F(EarlyTamro, RetailTexturesOutsideGuestMemoryAreNotCopied) {
    useDisc(modelFile(early()));
    placeSetUp(kHero, modelFile(retail()));
    // Shows that the hero is accepted first, so the refusals below come from its textures and not
    // from its skeleton.
    ASSERT_TRUE(earlyTamroSkeleton(kHero));
    const u32 list = rd32(kHero + 96);
    // A header pointer outside the window, then a header whose texels run off its end.
    for (u32 header : {0x90000000u, 0x83FFFF00u}) {
        // Entry 1 is the texture that the early model lacks, so its header and texels have to be
        // read from guest memory.
        wr32(list + 4, header);
        if (header == 0x83FFFF00u) {
            // At 64x64 this format takes 8192 bytes of texels, while the header sits 256 bytes
            // before 0x84000000.
            wr8(header, 6);
            wr16(header + 2, 64);
            wr16(header + 4, 64);
        }
        std::string out;
        // Starts non-zero so that the 0 checked below must come from the call.
        u32 copy = 1;
        out = captured([&] { copy = buildEarlyTamroModel(c, kHero); });
        EXPECT_EQ(copy, 0u) << std::hex << header;
        EXPECT_NE(out.find("texture 1 lies outside guest memory"), std::string::npos) << out;
    }
    EXPECT_EQ(recomp::testing::earlyCopyNext(), kEarlyCopyStart);
    EXPECT_EQ(builds(), 0u);
}

TEST_F(EarlyTamro, TexelSizesFollowTheFormatCode) {
    // Sizes count whole 32-byte blocks (64 bytes for format 9), so partial blocks round up. A 9x9
    // texture in format 3 covers 2 by 2 blocks of 8x8, or 128 bytes, and 5x4 in format 6 covers
    // two 4x4 blocks, or 64. Codes 0 and 14 give size 0.
    const struct {
        u32 format, w, h, size;
    } cases[] = {{3, 9, 9, 128}, {10, 8, 8, 32}, {4, 9, 5, 128}, {5, 8, 4, 32}, {6, 5, 4, 64},
                 {7, 4, 4, 32},  {8, 4, 5, 64},  {9, 4, 4, 64},   {0, 8, 8, 0},  {14, 8, 8, 0}};
    for (const auto& k : cases) EXPECT_EQ(modelTextureSize(k.format, k.w, k.h), k.size) << k.format;
}

} // namespace
