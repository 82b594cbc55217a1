// What the program presented, judged present by present: the record the program writes of every present
// under EASEL_TEST_PRESENT_RECORD (the present's number, the game frame it shows, a fingerprint of the
// picture read back from what was presented, whole pictures where asked for), read as it grows.
//
// The judge says a fault as soon as it sees one, naming the presents and the pictures of them:
//  - a present missing from the record, or one whose picture could not be read back;
//  - a flicker: a picture that lasted one present between two presents of another, from which it differs
//    where a player sees it (in the thumbnail: a caret's blink is no flicker);
//  - a flash: a few presents between two others that neither explains, where those two show much the
//    same: the clear colour over 15 % more of the picture than on both sides, or, for one present, a
//    quarter of the thumbnail starkly unlike both sides (where the three show moments of the game at most
//    two game frames apart: further apart, a scene that moves may have come round to where it was while the
//    present between shows it elsewhere), or the game's drawing gone into the clear colour
//    where both sides show it (a scene that moves changes the presents on both sides too); where both
//    sides are more than a few game frames apart, a scene that moves may have come round to where it was,
//    so drawing is gone only where its colour is nowhere in the present between;
//  - black: presents, however many, with a tenth of the picture or a quarter of one of its horizontal
//    quarters more exactly black than the presents on both sides;
//  - a blank present: one colour over the whole picture, however long, between presents that are not;
// Where the program says it drew something else over the game on the presents a flicker, a flash or a
// blank present is judged on (the menu opened or closed, a notice shown), the game's part of them is
// judged, the same part of each: of each thumbnail cell the quarters it drew over on none of them (from the
// record's fine thumbnail), if an eighth of the thumbnail's cells have some, the presents on both sides of
// a blank one agreeing on some drawing of the game's there (the part left may show only the scene's clear
// colour, or a marker that moved under the menu).
//  - for a scene that keeps moving, a present that shows the picture of the present before although it
//    shows another moment of the game;
//  - a present whose label names another game frame than it shows: one that shows the last picture again
//    labelled otherwise than the last present of its scene, which showed that picture; one labelled with no
//    frame, or a frame more than a few before that present's, once its scene showed game frames;
//  - where the test knows what its game draws (its truth), a present whose game's part is unlike every
//    picture the game may show at the moment it names (a draw gone, whatever colour the draws left share
//    with it; the game's picture grey, or its clear colour, beside the menu), however far apart the
//    presents around it are; and one whose line says the program drew over much of the picture where the
//    game's picture shows as it is (what the judge then takes for the program's would hide any fault).
// Across a change of what the program drew over the game, a flicker is judged only between presents that
// show moments of the game at most two game frames apart: in that time the shapes the tests' games move go
// less than their own size, so one hidden under what the program drew on both sides is hidden between them
// too. Further apart (on a loaded machine) a marker under the menu on both sides may be beside it between.
// Presents are set against the presents of their window size and scene (the setup window, the loading
// screen, the game): a resize, or the setup window giving way to the game, is no fault. A few presents of
// another size or scene between two of one size and scene are judged against those two, as that change is
// itself what a player sees, except the loading screen the program shows while it holds the game.
// A game whose own pictures are unfinished (drawn up to where a retrace cut them) is judged for black and
// for a picture that comes back every other present.
#pragma once

#include "screen.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tktest {

// One present as the record gives it.
struct Present {
    uint64_t number = 0;
    std::string scene = "none"; // what the window shows: "setup", "loading", "game"
    int64_t frame = -1;  // the game frame shown, -1 none
    int blend = 1000;    // toward `frame`, in thousandths: below 1000 a picture between frame - 1 and frame
    bool kept = false;   // the frame showed the last picture again
    std::string overlays; // what the program says it drew over the picture ("menu,hint", "none"; "" not said)
    std::vector<Rect> drawn; // where it drew over the picture (Dear ImGui), in the picture's pixels
    std::string unread;  // why the picture could not be read back ("" when it was)
    uint32_t width = 0, height = 0;
    uint64_t hash = 0;
    int black = 0;                // thousandths of the picture exactly black
    std::array<int, 4> bands{};   // the same per horizontal quarter, top first
    uint32_t clearColour = 0;     // the frame's clear colour
    int clear = 0;                // thousandths of the picture of that colour
    Image thumb;                  // box averages, 16 x 12
    Image fine;                   // the same, 32 x 24 (empty when the record does not give them)
    std::string picture;          // the whole picture's file in the record's folder, "" when not saved

    bool inBetween() const { return blend > 0 && blend < 1000; }
    // "present 12 (game frame 40, blend 0.500)", "present 3 (setup)"
    std::string name() const;
};

// The fine thumbnail's size: each thumbnail cell in quarters.
inline constexpr uint32_t kFineWidth = 32, kFineHeight = 24;

// A picture the game's part of a present may show, as the test knows it from what the game draws: its
// fine thumbnail over the whole present, and the cells it says nothing of.
struct Truth {
    Image fine;
    std::bitset<kFineWidth * kFineHeight> unknown;
};

// A flat picture of the game: boxes of one colour over its background, each over those before it, in the
// game's pixels, and the boxes it may draw or not (`unsure`, whose cells are not known).
struct FlatPicture {
    struct Box {
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        uint32_t colour = 0;
    };
    uint32_t width = 640, height = 480;
    uint32_t background = 0;
    std::vector<Box> boxes;
    std::vector<Box> unsure;
};
// Its truth in a present of `width` x `height` pixels, where the presenter fits the game's picture in the
// middle keeping its shape: each fine cell the average of its pixels, a pixel the colour of the box its
// middle falls in; cells not wholly in the game's picture, or beside an unsure box, not known.
Truth truthOf(const FlatPicture& game, uint32_t width, uint32_t height);

// Reads a record line; false (with the reason) for one that is not a present's line.
bool parsePresent(const std::string& line, Present& out, std::string* why = nullptr);

// What the program presented is wrong; what() names the presents and where their pictures are.
class PictureFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a test knows of its pictures beyond the judge's rules for every test.
struct JudgeRules {
    // Every present of the game shows another moment of a scene that keeps moving.
    bool moving = false;
    // The game's pictures are whole: false for a game whose own frames are not, any of which may show
    // only the clear colour or only what was drawn first (black, and a picture every other present, are
    // then judged).
    bool wholePictures = true;
    // What the game draws, where the test knows it: the pictures a present may show (any one will do),
    // none where it does not know. Called once per present, in order.
    std::function<std::vector<Truth>(const Present&)> truth = {};
};

// Judges presents in the order they were made.
class PresentJudge {
public:
    using Rules = JudgeRules;
    // `shots`: where the pictures of a fault are written ("" the folder of TK_TEST_SHOTS, else none);
    // `wholePictures`: the folder of the presents' saved pictures.
    explicit PresentJudge(Rules rules = {}, std::filesystem::path shots = {}, std::filesystem::path wholePictures = {});
    // Takes the next present; the fault it completes, if any.
    std::optional<std::string> add(const Present& p);

private:
    // Presents that differ from the ones on both sides, however many, from the last present before them.
    struct Episode {
        std::optional<Present> before; // the last present like those around it
        std::vector<Present> first;    // the first presents of the episode, for the fault's pictures
        size_t count = 0;
        std::array<int, 5> least{};    // the least black of its presents: the whole picture, then the quarters
        std::bitset<kFineWidth * kFineHeight> covered; // fine thumbnail cells the program drew over in any of its presents
        uint32_t colour = 0;           // the one colour of its first present, where it was judged
    };
    std::string describe(const std::string& fault, const std::vector<const Present*>& shown, const Image* truth = nullptr);
    std::optional<std::string> judgeRun(const Present& p);
    std::optional<std::string> judgeExcursion(const Present& p);
    std::optional<std::string> judgeBlack(const Present& p);
    std::optional<std::string> judgeBlank(const Present& p);
    std::optional<std::string> judgeAlternation(const Present& p);
    std::optional<std::string> judgeLabel(const Present& p);
    std::optional<std::string> judgeTruth(const Present& p);
    Rules rules_;
    std::filesystem::path shots_, whole_;
    std::vector<Present> recent_; // the last presents of the current window size and scene
    std::vector<Present> around_; // the last presents of any size and scene
    Episode black_, blank_;       // of the current window size and scene
    std::map<std::string, Present> lastOfScene_; // the last present of each scene
    uint64_t last_ = 0;
};

// The program's record as it grows in its folder.
class PresentRecord {
public:
    explicit PresentRecord(std::filesystem::path folder, PresentJudge::Rules rules = {}, std::filesystem::path shots = {});
    // Reads what the program added since; judges each new present and throws PictureFault at the first fault.
    void update();
    // The presents read so far.
    const std::vector<Present>& presents() const { return presents_; }
    // Asks for the whole picture of the next present and waits for it (judging what comes meanwhile):
    // empty when the program has made no present for `seconds`, or 300 without it, or when `running` says it
    // has ended.
    Image nextPicture(double seconds = 60, const std::function<bool()>& running = {});
    // A present's saved whole picture (empty when none was saved).
    Image picture(const Present& p) const;
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    PresentJudge judge_;
    std::vector<Present> presents_;
    uint64_t offset_ = 0;
    std::string partial_;
};

// The environment entries that turn the record on into `folder` (made when missing), saving the pictures
// of the first `fresh` presents unlike every one before them.
std::vector<std::string> presentRecordEnv(const std::filesystem::path& folder, int fresh = 16);

} // namespace tktest
