// The judge of the present record on records made here: each fault it must say, at the present that
// completes it, and the pictures it must let pass (a caret's blink, black before the first picture, a
// change of window size or of what the window shows).
#include "present_record.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using tktest::Image;
using tktest::Present;
using tktest::PresentJudge;

// A picture for the judge: a thumbnail of one colour with `spot` in its first cell (0: none), so pictures
// of one colour differ where a player sees them. Its hash stands for the whole picture.
Present picture(uint32_t colour, uint64_t hash, int black = 0, uint32_t spot = 0) {
    Present p;
    p.width = 640;
    p.height = 480;
    p.hash = hash;
    p.black = black;
    p.bands = {black, black, black, black};
    p.thumb = {16, 12, std::vector<uint32_t>(16 * 12, colour)};
    if (spot) p.thumb.rgb[0] = spot;
    p.scene = "game";
    p.frame = 1;
    return p;
}

struct Case {
    const char* name;
    std::vector<Present> presents;
    uint64_t faultAt; // 0: none
    const char* says;
    PresentJudge::Rules rules{};
};

// The presents numbered in order from 1, game frames counting up unless a case set them.
std::vector<Present> numbered(std::vector<Present> ps) {
    for (size_t i = 0; i < ps.size(); i++) {
        ps[i].number = i + 1;
        if (ps[i].frame == 1) ps[i].frame = int64_t(i + 1);
    }
    return ps;
}

const Present kA = picture(0x808080, 1, 0, 0x20C040);
const Present kB = picture(0x808080, 2, 0, 0xE02020);
const Present kGrey = picture(0x424142, 3);
const Present kBlack = picture(0x000000, 4, 1000);

Present withSize(Present p, uint32_t w, uint32_t h) {
    p.width = w;
    p.height = h;
    return p;
}
Present setupWindow(Present p) {
    p.scene = "setup";
    p.frame = -1;
    return p;
}
Present moving(uint64_t hash) { return picture(0x808080, hash, 0, 0x101010 * uint32_t(hash % 15 + 1)); }
Present halfBlack(uint64_t hash) {
    Present p = moving(hash);
    p.black = 500;
    p.bands = {0, 0, 1000, 1000};
    for (size_t i = 16 * 6; i < p.thumb.rgb.size(); i++) p.thumb.rgb[i] = 0;
    return p;
}
Present caret(Present p) {
    p.hash += 100;
    p.thumb.rgb[20] += 0x010101;
    return p;
}
Present kept(Present p) {
    p.kept = true;
    return p;
}
Present at(Present p, int64_t frame, int blend) {
    p.frame = frame;
    p.blend = blend;
    return p;
}

// A scene that moves: its clear colour with a quad of `size` x `size` cells that moves a cell a present, so
// no two presents are one picture.
constexpr uint32_t kSceneClear = 0x203040;
Present scene(int step, int size = 6) {
    Present p = picture(kSceneClear, 1000 + uint64_t(step) + 100 * uint64_t(size));
    p.clearColour = kSceneClear;
    p.clear = 1000 - size * size * 1000 / 192;
    for (int y = 2; y < 2 + size; y++)
        for (int x = step % (16 - size); x < step % (16 - size) + size; x++) p.thumb.rgb[size_t(y * 16 + x)] = 0xC020A0;
    return p;
}
// The menu hint over a picture of one colour: a few cells at the top left.
Present withHint(Present p) {
    for (size_t i = 0; i < 3; i++) p.thumb.rgb[i] = 0x3B3B3B;
    return p;
}
// What a present shows of the scene when the game's picture is missing: its clear colour and the hint.
Present clearWithHint(uint64_t hash) {
    Present p = withHint(picture(kSceneClear, hash));
    p.clearColour = kSceneClear;
    p.clear = 985;
    return p;
}
// The shapes game: its dark grey clear over most of the picture, a green quad of 3 x 3 cells that stays
// and a marker that moves a cell a present.
constexpr uint32_t kShapesClear = 0x424142;
Present shapes(int step, bool drawn = true) {
    Present p = picture(kShapesClear, 2000 + uint64_t(step) * 2 + drawn);
    p.clearColour = kShapesClear;
    p.clear = drawn ? 948 : 994;
    if (!drawn) return withHint(p);
    for (int y = 1; y < 4; y++)
        for (int x = 1; x < 4; x++) p.thumb.rgb[size_t(y * 16 + x)] = 0x20C040;
    p.thumb.rgb[size_t(10 * 16 + step % 16)] = 0xFFFFFF;
    return p;
}
// The shapes at game frame `frame` with their marker, 2 x 2 cells, where the frame puts it: it moves a cell
// a frame and wraps after 14.
Present shapesAt(int64_t frame) {
    Present p = picture(kShapesClear, 3000 + uint64_t(frame));
    p.clearColour = kShapesClear;
    p.clear = 930;
    p.frame = frame;
    for (int y = 1; y < 4; y++)
        for (int x = 1; x < 4; x++) p.thumb.rgb[size_t(y * 16 + x)] = 0x20C040;
    for (int y = 6; y < 8; y++)
        for (int x = 0; x < 2; x++) p.thumb.rgb[size_t(y * 16 + 1 + frame % 14 + x)] = 0xFFFFFF;
    return p;
}
// A quad of another colour drawn over the shapes, as a context that draws once does.
Present withQuad(Present p, uint32_t colour) {
    p.hash += 500;
    p.clear -= 47;
    for (int y = 8; y < 11; y++)
        for (int x = 12; x < 15; x++) p.thumb.rgb[size_t(y * 16 + x)] = colour;
    return p;
}
// The menu over a picture: dark panels over all but its top and bottom rows.
Present withMenu(Present p) {
    p.hash += 700;
    p.clear = 83;
    for (size_t i = 16; i < 16 * 11; i++) p.thumb.rgb[i] = 0x141A1A + uint32_t(i % 5);
    return p;
}
// What the program says it drew over a present's picture ("none": nothing) and where.
Present drawnOver(Present p, const char* overlays, std::vector<tktest::Rect> where = {}) {
    p.overlays = overlays;
    p.drawn = std::move(where);
    return p;
}
// The menu over a picture, the program saying so and where: all but its top and bottom rows.
Present inMenu(Present p) { return drawnOver(withMenu(p), "menu", {{0, 40, 640, 400}}); }
// The shapes under the menu, and the shapes alone, the program saying nothing is drawn over them.
Present shapesInMenu(int step) { return inMenu(shapes(step)); }
Present shapesAlone(int step) { return drawnOver(shapes(step), "none"); }
// The menu's panel in the middle of a picture, the program saying so and where: thumbnail columns 4 to 11,
// rows 2 to 9, so the shapes' quad stays in sight beside it.
Present inPanel(Present p) {
    p.hash += 800;
    for (int y = 2; y < 10; y++)
        for (int x = 4; x < 12; x++) p.thumb.rgb[size_t(y * 16 + x)] = 0x141A1A + uint32_t(x % 5);
    return drawnOver(p, "menu", {{160, 80, 320, 320}});
}
// A picture of the shapes game's clear colour alone, at game frame `frame`.
Present shapesClear(int64_t frame) {
    Present p = picture(kShapesClear, 3500 + uint64_t(frame));
    p.clearColour = kShapesClear;
    p.clear = 1000;
    p.frame = frame;
    return p;
}
// The shapes' marker alone, at game frame `frame` (the quad not drawn).
Present markerAlone(int64_t frame) {
    Present p = shapesAt(frame);
    p.hash += 300;
    for (int y = 1; y < 4; y++)
        for (int x = 1; x < 4; x++) p.thumb.rgb[size_t(y * 16 + x)] = kShapesClear;
    return p;
}
// The shapes at game frame `frame` with the marker's cells of another share of it: it covers part of each,
// as a marker between cells does.
Present shapesPartly(int64_t frame, uint32_t share) {
    Present p = shapesAt(frame);
    for (uint32_t& c : p.thumb.rgb)
        if (c == 0xFFFFFF) c = share;
    return p;
}
// A black band over the bottom `percent` of the picture (within its bottom quarter).
Present bottomBand(Present p, int percent) {
    p.hash += 900 + uint64_t(percent);
    p.black = percent * 10;
    p.bands = {0, 0, 0, percent * 40};
    for (size_t i = 16 * (12 - size_t(percent) * 12 / 100); i < p.thumb.rgb.size(); i++) p.thumb.rgb[i] = 0;
    return p;
}
Present inScene(Present p, const char* scene) {
    p.scene = scene;
    p.frame = -1;
    return p;
}
// The fine thumbnail of a picture whose thumbnail cells are each one colour.
Present withFine(Present p) {
    p.fine = {32, 24, std::vector<uint32_t>(32 * 24)};
    for (uint32_t y = 0; y < 24; y++)
        for (uint32_t x = 0; x < 32; x++) p.fine.rgb[y * 32 + x] = p.thumb.at(x / 2, y / 2);
    return p;
}
// A lit wall: cells of two warm shades in a pattern that stays, with its fine thumbnail, black its clear.
Present wall(int64_t frame) {
    Present p = picture(0x503828, 4000 + uint64_t(frame));
    for (size_t i = 0; i < p.thumb.rgb.size(); i += 3) p.thumb.rgb[i] = 0x806040;
    p.frame = frame;
    return withFine(p);
}
// The menu over all of a picture but a few rows of pixels at its top and bottom, as on a small window: every
// thumbnail cell has some of it, only the top quarters of the top row and the bottom ones of the bottom row
// none.
Present inFullMenu(Present p) {
    p.hash += 600;
    for (uint32_t y = 1; y < 23; y++)
        for (uint32_t x = 0; x < 32; x++) p.fine.rgb[y * 32 + x] = 0x141A1A;
    for (uint32_t y = 0; y < 12; y++)
        for (uint32_t x = 0; x < 16; x++) {
            uint32_t sums[3] = {};
            for (uint32_t q = 0; q < 4; q++)
                for (int k = 0; k < 3; k++) sums[k] += (p.fine.at(2 * x + q % 2, 2 * y + q / 2) >> (16 - 8 * k)) & 0xFF;
            p.thumb.rgb[y * 16 + x] = (sums[0] + 2) / 4 << 16 | (sums[1] + 2) / 4 << 8 | (sums[2] + 2) / 4;
        }
    return drawnOver(p, "menu", {{0, 38, 640, 403}});
}
// What the shapes game draws at game frame `frame`, as shapesAt puts it: the judge's truth for it.
tktest::FlatPicture shapesDrawn(int64_t frame) {
    tktest::FlatPicture game;
    game.background = kShapesClear;
    game.boxes.push_back({40, 40, 160, 160, 0x20C040});
    const double x = 40.0 * double(1 + frame % 14);
    game.boxes.push_back({x, 240, x + 80, 320, 0xFFFFFF});
    return game;
}
PresentJudge::Rules shapesTruth() {
    return {.truth = [](const Present& p) {
        return std::vector<tktest::Truth>{tktest::truthOf(shapesDrawn(p.frame), p.width, p.height)};
    }};
}
// The shapes at game frame `frame`, the first `columns` columns of their quad's three not drawn: what is left
// shares its colour.
Present quadCut(int64_t frame, int columns) {
    Present p = shapesAt(frame);
    p.hash += 400 + uint64_t(columns);
    for (int y = 1; y < 4; y++)
        for (int x = 1; x < 1 + columns; x++) p.thumb.rgb[size_t(y * 16 + x)] = kShapesClear;
    return p;
}
// `count` presents made by `make` from their index.
std::vector<Present> presents(int count, const std::function<Present(int)>& make) {
    std::vector<Present> ps;
    for (int i = 0; i < count; i++) ps.push_back(make(i));
    return ps;
}

TEST(PresentJudge, SaysEachFaultAtThePresentThatCompletesItAndLetsTheRestPass) {
    const std::vector<Case> cases = {
        {"a steady picture", numbered({kA, kA, kA, kA}), 0, ""},
        {"one flick, the first of a run (no second one is waited for)", numbered({kA, kA, kB, kA, kA, kA}), 4,
         "the window flickers: present 3"},
        {"one present in two another picture", numbered({kA, kB, kA, kB}), 3, "flickers"},
        {"a caret's blink is no flicker", numbered({kA, caret(kA), kA, caret(kA), kA}), 0, ""},
        {"a picture that changes for good", numbered({kA, kA, kB, kB, kB}), 0, ""},
        {"black in a moving scene", numbered({moving(11), moving(12), kBlack, moving(13)}), 4, "black present: present 3"},
        {"the bottom half black", numbered({moving(11), moving(12), halfBlack(20), moving(13)}), 4, "black present: present 3"},
        {"two black presents", numbered({moving(11), kBlack, picture(0, 5, 1000), moving(13)}), 4, "and the 1 after it"},
        {"the grey clear: blank, not black", numbered({moving(11), moving(12), kGrey, moving(13)}), 4,
         "blank present: present 3"},
        {"black before the first picture", numbered({kBlack, kBlack, moving(11), moving(12)}), 0, ""},
        {"the clear colour before the first picture", numbered({kGrey, kGrey, moving(11), moving(12)}), 0, ""},
        {"black when the window's size changes",
         numbered({kA, withSize(kBlack, 800, 600), withSize(kA, 800, 600), withSize(kA, 800, 600)}), 0, ""},
        {"black between the setup window and the game's pictures",
         numbered({setupWindow(kA), setupWindow(kA), kBlack, moving(11), moving(12)}), 0, ""},
        {"black in the setup window", numbered({setupWindow(kA), setupWindow(kBlack), setupWindow(kA)}), 3, "flickers"},
        {"a picture kept over frames that have none",
         numbered({at(moving(11), 5, 1000), kept(at(moving(11), 5, 1000)), moving(12)}), 0, ""},
        // A present that keeps the last picture shows the frame that picture showed.
        {"a kept picture labelled as no frame, the way an unsigned -1 reads",
         numbered({at(moving(11), 61, 1000), kept(at(moving(11), 4294967295, 0)), moving(12)}), 2,
         "a kept picture's label: present 2 (game frame 4294967295, blend 0.000, the last picture kept) showed the last "
         "picture again, that of present 1 (game frame 61"},
        {"a kept picture labelled with an older frame than the one before it",
         numbered({at(moving(11), 254, 1000), kept(at(moving(11), 221, 1000)), moving(12)}), 2,
         "present 2 (game frame 221, blend 1.000, the last picture kept) showed the last picture again, that of present 1 "
         "(game frame 254"},
        {"no frame at the switch, labelled with an unsigned -1, then the kept pictures, then the first tape",
         numbered({at(moving(11), 60, 1000), at(moving(12), 4294967295, 0), kept(at(moving(12), 4294967295, 0)),
                   at(moving(13), 62, 250)}),
         4, "a present's label: present 4 (game frame 62, blend 0.250) names a game frame 4294967233 before the one present "
            "3 (game frame 4294967295, blend 0.000, the last picture kept) of its scene showed"},
        {"no frame at the switch after game frames", numbered({at(moving(11), 60, 1000), at(moving(12), -1, 1000)}), 2,
         "a present's label: present 2 (game) names no game frame after present 1 (game frame 60, blend 1.000)"},
        {"the switch back labelled with the presenter's frame from before lockstep",
         numbered({at(moving(11), 254, 1000), at(moving(12), 221, 1000)}), 2,
         "a present's label: present 2 (game frame 221, blend 1.000) names a game frame 33 before the one present 1"},
        {"a tape shown as captured, a frame before the pair shown last",
         numbered({at(moving(11), 90, 800), at(moving(12), 89, 1000), at(moving(13), 91, 300)}), 0, ""},
        {"a kept picture labelled as the last one of its scene, the loading screen between",
         numbered({at(moving(11), 254, 1000), inScene(kBlack, "loading"), kept(at(moving(11), 254, 1000)),
                   at(moving(12), 255, 0)}),
         0, ""},
        {"a repeated moment of a moving scene", numbered({at(moving(11), 5, 500), at(moving(11), 5, 1000), moving(12)}), 2,
         "a repeated picture: present 2", {.moving = true}},
        {"one moment said two ways in a moving scene",
         numbered({at(moving(11), 420, 1000), at(moving(11), 421, 0), at(moving(12), 421, 500)}), 0, "", {.moving = true}},
        {"the same picture kept in a moving scene", numbered({at(moving(11), 5, 500), kept(at(moving(11), 5, 500))}), 0, "",
         {.moving = true}},
        {"a repeat where the scene may stand still", numbered({at(moving(11), 5, 500), at(moving(11), 5, 1000)}), 0, ""},
        {"pictures a game leaves unfinished", numbered({moving(11), kGrey, moving(12)}), 0, "", {.wholePictures = false}},

        // A flash in a scene that moves, where no two presents are one picture.
        {"a scene that moves", numbered(presents(12, [](int i) { return scene(i); })), 0, "", {.moving = true}},
        {"the clear colour with the menu hint one present in three",
         numbered(presents(12, [](int i) { return i % 3 == 2 ? clearWithHint(7) : scene(i); })), 4,
         "present 3 (game frame 3, blend 1.000) showed the clear colour over 98.5%", {.moving = true}},
        {"the clear colour one present in three after the game's dark first picture",
         numbered({halfBlack(30), clearWithHint(7), scene(3, 8), scene(4, 8), clearWithHint(7), scene(6, 8)}), 6,
         "a flash: present 5 (game frame 5, blend 1.000) showed the clear colour"},
        {"the clear colour for three presents", numbered({scene(1), scene(2), clearWithHint(7), clearWithHint(7),
                                                          clearWithHint(7), scene(6)}),
         6, "a flash: present 3 (game frame 3, blend 1.000) and the 2 after it"},
        // A scene that moves comes round to where it was: between presents far apart (a loaded machine's),
        // the one between may show it anywhere; a game frame apart, it cannot have been elsewhere.
        {"the scene back at its place at presents 30 and 21 game frames apart, elsewhere between",
         numbered({at(scene(0), 1500, 1000), at(scene(3), 1545, 1000), at(scene(9), 1575, 1000), at(scene(13), 1596, 1000),
                   at(scene(14), 1597, 1000)}),
         0, "", {.moving = true}},
        {"the scene elsewhere for one present between presents a game frame apart that show it at one place",
         numbered({at(scene(0), 1544, 1000), at(scene(3), 1545, 1000), at(scene(9), 1546, 1000), at(scene(13), 1547, 1000),
                   at(scene(14), 1548, 1000)}),
         4, "a flash: present 3 (game frame 1546, blend 1.000) showed unlike the presents on both sides over 72 of the "
            "thumbnail's 192 cells", {.moving = true}},
        {"a grey of no colour of the game's with the menu hint",
         numbered({scene(1), scene(2), withHint(picture(0x808080, 8)), scene(4)}), 4, "unlike the presents on both sides"},
        {"the shapes' drawing gone for a present while their marker moves",
         numbered({shapes(1), shapes(2), shapes(3, false), shapes(4), shapes(5)}), 4, "a flash: present 3"},
        {"the shapes' quad gone for a present between presents a few frames apart",
         numbered({shapesAt(40), shapesAt(44), [] {
                       Present p = shapesAt(46);
                       for (int y = 1; y < 4; y++)
                           for (int x = 1; x < 4; x++) p.thumb.rgb[size_t(y * 16 + x)] = kShapesClear;
                       return p;
                   }(),
                   shapesAt(48), shapesAt(52)}),
         4, "the clear colour over 9 thumbnail cells"},
        {"the shapes' marker back at its place after a wrap, presents far apart, one between elsewhere",
         numbered({shapesAt(88), shapesAt(94), shapesAt(102), shapesAt(110)}), 0, ""},
        {"the marker back at its place after a wrap, its cells taking another share of it between",
         numbered({shapesPartly(88, 0xB0B0B0), shapesPartly(94, 0x707070), shapesPartly(102, 0xB0B0B0),
                   shapesPartly(110, 0xE0E0E0)}),
         0, ""},
        {"the shapes' quad gone for a present between presents far apart",
         numbered({shapesAt(88), shapesAt(94), [] {
                       Present p = shapesAt(102);
                       for (int y = 1; y < 4; y++)
                           for (int x = 1; x < 4; x++) p.thumb.rgb[size_t(y * 16 + x)] = kShapesClear;
                       return p;
                   }(),
                   shapesAt(110), shapesAt(118)}),
         4, "the clear colour over 9 thumbnail cells where the presents on both sides agree on what the game drew there, its "
            "colour nowhere in the picture"},
        {"a quad drawn for one present over the shapes", numbered({shapes(1), withQuad(shapes(2), 0xFFE000), shapes(3)}), 0,
         ""},
        {"the menu open for a few presents",
         numbered({scene(1), scene(1), withMenu(scene(1)), withMenu(scene(1)), withMenu(scene(1)), scene(1), scene(1)}), 0,
         ""},
        {"the game's half-black first picture, then the menu",
         numbered({halfBlack(30), scene(1), scene(1), scene(1), withMenu(scene(1))}), 0, ""},
        {"black after the game's half-black first picture is black, not a flash of the picture between",
         numbered({halfBlack(30), scene(1), kBlack, scene(2)}), 4, "black present: present 3"},
        // What the program drew over the game, as it says it: the menu closed and opened again is no flash
        // and no flicker; the same pictures where it says nothing changed are.
        {"the menu closed for two presents and opened again",
         numbered({shapesInMenu(1), shapesInMenu(2), shapesAlone(3), shapesAlone(4), shapesInMenu(5), shapesInMenu(6)}), 0,
         ""},
        {"the menu's pictures, closed for two presents, where the program says nothing changed",
         numbered({withMenu(shapes(1)), withMenu(shapes(2)), shapes(3), shapes(4), withMenu(shapes(5)), withMenu(shapes(6))}),
         5, "a flash: present 3 (game frame 3, blend 1.000) and the 1 after it showed the clear colour over 94.8%"},
        {"the menu open for one present", numbered({shapesAlone(1), shapesInMenu(2), shapesAlone(3), shapesAlone(4)}), 0, ""},
        {"the menu's picture for one present where the program says nothing changed",
         numbered({shapes(1), withMenu(shapes(2)), shapes(3), shapes(4)}), 3, "unlike the presents on both sides"},
        {"one picture with the menu open for one present between two of it",
         numbered({drawnOver(kA, "none"), inMenu(kA), drawnOver(kA, "none")}), 0, ""},
        {"one picture with the menu's for one present where the program says nothing changed",
         numbered({kA, withMenu(kA), kA}), 3, "the window flickers: present 2"},
        {"the clear colour one present in three, the program saying it drew the hint on all",
         numbered(presents(12, [](int i) { return drawnOver(i % 3 == 2 ? clearWithHint(7) : scene(i), "hint"); })), 4,
         "present 3 (game frame 3, blend 1.000) showed the clear colour over 98.5%", {.moving = true}},
        // Across a change of what the program drew over the game, the game's part of the picture, the cells
        // it drew over on none of the presents compared, is judged as any picture is.
        {"the menu's panel opened, closed and opened again over the shapes as their marker moves under it",
         numbered({shapesAt(40), shapesAt(41), inPanel(shapesAt(42)), inPanel(shapesAt(43)), shapesAt(44), inPanel(shapesAt(45)),
                   inPanel(shapesAt(46)), shapesAt(47), shapesAt(48)}),
         0, ""},
        {"the game's picture grey at the present the menu's panel opens",
         numbered({shapesAt(40), shapesAt(41), inPanel(at(picture(0x808080, 77), 42, 1000)), inPanel(shapesAt(43)),
                   inPanel(shapesAt(44))}),
         4, "blank present: present 3 (game frame 42, blend 1.000) was one colour over the whole picture but what the "
            "program drew over it, where present 2 (game frame 41, blend 1.000) and present 4 (game frame 43, blend 1.000) "
            "agree on the game's drawing in 120 cells (in the game's part of the pictures: the 128 thumbnail cells"},
        {"the game's picture its clear colour at the present the menu's panel opens",
         numbered({shapesAt(40), shapesAt(41), inPanel(shapesClear(42)), inPanel(shapesAt(43)), inPanel(shapesAt(44))}), 4,
         "blank present: present 3 (game frame 42, blend 1.000) was one colour over the whole picture but what the program "
         "drew over it, where present 2 (game frame 41, blend 1.000) and present 4 (game frame 43, blend 1.000) agree on "
         "the game's drawing in 9 cells"},
        {"the game's picture grey at the present the menu opens over all but a row at the top and the bottom",
         numbered({shapesAlone(1), shapesAlone(2), inMenu(picture(0x808080, 77)), shapesInMenu(4), shapesInMenu(5)}), 4,
         "the window flickers: present 3 (game frame 3, blend 1.000) showed a picture for one present between present 2 "
         "(game frame 2, blend 1.000) and present 4 (game frame 4, blend 1.000) of another (in the game's part of the pictures: the 32"},
        {"the shapes' quad gone at the present the menu's panel opens",
         numbered({shapesAt(40), shapesAt(41), inPanel(markerAlone(42)), inPanel(shapesAt(43)), inPanel(shapesAt(44))}), 4,
         "a flash: present 3 (game frame 42, blend 1.000) showed the clear colour over 9 thumbnail cells where the presents "
         "on both sides agree on what the game drew there (in the game's part of the pictures: the 128"},
        {"the game's picture its clear colour while the menu's panel is up, longer than a flash",
         numbered(presents(14, [](int i) { return i >= 2 && i < 12 ? inPanel(shapesClear(40 + i)) : shapesAt(40 + i); })), 13,
         "blank present: present 3 (game frame 42, blend 1.000) and the 9 after it was one colour over the whole picture but "
         "what the program drew over it, where present 2 (game frame 41, blend 1.000) and present 13 (game frame 52, blend "
         "1.000) agree on the game's drawing in 9 cells"},
        {"the menu up for 12 presents over the shapes, the game's part outside it their clear colour alone",
         numbered(presents(14, [](int i) { return i >= 1 && i < 13 ? shapesInMenu(i) : shapesAlone(i); })), 0, ""},
        {"the marker alone in sight beside the menu's panel, under it while it is up and elsewhere after",
         numbered({markerAlone(40), markerAlone(41), inPanel(markerAlone(45)), inPanel(markerAlone(46)), inPanel(markerAlone(47)),
                   inPanel(markerAlone(48)), markerAlone(44)}),
         0, ""},
        {"the menu open over all but a few rows of pixels at the top and bottom of a wall",
         numbered({wall(30), wall(31), inFullMenu(wall(32)), inFullMenu(wall(33)), inFullMenu(wall(34)), wall(35), wall(36)}),
         0, ""},
        {"the wall grey at the present that menu opens, the game's part only rows of pixels at the top and bottom",
         numbered({wall(30), wall(31), inFullMenu(withFine(at(picture(0x808080, 78), 32, 1000))), inFullMenu(wall(33)),
                   inFullMenu(wall(34))}),
         4, "the window flickers: present 3 (game frame 32, blend 1.000) showed a picture for one present between present 2 "
            "(game frame 31, blend 1.000) and present 4 (game frame 33, blend 1.000) of another (in the game's part of the "
            "pictures: the 32 thumbnail cells, whole or in part, the program drew nothing over)"},
        // Presents far apart, as on a loaded machine: the shapes' marker under the menu's panel on both sides
        // and half beside it between is plain motion, not a flicker.
        {"the marker under the menu's panel at presents far apart, half beside it at the one between without the menu",
         numbered({inPanel(shapesAt(150)), inPanel(shapesAt(161)), drawnOver(shapesAt(164), "none"), inPanel(shapesAt(185)),
                   inPanel(shapesAt(186))}),
         0, ""},
        {"a picture of that marker beside the panel for one present between presents a game frame apart is a flicker",
         numbered({inPanel(shapesAt(160)), inPanel(shapesAt(161)), drawnOver(at(shapesAt(164), 162, 0), "none"),
                   inPanel(shapesAt(162)), inPanel(shapesAt(163))}),
         4, "the window flickers: present 3 (game frame 162, blend 0.000) showed a picture for one present between present 2 "
            "(game frame 161, blend 1.000) and present 4 (game frame 162, blend 1.000) of another (in the game's part"},
        // Where the test knows what the game draws, each present is held against it however far apart the
        // presents are.
        {"the shapes as the game draws them, the menu's panel opened and closed over them at presents far apart",
         numbered({withFine(shapesAt(40)), withFine(inPanel(shapesAt(52))), withFine(inPanel(shapesAt(61))),
                   withFine(shapesAt(75)), withFine(inPanel(shapesAt(90))), withFine(shapesAt(99))}),
         0, "", shapesTruth()},
        {"two thirds of the shapes' quad gone at presents far apart, its colour left in the last third",
         numbered({withFine(shapesAt(88)), withFine(shapesAt(94)), withFine(quadCut(102, 2)), withFine(shapesAt(110)),
                   withFine(shapesAt(118))}),
         3, "unlike the game's picture: present 3 (game frame 102, blend 1.000) shows 24 of the 768 fine cells the program "
            "drew nothing over more than 24 a channel from every picture the game may show then (the nearest: fine cell "
            "column 2, row 2 is 0x424142 where the game draws 0x20C040)",
         shapesTruth()},
        {"the same without the truth is drawing the far rule cannot see gone",
         numbered({shapesAt(88), shapesAt(94), quadCut(102, 2), shapesAt(110), shapesAt(118)}), 0, ""},
        {"the shapes grey under the menu's panel at presents far apart",
         numbered({withFine(shapesAt(40)), withFine(inPanel(shapesAt(52))),
                   withFine(inPanel(at(picture(0x808080, 79), 61, 1000))), withFine(inPanel(shapesAt(75)))}),
         3, "unlike the game's picture: present 3 (game frame 61, blend 1.000)", shapesTruth()},
        {"the menu's panel over the shapes, the record saying it drew over the whole picture",
         numbered({withFine(shapesAt(40)), withFine(drawnOver(inPanel(shapesAt(41)), "menu", {{0, 0, 640, 480}}))}), 2,
         "where the program drew: present 2 (game frame 41, blend 1.000) says it drew over 768 fine cells whole, but 512 of "
         "them show the game's picture as it is",
         shapesTruth()},
        {"a cut to the scene, and the menu a present later",
         numbered({[] {
                       Present p = picture(0xF08010, 40);
                       p.clearColour = kSceneClear;
                       return p;
                   }(),
                   scene(1), withMenu(scene(1))}),
         0, ""},

        // Black anywhere, however long.
        {"a black band over the bottom 24 % of the picture",
         numbered({scene(1), scene(2), bottomBand(scene(3), 24), scene(4)}), 4,
         "showed black over 24.0% of the picture"},
        {"a black band over the bottom 8 % of the picture", numbered({scene(1), scene(2), bottomBand(scene(3), 8), scene(4)}),
         4, "showed black over 32.0% of its bottom quarter"},
        {"black for 70 presents", numbered(presents(80, [](int i) { return i >= 5 && i < 75 ? kBlack : scene(i); })), 76,
         "present 6 (game frame 6, blend 1.000) and the 69 after it showed black"},
        {"black for good", numbered(presents(80, [](int i) { return i >= 5 ? kBlack : scene(i); })), 0, ""},
        {"the grey clear alone for 70 presents",
         numbered(presents(80, [](int i) { return i >= 5 && i < 75 ? kGrey : scene(i); })), 76,
         "present 6 (game frame 6, blend 1.000) and the 69 after it was one colour"},

        // Another size or scene for a moment.
        {"black at another size one present in three",
         numbered(presents(9, [](int i) { return i % 3 == 2 ? withSize(kBlack, 320, 240) : scene(i); })), 4,
         "the window showed another picture: present 3"},
        {"black labelled the setup window between the game's pictures",
         numbered({scene(1), scene(2), inScene(kBlack, "setup"), scene(4)}), 4, "present 3 (setup), 640x480 setup"},
        {"black at another size for 20 presents",
         numbered(presents(30, [](int i) { return i >= 5 && i < 25 ? withSize(kBlack, 320, 240) : scene(i); })), 26,
         "present 6 (game frame 6, blend 1.000) and the 19 after it"},
        {"the loading screen while the game is held",
         numbered({scene(1), scene(2), inScene(kBlack, "loading"), inScene(kBlack, "loading"), scene(3)}), 0, ""},
        {"the setup window, the loading screen, then the game",
         numbered({inScene(kA, "setup"), inScene(kBlack, "loading"), halfBlack(30), scene(1), scene(2)}), 0, ""},
        {"a window resized for good", numbered({scene(1), scene(2), withSize(scene(3), 800, 600), withSize(scene(4), 800, 600)}),
         0, ""},

        // Pictures a game leaves unfinished: black, and one picture every other present.
        {"unfinished pictures, the clear colour alone now and then",
         numbered({scene(1), clearWithHint(7), scene(2), scene(3), clearWithHint(7), scene(4), clearWithHint(7), scene(5)}), 0,
         "", {.wholePictures = false}},
        {"unfinished pictures, black every other present", numbered({scene(1), scene(2), kBlack, scene(3), kBlack, scene(4)}), 4,
         "black present: present 3", {.wholePictures = false}},
        {"unfinished pictures, the same grey every other present",
         numbered(presents(20, [](int i) { return i % 2 ? withHint(picture(0x808080, 8)) : scene(i); })), 18,
         "came back every other present 8 times", {.wholePictures = false}},
        {"unfinished pictures, the game's background alone every other present a few times",
         numbered(presents(16, [](int i) { return i % 2 && i < 15 ? picture(0x202020, 9) : scene(i); })), 0, "",
         {.wholePictures = false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PresentJudge judge(c.rules);
        uint64_t faultAt = 0;
        std::string said;
        for (const Present& p : c.presents) {
            if (auto fault = judge.add(p)) {
                faultAt = p.number;
                said = *fault;
                break;
            }
        }
        EXPECT_EQ(faultAt, c.faultAt) << said;
        if (c.faultAt) EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
}

// A flat picture's truth as the presenter shows it: in a 16:9 present of 1280 x 720 the game's 4:3 picture
// fills the middle 960 pixels, scaled by 1.5, a fine cell 40 x 30 pixels; the cells of the bars, and those
// beside a box the game may draw or not, are not known; a cell a box's edge crosses is the share of each
// colour in it.
TEST(PresentJudge, TheTruthOfAFlatPictureIsItsCellsAsThePresenterFitsIt) {
    tktest::FlatPicture game;
    game.background = 0x404040;
    game.boxes = {{100, 60, 240, 180, 0x20C040}, {330, 60, 400, 90, 0xFFFFFF}};
    game.unsure = {{480, 300, 560, 360, 0}};
    const tktest::Truth t = tktest::truthOf(game, 1280, 720);
    ASSERT_EQ(t.fine.width, 32u);
    auto cell = [&](uint32_t x, uint32_t y) { return t.fine.at(x, y); };
    auto known = [&](uint32_t x, uint32_t y) { return !t.unknown[y * 32 + x]; };
    // The bars: 160 pixels, four cells, on each side.
    for (uint32_t y = 0; y < 24; y++)
        for (uint32_t x : {0u, 3u, 28u, 31u}) EXPECT_FALSE(known(x, y)) << x << "," << y;
    EXPECT_TRUE(known(4, 0));
    EXPECT_EQ(cell(4, 0), 0x404040u);
    // The green box is pixels 310 to 520 by 90 to 270: a quarter of column 7, columns 8 to 12, rows 3 to 8.
    EXPECT_EQ(cell(8, 3), 0x20C040u);
    EXPECT_EQ(cell(12, 8), 0x20C040u);
    EXPECT_EQ(cell(7, 5), 0x386040u) << std::hex << cell(7, 5);
    EXPECT_EQ(cell(8, 2), 0x404040u);
    EXPECT_EQ(cell(13, 9), 0x404040u);
    // The white box is pixels 655 to 760 by 90 to 135: five eighths of column 16, half of row 4.
    EXPECT_EQ(cell(17, 3), 0xFFFFFFu);
    EXPECT_EQ(cell(16, 3), 0xB7B7B7u) << std::hex << cell(16, 3);
    EXPECT_EQ(cell(18, 4), 0xA0A0A0u) << std::hex << cell(18, 4);
    EXPECT_EQ(cell(17, 5), 0x404040u);
    // The unsure box is pixels 880 to 1000 by 450 to 540, and a pixel more for the scaling.
    for (uint32_t y = 14; y <= 18; y++)
        for (uint32_t x = 21; x <= 25; x++) EXPECT_FALSE(known(x, y)) << x << "," << y;
    EXPECT_TRUE(known(26, 16));
    EXPECT_TRUE(known(20, 16));
    EXPECT_TRUE(known(23, 19));
}

// A present missing from the record is a fault of its own, and so is one whose picture was not read.
TEST(PresentJudge, APresentMissingOrUnreadIsAFault) {
    PresentJudge judge;
    std::vector<Present> ps = numbered({kA, kA, kA});
    ps[2].number = 4;
    EXPECT_FALSE(judge.add(ps[0]));
    EXPECT_FALSE(judge.add(ps[1]));
    const auto gap = judge.add(ps[2]);
    ASSERT_TRUE(gap);
    EXPECT_NE(gap->find("present 3 is missing from the record"), std::string::npos) << *gap;

    PresentJudge other;
    Present unread;
    unread.number = 1;
    unread.unread = "the readback failed";
    const auto fault = other.add(unread);
    ASSERT_TRUE(fault);
    EXPECT_NE(fault->find("could not be read back: the readback failed"), std::string::npos) << *fault;
}

// The pictures of a fault are written where the test keeps its screenshots and named in what it says.
TEST(PresentJudge, AFaultNamesThePicturesItWrote) {
    tktest::TempDir dir{"tk-judge"};
    PresentJudge judge({}, dir.path());
    std::optional<std::string> fault;
    for (const Present& p : numbered({kA, kB, kA}))
        if (!fault) fault = judge.add(p);
    ASSERT_TRUE(fault);
    const std::string thumb = "present-2-thumbnail.png";
    const size_t at = fault->find(thumb);
    ASSERT_NE(at, std::string::npos) << *fault;
    const size_t start = fault->rfind(' ', at) + 1;
    Image img;
    ASSERT_TRUE(tktest::readPng(fault->substr(start, at + thumb.size() - start), img)) << *fault;
    EXPECT_EQ(img.width, 128u);
    EXPECT_EQ(img.at(0, 0), 0xE02020u);
}

std::string line(uint64_t n, const std::string& rest) {
    return "present=" + std::to_string(n) + " scene=game frame=3 blend=1000 kept=0 " + rest;
}
std::string fingerprint(uint32_t colour, const std::string& more = "") {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%06x", colour);
    std::string thumb;
    for (int i = 0; i < 16 * 12; i++) thumb += hex;
    return "size=640x480 hash=00000000000000" + std::string(hex).substr(4) + " black=0 bands=0,0,0,0 clear=424142:0 thumb=" + thumb + more;
}

// The record as the program writes it, read while it grows: a line is taken once it is whole, each
// present is judged as it comes, and a line that is no present's is a fault.
TEST(PresentRecord, ReadsWholeLinesAsTheyComeAndJudgesEach) {
    tktest::TempDir dir{"tk-record"};
    tktest::PresentRecord record(dir.path());
    record.update(); // no record yet
    std::ofstream out(dir.path() / "presents.txt", std::ios::binary);
    const std::string first = line(1, fingerprint(0x808080)) + "\n";
    out << first << first.substr(0, 40) << std::flush;
    record.update();
    ASSERT_EQ(record.presents().size(), 1u);
    EXPECT_EQ(record.presents()[0].thumb.at(3, 3), 0x808080u);
    EXPECT_EQ(record.presents()[0].clearColour, 0x424142u);
    out << first.substr(40) << std::flush; // present 1 again: a number out of turn
    EXPECT_THROW(record.update(), tktest::PictureFault);

    // A present whose picture was not read says why in the rest of its line.
    tktest::Present unread;
    ASSERT_TRUE(tktest::parsePresent(
        "present=7 scene=setup frame=-1 blend=1000 kept=0 overlays=menu,hint unread=the surface cannot be copied from", unread));
    EXPECT_EQ(unread.scene, "setup");
    EXPECT_EQ(unread.overlays, "menu,hint");
    EXPECT_EQ(unread.unread, "the surface cannot be copied from");

    tktest::TempDir other{"tk-record"};
    tktest::PresentRecord damaged(other.path());
    std::ofstream bad(other.path() / "presents.txt", std::ios::binary);
    bad << line(1, "size=640x480 hash=zz") << "\n" << std::flush;
    try {
        damaged.update();
        ADD_FAILURE() << "a damaged line was read";
    } catch (const tktest::PictureFault& e) {
        EXPECT_NE(std::string(e.what()).find("no present's"), std::string::npos) << e.what();
    }
}

// A test asks for the next present's whole picture through the record's folder, as a player's screenshot
// would: the program saves the picture of its next present and names it in that present's line.
TEST(PresentRecord, TheNextPictureIsAskedForAndRead) {
    tktest::TempDir dir{"tk-record"};
    tktest::PresentRecord record(dir.path());
    std::atomic<bool> stop{false};
    // The program's side: a present every 10 ms, its picture saved when asked for.
    std::thread program([&] {
        std::ofstream out(dir.path() / "presents.txt", std::ios::binary);
        for (uint64_t n = 1; !stop && n < 2000; n++) {
            std::string saved;
            if (std::filesystem::exists(dir.path() / "ask")) {
                saved = "present-" + std::to_string(n) + ".png";
                EXPECT_TRUE(tktest::writePng({2, 2, {0x123456, 0x123456, 0x123456, 0x123456}}, dir.path() / saved));
                std::filesystem::remove(dir.path() / "ask");
            }
            out << line(n, fingerprint(0x808080, saved.empty() ? "" : " picture=" + saved)) << "\n" << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const Image img = record.nextPicture(60);
    stop = true;
    program.join();
    ASSERT_EQ(img.width, 2u);
    EXPECT_EQ(img.at(1, 1), 0x123456u);
    // Nothing comes from a program that has ended.
    EXPECT_TRUE(record.nextPicture(60, [] { return false; }).empty());
}

} // namespace
