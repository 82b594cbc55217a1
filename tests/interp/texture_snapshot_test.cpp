// Texture snapshots: load commands of a captured frame pointed at copies of texture and palette
// bytes, except over unchanged EFB copy memory; copies shared by content, dropped when unused.
#include "interp/interp_env.h"

#include "easel/gx/easel_gx.h"
#include "easel/gx/writer.h"
#include "recomp/devtools/frame_dump.h"

#include <cstring>

namespace interptest {
namespace {

constexpr u32 kObject = 0x80400000;
constexpr u32 kImage = 0x80500000;
constexpr u32 kFormatRGBA8 = 6;


// The payload of the first extension command `sub` at or after offset in the tape.
const u8* payload(const Tape& t, u32 offset, u8 sub) {
    for (u32 p = offset; p + 3 <= t.bytes.size(); p++)
        if (t.bytes[p] == 0x50 && t.bytes[p + 1] == 0 && t.bytes[p + 2] == sub) return t.bytes.data() + p + 3;
    return nullptr;
}

// A texture object of the guest and its load into map 0; the load's copy address (0: live).
struct Load {
    u32 offset;
    u64 copy;
};
Load loadTexture(const Tape* t, u32 offset) { return {offset, load_be64(payload(*t, offset, 0x30) + 34)}; }

void fillImage(u32 address, u32 bytes, u8 seed) {
    for (u32 i = 0; i < bytes; i++) wr8(address + i, static_cast<u8>(seed + i));
}

// One captured frame loading the texture objects in order; the offsets of their loads.
std::pair<TapeRef, std::vector<u32>> framedLoads(std::initializer_list<u32> objects) {
    std::vector<u32> offsets;
    const TapeRef t = captureFrame([&] {
        for (u32 object : objects) {
            offsets.push_back(tapeOffset());
            call("GXLoadTexObj", {object, 0});
        }
    });
    return {t, offsets};
}

TEST(TextureSnapshots, LoadsPointAtCopiesThatIdenticalBytesShare) {
    freshCapture();
    fillImage(kImage, 8 * 8 * 4, 1);
    fillImage(kImage + 0x1000, 8 * 8 * 4, 1); // the same bytes elsewhere
    call("GXInitTexObj", {kObject, kImage, 8, 8, kFormatRGBA8, 0, 0, 0});
    call("GXInitTexObj", {kObject + 0x20, kImage + 0x1000, 8, 8, kFormatRGBA8, 0, 0, 0});
    const auto [t, at] = framedLoads({kObject, kObject + 0x20, kObject});
    const u64 a = loadTexture(t.get(), at[0]).copy, b = loadTexture(t.get(), at[1]).copy;
    ASSERT_NE(a, 0u);
    EXPECT_EQ(a, b) << "one copy of equal bytes";
    EXPECT_EQ(load_be64(payload(*t, at[0], 0x30) + 1), reinterpret_cast<u64>(hostp(kImage))) << "the live address stays";
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(a), hostp(kImage), 8 * 8 * 4), 0);
    ASSERT_EQ(t->textureCopies.size(), 1u) << "consecutive uses of one copy are held once";
    EXPECT_EQ(t->textureCopyBytes, 8u * 8 * 4);
}

TEST(TextureSnapshots, ACopyIsReusedOnlyWhileTheGuestBytesAreUnchanged) {
    freshCapture();
    fillImage(kImage, 8 * 8 * 4, 1);
    call("GXInitTexObj", {kObject, kImage, 8, 8, kFormatRGBA8, 0, 0, 0});
    const auto [t1, at1] = framedLoads({kObject});
    const auto [t2, at2] = framedLoads({kObject});
    EXPECT_EQ(loadTexture(t2.get(), at2[0]).copy, loadTexture(t1.get(), at1[0]).copy);
    EXPECT_EQ(t2->textureCopyBytes, 0u);
    wr8(kImage + 100, 0xEE); // the game writes new texels into the same object's memory
    const auto [t3, at3] = framedLoads({kObject});
    const u64 fresh = loadTexture(t3.get(), at3[0]).copy;
    EXPECT_NE(fresh, loadTexture(t1.get(), at1[0]).copy);
    EXPECT_EQ(reinterpret_cast<const u8*>(fresh)[100], 0xEE);
    EXPECT_EQ(reinterpret_cast<const u8*>(loadTexture(t1.get(), at1[0]).copy)[100], static_cast<u8>(1 + 100))
        << "the earlier tape keeps its own bytes";
}

TEST(TextureSnapshots, MemoryACopyWroteIsReadLiveOnlyWhileUnchangedAndWhollyCovered) {
    freshCapture();
    fillImage(kImage, 0x2000, 3);
    call("GXInitTexObj", {kObject, kImage, 8, 8, kFormatRGBA8, 0, 0, 0});           // 256 bytes
    call("GXInitTexObj", {kObject + 0x20, kImage, 16, 16, kFormatRGBA8, 0, 0, 0}); // 1024 bytes
    call("GXSetTexCopySrc", {0, 0, 8, 8});
    call("GXSetTexCopyDst", {8, 8, kFormatRGBA8, 0});
    const TapeRef t = captureFrame([] { call("GXCopyTex", {kImage, 0}); });
    EXPECT_EQ(interp::testing::copyRangeCount(), 1u);
    const auto [t1, at1] = framedLoads({kObject, kObject + 0x20});
    EXPECT_EQ(loadTexture(t1.get(), at1[0]).copy, 0u) << "copy-backed: the live address stays";
    EXPECT_NE(loadTexture(t1.get(), at1[1]).copy, 0u) << "only partly covered by the copy: copied";
    wr8(kImage + 4, 0x55); // the CPU writes into the copy's memory
    const auto [t2, at2] = framedLoads({kObject});
    EXPECT_NE(loadTexture(t2.get(), at2[0]).copy, 0u);
    EXPECT_EQ(interp::testing::copyRangeCount(), 0u) << "the changed range is forgotten";
}

// An EFB copy to RAM lands in guest memory frames after its GXCopyTex; the frame dumps' readback
// callback refreshes the range, so the copy's new bytes are still read live, not taken for a CPU write.
TEST(TextureSnapshots, ACopyReadBackAfterItsFrameStaysCopyBacked) {
    freshCapture();
    fillImage(kImage, 0x100, 3);
    call("GXInitTexObj", {kObject, kImage, 8, 8, kFormatRGBA8, 0, 0, 0});
    call("GXSetTexCopySrc", {0, 0, 8, 8});
    call("GXSetTexCopyDst", {8, 8, kFormatRGBA8, 0});
    const TapeRef t = captureFrame([] { call("GXCopyTex", {kImage, 0}); });
    framedLoads({kObject}); // a frame later, still unchanged
    fillImage(kImage, 0x100, 9); // the readback writes the copied pixels
    recomp::onCaptureReadback(hostp(kImage), 0x100, kFormatRGBA8, 8, 8, nullptr);
    const auto [t2, at2] = framedLoads({kObject});
    EXPECT_EQ(loadTexture(t2.get(), at2[0]).copy, 0u) << "copy-backed: the live address stays";
    EXPECT_EQ(interp::testing::copyRangeCount(), 1u);
    EXPECT_EQ(t2->textureCopyBytes, 0u);
}

TEST(TextureSnapshots, ATooLargeTextureIsNotCopiedButChangesItsMapIdentity) {
    freshCapture();
    const u32 before = textureIdentity(0);
    const TapeRef t = captureFrame([] {
        // The load command of a 1025 x 4 texture (the host API cannot make one).
        const u32 at = tapeOffset();
        easel::gx::write_extension(0x0030);
        easel::gx::write_u8(0);
        easel::gx::write_u64(reinterpret_cast<u64>(hostp(kImage)));
        easel::gx::write_u32(1025);
        easel::gx::write_u32(4);
        easel::gx::write_u32(kFormatRGBA8);
        easel::gx::write_u32(0);
        easel::gx::write_u8(0);
        easel::gx::write_u32(7);
        easel::gx::write_u32(1);
        easel::gx::write_u64(0);
        noteTextureLoad(at);
    });
    EXPECT_NE(textureIdentity(0), before);
    EXPECT_EQ(load_be64(payload(*t, 0, 0x30) + 34), 0u);
    EXPECT_TRUE(t->textureCopies.empty());
}

TEST(TextureSnapshots, APaletteLoadPointsAtItsCopy) {
    freshCapture();
    fillImage(0x80510000, 512, 9);
    call("GXInitTlutObj", {kObject + 0x40, 0x80510000, 2, 256});
    u32 at = 0;
    const TapeRef t = captureFrame([&] {
        at = tapeOffset();
        call("GXLoadTlut", {kObject + 0x40, 0});
    });
    const u8* p = payload(*t, at, 0x31);
    ASSERT_NE(p, nullptr);
    const u64 copy = load_be64(p + 1);
    EXPECT_NE(copy, reinterpret_cast<u64>(hostp(0x80510000)));
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(copy), hostp(0x80510000), 512), 0);
    EXPECT_EQ(t->textureCopyBytes, 512u);
}

TEST(TextureSnapshots, ACopyUnusedFor121FramesIsDroppedAtTheNext32ndFrame) {
    freshCapture();
    fillImage(kImage, 256, 1);
    call("GXInitTexObj", {kObject, kImage, 8, 8, kFormatRGBA8, 0, 0, 0});
    framedLoads({kObject}); // frame counter 0 -> 1
    EXPECT_EQ(interp::testing::keyedCopyCount(), 1u);
    // The copy was used at counter 0; it goes once counter - 0 > 120 at a multiple of 32: at 128.
    for (int i = 1; i < 127; i++) captureFrame([] {});
    EXPECT_EQ(interp::testing::keyedCopyCount(), 1u) << "kept until counter 128";
    captureFrame([] {});
    EXPECT_EQ(interp::testing::keyedCopyCount(), 0u);
}

} // namespace
} // namespace interptest
