// The vertex scan of captured frames: vertex blocks of direct batches, draw keys, the array bytes a
// frame's indexed draws read kept in snapshots that the tape's array commands point at.
#include "interp/interp_env.h"

#include "recomp/interp/values.h"

#include <gmock/gmock.h>

#include <cstring>

namespace interptest {
namespace {

using gxgame::pipeF32;

constexpr u32 kPosArray = 0x80600000;


// Direct f32 XYZ positions and a direct RGBA8 colour in format 0.
void directLayout() {
    // Three f32 coordinates and a four-byte colour make 16 bytes a vertex, with the colour at byte
    // 12; directBatch must write its vertices in just this shape.
    call("GXClearVtxDesc");
    call("GXSetVtxDesc", {9, 1});
    call("GXSetVtxDesc", {11, 1});
    call("GXSetVtxAttrFmt", {0, 9, 1, 4, 0});
    call("GXSetVtxAttrFmt", {0, 11, 1, 5, 0});
}

void directBatch(u32 count, bool stray = false) {
    // The count declared here settles how many bytes belong to the batch: four vertices make 64,
    // so a stray byte leaves 65 and the data no longer fits.
    call("GXBegin", {0x90, 0, count});
    for (u32 i = 0; i < count; i++) {
        pipeF32(static_cast<float>(i));
        pipeF32(1);
        pipeF32(2);
        pipe(0x11223344, 4);
    }
    if (stray) pipe(0, 1); // a stray byte before the next GX call
}

// The pointers lead into the tape's own values, so the caller must hold the tape for as long as it
// uses them.
std::vector<const TapeValue*> vertexRecords(const Tape& t) {
    std::vector<const TapeValue*> out;
    for (const TapeValue& v : t.values)
        if (v.kind == kVerts) out.push_back(&v);
    return out;
}

TEST(VertexScan, DirectBatchesBecomeVertexBlocksUnlessAByteStrays) {
    freshCapture();
    directLayout();
    u32 start = 0;
    const TapeRef t = captureFrame([&] {
        pushScope(kScopeObject, 0x80500000, 1, 0);
        directBatch(4);
        call("GXSetTevOp", {0, 4});
        // Marks the tape between the two batches; a block offset below it shows that the surviving
        // block is the first batch, not the one with the stray byte.
        start = tapeOffset();
        directBatch(4, true);
        call("GXSetTevOp", {0, 4});
        popScope();
    });
    const auto blocks = vertexRecords(*t);
    ASSERT_EQ(blocks.size(), 1u);
    const TapeValue& v = *blocks[0];
    // A vertex block reuses general fields of the tape value: words holds the vertex count, role
    // the stride and fallbackKey the position's byte offset.
    EXPECT_EQ(v.words, 4);
    EXPECT_EQ(v.role, 16) << "the stride";
    EXPECT_EQ(v.fallbackKey, 0) << "position at the start of a vertex";
    EXPECT_EQ(v.colorOffset, 12);
    EXPECT_EQ(v.colorSize, 4);
    EXPECT_NE(v.key, 0u);
    EXPECT_EQ(load_be32(t->bytes.data() + v.offset + 12), 0x11223344u) << "the first vertex's colour";
    EXPECT_LT(v.offset, start);
}

TEST(VertexScan, DrawKeysIgnoreTheCountVertexBlockKeysDoNot) {
    freshCapture();
    directLayout();
    const TapeRef t = captureFrame([] {
        pushScope(kScopeObject, 0x80500000, 1, 0);
        // Vertices 0 to 2 are the same in both batches, so the pair differs just by the fourth
        // vertex and the count.
        directBatch(3);
        directBatch(4);
        call("GXSetTevOp", {0, 4});
        popScope();
    });
    ASSERT_GE(t->drawKeys.size(), 2u);
    EXPECT_EQ(t->drawKeys[0], t->drawKeys[1]);
    const auto blocks = vertexRecords(*t);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_NE(blocks[0]->key, blocks[1]->key);
}

TEST(VertexScan, OrthographicBatchesOfMoreThan64VerticesGiveNoBlock) {
    freshCapture();
    directLayout();
    // Maps a 640 by 480 picture to clip space: x 640 gives 640/320 - 1 = 1, and y runs from 1 at
    // the top down to -1.
    putFloats(0x80200000, {1.0f / 320, 0, 0, -1, 0, -1.0f / 240, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1});
    call("GXSetProjection", {0x80200000, 1});
    const TapeRef t = captureFrame([] {
        // The two counts sit on either side of the limit: 64 still gets a block, 65 does not.
        directBatch(64);
        directBatch(65);
        call("GXSetTevOp", {0, 4});
    });
    const auto blocks = vertexRecords(*t);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]->words, 64);
    EXPECT_EQ(blocks[0]->category, kHud);
    EXPECT_EQ(blocks[0]->posFormat, 4 | 0x100) << "f32 positions of a 2D draw";
}

// Indexed f32 positions (8-bit indices) from the array at kPosArray, stride 12.
void indexedLayout() {
    call("GXClearVtxDesc");
    call("GXSetVtxDesc", {9, 2});
    call("GXSetVtxAttrFmt", {0, 9, 1, 4, 0});
    call("GXSetArray", {9, kPosArray, 12});
}

void indexedBatch(std::initializer_list<u8> indices) {
    call("GXBegin", {0x90, 0, static_cast<u32>(indices.size())});
    for (u8 i : indices) pipe(i, 1);
    call("GXSetTevOp", {0, 4});
}

TEST(VertexScan, IndexedDrawsKeepTheArrayBytesTheyReadAndTheTapePointsAtThem) {
    freshCapture();
    for (u32 i = 0; i < 64; i++) wr32(kPosArray + 4 * i, bits32(static_cast<float>(i)));
    const TapeRef t = captureFrame([] {
        indexedLayout(); // an array set while capturing carries an identity
        // The highest real index is neither first nor last, so the kept range must follow from the
        // largest index and not from the order.
        indexedBatch({3, 10, 0xFF, 0});
    });
    ASSERT_EQ(t->vertexStreams.size(), 1u);
    EXPECT_EQ(t->vertexStreams[0].size(), 12u * 13 + 36) << "index 10 (+3) at stride 12, plus 36; 0xFF is no index";
    EXPECT_EQ(std::memcmp(t->vertexStreams[0].data(), hostp(kPosArray), 192), 0);
    ASSERT_EQ(t->vertexRecords.size(), 1u);
    const TapeArrayRef& r = t->vertexRecords[0];
    EXPECT_EQ(r.stride, 12);
    EXPECT_EQ(r.componentType, 4);
    EXPECT_EQ(r.componentCount, 1);
    // The array command holds a big-endian 64-bit host address followed by a 32-bit size, so the
    // snapshot must stay in place while the tape may be replayed.
    EXPECT_EQ(load_be64(t->bytes.data() + r.tapeOffset), reinterpret_cast<u64>(t->vertexStreams[0].data()));
    EXPECT_EQ(load_be32(t->bytes.data() + r.tapeOffset + 8), 192u) << "the command carries the snapshot's size";
    EXPECT_EQ(t->vertexScanBytes, 192u);
}

TEST(VertexScan, AnInvalidatedVertexCacheStartsNewSnapshots) {
    freshCapture();
    for (u32 i = 0; i < 64; i++) wr32(kPosArray + 4 * i, bits32(1.0f));
    const TapeRef t = captureFrame([] {
        indexedLayout();
        indexedBatch({0, 1, 2});
        for (u32 i = 0; i < 64; i++) wr32(kPosArray + 4 * i, bits32(2.0f)); // the game rewrites the array
        // Address, stride and indices are the same for both draws, so this call is what makes the
        // scan read the array again. The first snapshot must be a copy made before the rewrite, or
        // it would read 2.0 too.
        call("GXInvalidateVtxCache");
        indexedBatch({0, 1, 2});
    });
    ASSERT_EQ(t->vertexStreams.size(), 2u);
    EXPECT_EQ(loadBeFloat(t->vertexStreams[0].data()), 1.0f);
    EXPECT_EQ(loadBeFloat(t->vertexStreams[1].data()), 2.0f);
    ASSERT_EQ(t->vertexRecords.size(), 2u);
    EXPECT_LT(t->vertexRecords[0].tapeOffset, t->vertexRecords[1].tapeOffset) << "a new array command in the tape";
    EXPECT_EQ(load_be64(t->bytes.data() + t->vertexRecords[1].tapeOffset), reinterpret_cast<u64>(t->vertexStreams[1].data()));
}

TEST(VertexScan, AListWithAnExtensionCommandIsGivenUp) {
    freshCapture();
    const u8 list[32] = {0x61, 0xE0, 0, 0, 0, 0x50, 0x00, 0x01};
    std::memcpy(hostp(0x80300000), list, sizeof list);
    // The outcome is checked through the printed report, so the capture runs inside printed and
    // its tape is dropped.
    const std::string out = gxgame::printed([] {
        captureFrame([] { call("GXCallDisplayList", {0x80300000, 32}); });
    });
    EXPECT_NE(out.find("[interp] vertex scan: 1 unparsed streams (1 with Easel commands)"), std::string::npos) << out;
}

} // namespace
} // namespace interptest
