// The unused-texture gallery and the ending pictures: BTI files from the disc shown in a menu
// window, and three unused pictures of the hero drawn on the ending's rank screen.
#pragma once

#include "recomp/ctx.h"

#include <span>
#include <string>
#include <vector>

namespace recomp {

// [SECTION] Gallery (main thread)

struct GalleryEntry {
    const char* section;
    const char* label;
    const char* path;
    const char* member; // null: the disc file itself is the texture
    const char* note;   // may be null
    bool tried = false;
    u64 texture = 0;
    u32 width = 0, height = 0;
    // Reads and decodes the texture once; a failure is logged and not retried.
    void load();
};

// A disc file, decompressed; with a member, that member of the archive, decompressed (empty on failure).
std::vector<u8> readArchiveMember(const char* path, const char* member);
// "Gallery (unused textures)" / "Close gallery": toggles the window.
void galleryButton();
// The gallery window while it is open.
void drawGalleryWindow();
// The 17 rows, in display order.
std::span<GalleryEntry> galleryEntries();
bool galleryOpen();

// [SECTION] Ending pictures (game thread)

struct EndingPicture {
    const char* path;
    u32 image = 0;      // the BTI file in extra guest memory
    u32 textureObj = 0; // its GX texture object
    bool tried = false;
    bool loaded = false;
};

// TK_ENDING_PICTURES (read once) or the setting.
bool endingPicturesOn();
// Ranks 0-5 the flower, 6-7 one V sign, 8 and above two V signs.
EndingPicture& endingPictureForRank(u32 rank);
// Copies the picture into extra guest memory and sets up its texture object, once.
bool loadEndingPicture(Ctx& c, EndingPicture& picture);
// The right edge of the picture in the game's 640 x 480 screen.
s32 endingPictureRight();
// The ending-scene draw (fn_8000E050): the game's draw, then the picture in two passes.
void hookEndingScene(Ctx& c);
// TK_TEST_ENDING "rank@frame": requests the ending scene once the skip driver's count reaches the frame.
void testEndingFrame(Ctx& c);

namespace testing {
// Back to start-up: pictures, gallery rows and window, the colour scratch, the environment.
void resetGallery();
} // namespace testing

} // namespace recomp
