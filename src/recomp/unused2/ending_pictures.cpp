// The ending pictures: one of three unused pictures of the hero drawn beside the rank message by
// the game's own 2D functions, and the TK_TEST_ENDING aid.
#include "recomp/unused2/gallery.h"

#include "port/settings/settings.h"
#include "recomp/gx/gx_hle.h"
#include "recomp/core/hle.h"
#include "recomp/patches/cutscene_skip.h"
#include "recomp/patches/patch_guest.h"
#include "recomp/unused2/bti.h"
#include "recomp/unused2/restored.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace recomp {

namespace {

// Draws a picture over the ending scene after the game's own function has drawn its frame.
// hookEndingScene runs the original, picks a picture from the rank word, loads it into guest
// memory on first use and passes it to two game functions, once as a shadow and once in full. Load
// results stay in gPictures, so a failed load is not repeated. Separately, testEndingFrame can
// write a rank and a scene request at a chosen frame.
EndingPicture gPictures[3] = {{"/Ending/tamro_b.bti"}, {"/Ending/tamro_g.bti"}, {"/Ending/tamro_V.bti"}};
u32 gColourScratch = 0;
// -1 means not read yet; afterwards 0 or 1.
int gEnvOn = -1; // TK_ENDING_PICTURES, read once
struct TestEnding {
    bool read = false;
    int rank = 0, frame = 0;
    bool fired = false;
} gTest;

constexpr u32 kRankWord = 0x804D8100;
constexpr u32 kSceneRecord = 0x803A3B40; // +84 a guest address, +108 a byte
constexpr u32 kEndingFrame = 0x804D8108;
constexpr u32 kColourA = 0x804CFF84, kColourB = 0x804CFF88;
constexpr u32 kSceneRequest = 0x803A3AE4;

u32 us(u32 a) { return VA(a); }

} // namespace

bool endingPicturesOn() {
    if (gEnvOn < 0) {
        const char* v = std::getenv("TK_ENDING_PICTURES");
        // Only the first character counts: "1" or "yes" turns the pictures on, while an empty
        // value or one starting with 0 leaves the choice to the setting.
        gEnvOn = v && v[0] != '\0' && v[0] != '0' ? 1 : 0;
    }
    return gEnvOn == 1 || port::settings().unused2.ending_pictures;
}

// Ranks 0 to 5 take the first picture, 6 and 7 the second, 8 and above the third. The value is
// unsigned, so a negative rank word also lands on the third.
EndingPicture& endingPictureForRank(u32 rank) { return gPictures[rank <= 5 ? 0 : rank <= 7 ? 1 : 2]; }

bool loadEndingPicture(Ctx& c, EndingPicture& p) {
    if (p.tried) return p.loaded;
    // Set before the read, so every failure below is final until resetEndingPictures.
    p.tried = true;
    const std::vector<u8> file = readArchiveMember(p.path, nullptr);
    BtiImage header;
    // The header checks of the decoder: the texel data must lie inside the file.
    if (file.size() < 32 || !decodeBti(file, header)) {
        log("[gallery] %s not found", p.path);
        return false;
    }
    const u32 image = unused2::allocExtraGuestMemory(static_cast<u32>(file.size()), 32);
    const u32 obj = image ? unused2::allocExtraGuestMemory(32, 32) : 0;
    if (!image || !obj) return false;
    std::memcpy(hostp(image), file.data(), file.size());
    static const u32 init = guestSymbol("GXInitTexObj");
    // The texture object refers to the texels in guest memory, so the whole file stays allocated
    // there. The last argument, 0, means no mipmaps.
    callGuestSaved(c, init,
                   {obj, image + header.texelOffset, header.width, header.height, header.format, header.wrapS,
                    header.wrapT, 0});
    p.image = image;
    p.textureObj = obj;
    p.loaded = true;
    log("[gallery] %s loaded (%ux%u format %u)", p.path, header.width, header.height, header.format);
    return true;
}

// The right edge sits 304 units right of the centre at 320, which is 624 on a normal screen. With
// a factor of 0.75 the half width becomes 320 / 0.75, rounded to 427, and the edge moves to 731.
s32 endingPictureRight() {
    const float factor = widescreenFactor();
    if (factor < 0.9999f && wsBackgroundsMode() != 0)
        return static_cast<s32>(std::floor(320.0f / factor + 0.5f)) + 304;
    return 624;
}

void hookEndingScene(Ctx& c) {
    callOriginal(c, "fn_8000E050");
    if (!endingPicturesOn()) return;
    static const u32 record = us(kSceneRecord);
    if (!inMem1(rd32(record + 84))) return;
    static const u32 rankWord = us(kRankWord);
    EndingPicture& p = endingPictureForRank(rd32(rankWord));
    if (!loadEndingPicture(c, p)) return;
    static const u32 frameWord = us(kEndingFrame);
    const u8 alpha = rd8(record + 108);
    // Tested after loading, so the disc read falls on the scene's first eligible frame, even while
    // the picture is still fully transparent.
    if (alpha == 0 || static_cast<s32>(rd32(frameWord)) > 1979) return;
    const s32 w = rd16(p.image + 2), h = rd16(p.image + 4);
    const s32 x = endingPictureRight();
    // Allocated once and reused for every frame.
    if (!gColourScratch) gColourScratch = unused2::allocExtraGuestMemory(8, 4);
    if (!gColourScratch) return;
    static const u32 setColour = guestSymbol("fn_80057ACC");
    static const u32 draw = guestSymbol("fn_80057AD8");
    static const u32 colourA = us(kColourA), colourB = us(kColourB);
    // A shadow 2 pixels right and down, then the picture with its bottom-right corner at (x, 480).
    const struct {
        u32 colour;
        s32 dx, y;
    } passes[2] = {{colourB, 2, 482}, {colourA, 0, 480}};
    // The shadow goes first so that the picture covers it. For a 200x300 picture with x at 624,
    // the shadow's top-left corner is (426, 182) and the picture's is (424, 180).
    for (const auto& pass : passes) {
        // The colour function takes an address, so the current colour word is copied into the
        // scratch word for each pass.
        wr32(gColourScratch, rd32(pass.colour));
        callGuestSaved(c, setColour, {gColourScratch});
        callGuestSaved(c, draw,
                       {p.textureObj, static_cast<u32>(x - w + pass.dx), static_cast<u32>(pass.y - h),
                        static_cast<u32>(w), static_cast<u32>(h), alpha});
    }
}

void testEndingFrame(Ctx&) {
    if (!gTest.read) {
        gTest.read = true;
        // "7@1200" asks for rank 7 at frame 1200. Without the "@" part the frame stays 0, and a
        // rank of 0 or less disables the aid.
        if (const char* v = std::getenv("TK_TEST_ENDING")) std::sscanf(v, "%d@%d", &gTest.rank, &gTest.frame);
    }
    // The skip driver's counter steps by 2 per game frame: the target fires once it is reached or passed.
    if (gTest.rank <= 0 || gTest.fired || skip::frameCounter() < static_cast<u32>(std::max(gTest.frame, 0))) return;
    gTest.fired = true;
    static const u32 rankWord = us(kRankWord);
    static const u32 request = us(kSceneRequest);
    wr32(rankWord, static_cast<u32>(gTest.rank));
    wr32(request, 6);
    log("[gallery] test: ending scene, rank %d", gTest.rank);
}

HLE_AS(hookEndingScene, "fn_8000E050");

namespace testing {
void resetEndingPictures() {
    // Rebuilding from the path alone clears the load flags and guest addresses, so the next use
    // loads the picture again.
    for (EndingPicture& p : gPictures) p = EndingPicture{p.path};
    gColourScratch = 0;
    gEnvOn = -1;
    gTest = TestEnding{};
}
} // namespace testing

} // namespace recomp
