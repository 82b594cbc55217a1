// The present record read as it grows, and the judge of its presents.
#include "present_record.h"

#include "wait_until.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_map>

namespace tktest {

namespace {

constexpr uint32_t kThumbWidth = 16, kThumbHeight = 12;
// A thumbnail cell that moves by this much in a channel is a change a player sees.
constexpr int kVisible = 8;
// A cell that moves by this much is a stark change: another picture there, not the scene's shading.
constexpr int kStark = 40;
// Cells starkly unlike the presents on both sides, where those agree, that make a flash: a quarter.
constexpr int kFlashCells = kThumbWidth * kThumbHeight / 4;
// Cells of the clear colour where the presents on both sides agree on something else that make a flash:
// the game's drawing gone for a moment, small as it may be.
constexpr int kVanishedCells = 4;
// The most game frames between the presents on both sides for the game's drawing gone between them to be a
// flash: further apart, a scene that moves round (a marker that wraps) can be back where it was while the
// present between them shows it elsewhere.
constexpr int64_t kNearFrames = 8;
// Thousandths of the picture in the clear colour beyond both sides that make a flash.
constexpr int kClearJump = 150;
// Thousandths exactly black beyond both sides that make black: of the whole picture, or of a quarter.
constexpr int kBlackJump = 100, kBandJump = 250;
// The longest flash of the clear colour: longer, the presents show a scene of their own.
constexpr size_t kLongestFlash = 8;
// The longest flash starkly unlike both sides: one present. The menu, open for a few presents, is unlike
// the presents around it too, and so are two of the game's pictures between two flashes of one picture.
constexpr size_t kLongestStarkFlash = 1;
// The most presents of another size or scene judged against the presents on both sides: longer, the
// window was resized, or its scene changed, and changed back.
constexpr size_t kLongestExcursion = 30;
// Among unfinished pictures, one that comes back this many times every other present flickers. A game's
// own unfinished pictures repeat too: where its drawing is cut at one place more often than the others (only
// its background, say), one picture can come back every other present a few times on a loaded machine.
constexpr int kAlternations = 8;
// The most game frames a present's label may go back from the last present's of its scene.
constexpr int64_t kLabelSlack = 8;
// A record line longer than this is no present's.
constexpr size_t kLongestLine = 1 << 16;
// The presents made after a test asked for a picture past which it gives up on it.
constexpr uint64_t kMostUnansweredPresents = 300;
// The most rectangles a line may give for where the program drew over its picture.
constexpr size_t kMostDrawn = 64;
// The fewest thumbnail cells outside what the program drew over that are judged across a change of what it
// drew: an eighth of the thumbnail. Fewer say too little of the game's picture.
constexpr size_t kLeastJudged = kThumbWidth * kThumbHeight / 8;
// A cell of a colour within this of the clear colour in every channel counts as the clear colour (a box
// average of clear pixels rounds to it).
constexpr int kClearCell = 2;
// Across a change of what the program drew over the game, the most game frames between the moments of the
// presents a flicker is judged on, and those of a present starkly unlike both sides: in two game frames a
// shape the game moves goes less than its own size (the drawer test's marker 14 of its 40 pixels), so one
// hidden under what the program drew on both sides is hidden between them too, and one in the same place on
// both sides has not been elsewhere between them.
constexpr int64_t kFlickerFrames = 2;
// A fine cell further than this in a channel from the game's picture is not the game's picture: a box
// edge blurred by the presenter's scaling moves a cell by a few.
constexpr int kTruthOff = 24;
// Fine cells the program says it drew over whole but that show the game's picture as it is (within
// kVisible), that make its drawn rectangles wrong: an eighth of the picture, and a quarter of the cells it
// says it drew over whole. Text drawn over the game leaves the game in sight between its letters, but over
// a few cells only.
constexpr size_t kOverclaimed = kFineWidth * kFineHeight / 8;

bool number(std::string_view text, auto& out, int base = 10) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc{} && end == text.data() + text.size();
}

// The largest difference of two colours in a channel.
int cellDifference(uint32_t a, uint32_t b) {
    int most = 0;
    for (int shift : {0, 8, 16}) most = std::max(most, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
    return most;
}

// Thumbnail cells, as a set.
using Cells = std::bitset<kThumbWidth * kThumbHeight>;
const Cells kEveryCell = Cells().set();

int largestDifference(const Image& a, const Image& b, const Cells& judged = kEveryCell) {
    if (a.rgb.size() != b.rgb.size() || a.rgb.size() != judged.size()) return 255;
    int most = 0;
    for (size_t i = 0; i < a.rgb.size(); i++)
        if (judged[i]) most = std::max(most, cellDifference(a.rgb[i], b.rgb[i]));
    return most;
}

// One colour over the judged cells of the picture (all: the whole picture), as far as its thumbnail tells.
bool uniform(const Present& p, const Cells& judged = kEveryCell) {
    if (p.thumb.rgb.size() != judged.size() || judged.none()) return false;
    size_t first = 0;
    while (!judged[first]) first++;
    for (size_t i = 0; i < p.thumb.rgb.size(); i++)
        if (judged[i] && cellDifference(p.thumb.rgb[i], p.thumb.rgb[first]) > 2) return false;
    return true;
}

// The colour of the first judged cell.
uint32_t firstColour(const Present& p, const Cells& judged) {
    for (size_t i = 0; i < p.thumb.rgb.size() && i < judged.size(); i++)
        if (judged[i]) return p.thumb.rgb[i];
    return 0;
}

// Whether the program drew the same over both pictures, as far as the record says.
bool sameOverlays(const Present& a, const Present& b) { return a.overlays == b.overlays; }

// The fine thumbnail's cells, as a set: a thumbnail cell's quarters.
static_assert(kFineWidth == 2 * kThumbWidth && kFineHeight == 2 * kThumbHeight);
using Fine = std::bitset<kFineWidth * kFineHeight>;

// The fine cells any part of which the program drew over: a cell holds the pixels the fingerprint
// averages into it, those whose x * 32 / width and y * 24 / height are its column and row.
Fine covered(const Present& p) {
    Fine cells;
    if (p.width == 0 || p.height == 0) return cells;
    for (const Rect& r : p.drawn) {
        if (r.w <= 0 || r.h <= 0 || r.x < 0 || r.y < 0 || uint64_t(r.x) >= p.width || uint64_t(r.y) >= p.height) continue;
        const uint64_t x1 = std::min<uint64_t>(uint64_t(r.x) + uint64_t(r.w), p.width) - 1;
        const uint64_t y1 = std::min<uint64_t>(uint64_t(r.y) + uint64_t(r.h), p.height) - 1;
        for (uint64_t cy = uint64_t(r.y) * kFineHeight / p.height; cy <= y1 * kFineHeight / p.height; cy++)
            for (uint64_t cx = uint64_t(r.x) * kFineWidth / p.width; cx <= x1 * kFineWidth / p.width; cx++)
                cells.set(size_t(cy * kFineWidth + cx));
    }
    return cells;
}

// The first pixel of fine cell `cell` of `cells` along an axis of `n` pixels: a pixel x is in cell
// x * cells / n, as the fingerprint takes it.
int64_t firstPixel(int64_t cell, int64_t cells, int64_t n) { return (cell * n + cells - 1) / cells; }

// The fine cells the program drew over whole, as it says: each pixel of the cell in one of its rectangles.
Fine whollyCovered(const Present& p) {
    Fine cells;
    if (p.width == 0 || p.height == 0) return cells;
    for (const Rect& r : p.drawn) {
        if (r.w <= 0 || r.h <= 0 || r.x < 0 || r.y < 0) continue;
        const int64_t x1 = int64_t(r.x) + r.w, y1 = int64_t(r.y) + r.h;
        for (int64_t cy = 0; cy < kFineHeight; cy++)
            for (int64_t cx = 0; cx < kFineWidth; cx++)
                if (firstPixel(cx, kFineWidth, p.width) >= r.x && firstPixel(cx + 1, kFineWidth, p.width) <= x1 &&
                    firstPixel(cy, kFineHeight, p.height) >= r.y && firstPixel(cy + 1, kFineHeight, p.height) <= y1)
                    cells.set(size_t(cy * kFineWidth + cx));
    }
    return cells;
}

// The fine cells of a thumbnail cell.
std::array<size_t, 4> quarters(size_t cell) {
    const size_t x = cell % kThumbWidth * 2, y = cell / kThumbWidth * 2;
    return {y * kFineWidth + x, y * kFineWidth + x + 1, (y + 1) * kFineWidth + x, (y + 1) * kFineWidth + x + 1};
}

// Presents as a rule compares them: where the program says it drew the same over each, their whole
// pictures; else the game's part of each, the same part of each: the thumbnail cells some quarter of which
// it drew over on none of them (all quarters, for a present whose fine thumbnail the record does not
// give), each the average of those quarters.
struct Compared {
    Cells judged;
    std::vector<Present> parts;
    std::vector<const Present*> at; // each present as judged, in the order given
};
Compared compared(const std::vector<const Present*>& presents, bool apart = false, const Fine& alsoCovered = {}) {
    Compared c;
    c.at = presents;
    for (const Present* x : presents) apart = apart || !sameOverlays(*x, *presents.front());
    if (!apart) {
        c.judged = kEveryCell;
        return c;
    }
    Fine drawnOver = alsoCovered;
    bool everyFine = true;
    for (const Present* x : presents) {
        drawnOver |= covered(*x);
        everyFine = everyFine && x->fine.rgb.size() == kFineWidth * kFineHeight && x->thumb.rgb.size() == kThumbWidth * kThumbHeight;
    }
    // Drawn nowhere: the whole pictures are the game's.
    if (drawnOver.none()) {
        c.judged = kEveryCell;
        return c;
    }
    c.parts.reserve(presents.size());
    for (const Present* x : presents) c.parts.push_back(*x);
    for (size_t cell = 0; cell < kThumbWidth * kThumbHeight; cell++) {
        int left = 0;
        for (size_t q : quarters(cell)) left += !drawnOver[q];
        if (left == 0 || (left < 4 && !everyFine)) continue;
        c.judged.set(cell);
        if (left == 4) continue;
        for (Present& x : c.parts) {
            uint32_t sums[3] = {};
            for (size_t q : quarters(cell))
                if (!drawnOver[q])
                    for (int k = 0; k < 3; k++) sums[k] += (x.fine.rgb[q] >> (16 - 8 * k)) & 0xFF;
            uint32_t v = 0;
            for (int k = 0; k < 3; k++) v = v << 8 | (sums[k] + uint32_t(left) / 2) / uint32_t(left);
            x.thumb.rgb[cell] = v;
        }
    }
    for (size_t i = 0; i < presents.size(); i++) c.at[i] = &c.parts[i];
    return c;
}

// Whether presents show moments of the game at most kFlickerFrames apart, or none of them a game frame (a
// scene the game does not move).
bool closeMoments(const std::vector<const Present*>& presents) {
    int64_t least = INT64_MAX, most = INT64_MIN;
    size_t framed = 0;
    for (const Present* x : presents) {
        if (x->frame < 0) continue;
        framed++;
        // Frame 421 at blend 0 is frame 420 whole.
        const int64_t moment = (x->frame - 1) * 1000 + x->blend;
        least = std::min(least, moment);
        most = std::max(most, moment);
    }
    return framed == 0 || (framed == presents.size() && most - least <= kFlickerFrames * 1000);
}

// Thousandths of the judged cells of the clear colour: the record's exact share for the whole picture.
int clearShare(const Present& p, uint32_t clearColour, const Cells& judged) {
    if (judged.all()) return p.clear;
    size_t n = 0;
    for (size_t i = 0; i < p.thumb.rgb.size() && i < judged.size(); i++)
        n += judged[i] && cellDifference(p.thumb.rgb[i], clearColour) <= kClearCell;
    return judged.none() ? 0 : int(n * 1000 / judged.count());
}

// The presents judged together: one window size and one scene.
bool sameRun(const Present& a, const Present& b) {
    return a.width == b.width && a.height == b.height && a.scene == b.scene;
}

// The shares exactly black: of the whole picture, then of its quarters, top first.
std::array<int, 5> blackShares(const Present& p) { return {p.black, p.bands[0], p.bands[1], p.bands[2], p.bands[3]}; }
constexpr const char* kBlackWhere[5] = {"the picture", "its top quarter", "its second quarter", "its third quarter",
                                        "its bottom quarter"};

// The first share in which `shares` is blacker than both presents by its jump, or -1.
int blackerThan(const std::array<int, 5>& shares, const Present& a, const Present& b) {
    const std::array<int, 5> sa = blackShares(a), sb = blackShares(b);
    for (size_t m = 0; m < shares.size(); m++)
        if (shares[m] >= std::max(sa[m], sb[m]) + (m == 0 ? kBlackJump : kBandJump)) return int(m);
    return -1;
}

bool sameSize(const Present& e, const Present& o, const Present& p) {
    return e.thumb.rgb.size() == o.thumb.rgb.size() && e.thumb.rgb.size() == p.thumb.rgb.size() &&
           e.thumb.rgb.size() == kThumbWidth * kThumbHeight;
}

// Judged thumbnail cells where `e` is starkly unlike both o and p while those two agree.
int starkCells(const Present& e, const Present& o, const Present& p, const Cells& judged) {
    if (!sameSize(e, o, p)) return 0;
    int cells = 0;
    for (size_t i = 0; i < e.thumb.rgb.size(); i++)
        cells += judged[i] && cellDifference(o.thumb.rgb[i], p.thumb.rgb[i]) < kVisible &&
                 cellDifference(e.thumb.rgb[i], o.thumb.rgb[i]) >= kStark &&
                 cellDifference(e.thumb.rgb[i], p.thumb.rgb[i]) >= kStark;
    return cells;
}

// Whether some cell of `e` differs from its clear colour the way `colour` does: the same hue of drawing
// over the clear colour, of any strength, as the cells of a shape give whatever share of them it covers.
bool drawnAnywhere(const Present& e, uint32_t colour) {
    const auto away = [&](uint32_t c, std::array<double, 3>& d) {
        double length = 0;
        for (int k = 0; k < 3; k++) {
            d[size_t(k)] = double((c >> (16 - 8 * k)) & 0xFF) - double((e.clearColour >> (16 - 8 * k)) & 0xFF);
            length += d[size_t(k)] * d[size_t(k)];
        }
        return std::sqrt(length);
    };
    std::array<double, 3> want{}, d{};
    const double wanted = away(colour, want);
    for (uint32_t c : e.thumb.rgb) {
        if (cellDifference(c, e.clearColour) < kVisible) continue;
        const double length = away(c, d);
        if ((d[0] * want[0] + d[1] * want[1] + d[2] * want[2]) >= 0.95 * length * wanted) return true;
    }
    return false;
}

// Judged thumbnail cells of e's clear colour where o and p agree on another colour: drawing gone from e.
// Where o and p are far apart, a scene that moves round can be back where it was in both while e shows it
// elsewhere: a cell then counts only where e shows its colour of drawing nowhere.
int vanishedCells(const Present& e, const Present& o, const Present& p, const Cells& judged, bool far) {
    if (!sameSize(e, o, p)) return 0;
    int cells = 0;
    for (size_t i = 0; i < e.thumb.rgb.size(); i++)
        cells += judged[i] && cellDifference(o.thumb.rgb[i], p.thumb.rgb[i]) < kVisible &&
                 cellDifference(e.thumb.rgb[i], e.clearColour) < kVisible &&
                 cellDifference(o.thumb.rgb[i], e.clearColour) >= kStark && !(far && drawnAnywhere(e, o.thumb.rgb[i]));
    return cells;
}

// Judged cells where a and b agree on a colour starkly unlike `colour`.
int agreedUnlike(const Present& a, const Present& b, uint32_t colour, const Cells& judged) {
    if (a.thumb.rgb.size() != judged.size() || b.thumb.rgb.size() != judged.size()) return 0;
    int cells = 0;
    for (size_t i = 0; i < judged.size(); i++)
        cells += judged[i] && cellDifference(a.thumb.rgb[i], b.thumb.rgb[i]) < kVisible &&
                 cellDifference(a.thumb.rgb[i], colour) >= kStark;
    return cells;
}

// Whether two presents show much the same where judged: no stark change over half of those cells or more.
bool alike(const Present& a, const Present& b, const Cells& judged = kEveryCell) {
    if (a.thumb.rgb.size() != b.thumb.rgb.size() || a.thumb.rgb.size() != judged.size()) return false;
    size_t same = 0;
    for (size_t i = 0; i < a.thumb.rgb.size(); i++)
        same += judged[i] && cellDifference(a.thumb.rgb[i], b.thumb.rgb[i]) < kStark;
    return same * 2 >= judged.count();
}

// Where a fault across a change of what the program drew over the game was seen.
std::string outside(const Cells& judged) {
    return judged.all() ? std::string()
                        : " (in the game's part of the pictures: the " + std::to_string(judged.count()) +
                              " thumbnail cells, whole or in part, the program drew nothing over)";
}

std::string percent(int thousandths) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", thousandths / 10.0);
    return text;
}

// What makes `e`, one of `length` presents between o and p that show much the same, a flash neither
// explains: the clear colour over much more of the picture, or, for a flash of one present, a quarter of
// it starkly unlike both where they agree (where the three show moments at most kFlickerFrames apart) or the
// game's drawing there gone into the clear colour (its colour nowhere in e, where o and p are more than a few
// game frames apart); "" when nothing does. `judged`: the cells compared.
std::string flashed(const Present& e, const Present& o, const Present& p, size_t length, const Cells& judged) {
    // Black on a side is judged as black, not as what the present between shows; where what the program drew
    // over the game changed (the menu closed, a notice shown), only the cells it drew over on none of them
    // are the game's to judge.
    if (length > kLongestFlash || judged.count() < kLeastJudged || !alike(o, p, judged) ||
        blackerThan(blackShares(o), e, e) >= 0 || blackerThan(blackShares(p), e, e) >= 0)
        return {};
    const bool sameClear = e.clearColour == o.clearColour && e.clearColour == p.clearColour;
    const int eClear = clearShare(e, e.clearColour, judged), oClear = clearShare(o, e.clearColour, judged),
              pClear = clearShare(p, e.clearColour, judged);
    if (sameClear && eClear >= std::max(oClear, pClear) + kClearJump)
        return "the clear colour over " + percent(eClear) + " of the picture where the presents on both sides had it over " +
               percent(oClear) + " and " + percent(pClear) + outside(judged);
    if (length > kLongestStarkFlash) return {};
    // Further apart, a scene that moves can come round to where it was on both sides while the present between
    // shows it elsewhere.
    const bool near = e.frame >= 0 ? closeMoments({&o, &e, &p}) : closeMoments({&o, &p});
    const int starkNeeded = judged.all() ? kFlashCells : std::max<int>(1, int(judged.count()) / 4);
    if (const int cells = near ? starkCells(e, o, p, judged) : 0; cells >= starkNeeded)
        return "unlike the presents on both sides over " + std::to_string(cells) + " of the thumbnail's " +
               std::to_string(kThumbWidth * kThumbHeight) + " cells where those two agree" + outside(judged);
    const bool far = o.frame >= 0 && p.frame >= 0 && std::abs(p.frame - o.frame) > kNearFrames;
    if (const int cells = sameClear ? vanishedCells(e, o, p, judged, far) : 0; cells >= kVanishedCells)
        return "the clear colour over " + std::to_string(cells) + " thumbnail cells where the presents on both sides agree on "
               "what the game drew there" + std::string(far ? ", its colour nowhere in the picture" : "") + outside(judged);
    return {};
}

std::string hex6(uint32_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%06X", v & 0xFFFFFF);
    return text;
}

// The thumbnail's commonest cell colour and its share: "0x808080 (93%)".
std::string mainColour(const Image& thumb) {
    std::unordered_map<uint32_t, int> counts;
    for (uint32_t c : thumb.rgb) counts[c]++;
    uint32_t best = 0;
    int most = 0;
    for (const auto& [c, n] : counts)
        if (n > most || (n == most && c < best)) best = c, most = n;
    return "0x" + hex6(best) + " (" + std::to_string(thumb.rgb.empty() ? 0 : most * 100 / int(thumb.rgb.size())) + "% of the thumbnail)";
}

Image scaled(const Image& img, uint32_t by) {
    Image out{img.width * by, img.height * by, {}};
    out.rgb.resize(size_t{out.width} * out.height);
    for (uint32_t y = 0; y < out.height; y++)
        for (uint32_t x = 0; x < out.width; x++) out.rgb[size_t{y} * out.width + x] = img.at(x / by, y / by);
    return out;
}

} // namespace

Truth truthOf(const FlatPicture& game, uint32_t width, uint32_t height) {
    Truth t;
    t.fine = {kFineWidth, kFineHeight, std::vector<uint32_t>(kFineWidth * kFineHeight, game.background)};
    if (width == 0 || height == 0 || game.width == 0 || game.height == 0) {
        t.unknown.set();
        return t;
    }
    // Where the presenter puts the game's picture: fitted in the middle, its shape kept.
    int64_t rw = width, rh = height;
    if (const int64_t e = std::max<int64_t>(std::llround(double(width) * game.height / game.width), 1); e < int64_t(height))
        rh = e;
    else
        rw = std::clamp<int64_t>(std::llround(double(game.width) * height / game.height), 1, width);
    const int64_t rx = (int64_t(width) - rw) / 2, ry = (int64_t(height) - rh) / 2;
    // The first pixel whose middle is at or past the game's coordinate g: along an axis where the game's
    // `size` pixels are shown over `span` from pixel `at`.
    const auto pixel = [](double g, int64_t at, int64_t span, uint32_t size) {
        return at + int64_t(std::ceil(g * double(span) / size - 0.5));
    };
    struct Span {
        int64_t x0, y0, x1, y1;
        uint32_t colour;
    };
    const auto spans = [&](const std::vector<FlatPicture::Box>& boxes) {
        std::vector<Span> out;
        for (const FlatPicture::Box& b : boxes)
            out.push_back({pixel(b.x0, rx, rw, game.width), pixel(b.y0, ry, rh, game.height), pixel(b.x1, rx, rw, game.width),
                           pixel(b.y1, ry, rh, game.height), b.colour});
        return out;
    };
    const std::vector<Span> boxes = spans(game.boxes), unsure = spans(game.unsure);
    for (int64_t cy = 0; cy < kFineHeight; cy++)
        for (int64_t cx = 0; cx < kFineWidth; cx++) {
            const size_t cell = size_t(cy * kFineWidth + cx);
            const int64_t x0 = firstPixel(cx, kFineWidth, width), x1 = firstPixel(cx + 1, kFineWidth, width);
            const int64_t y0 = firstPixel(cy, kFineHeight, height), y1 = firstPixel(cy + 1, kFineHeight, height);
            bool known = x0 >= rx && x1 <= rx + rw && y0 >= ry && y1 <= ry + rh && x1 > x0 && y1 > y0;
            // A pixel beyond an unsure box may take some of it from the scaling.
            for (const Span& u : unsure) known = known && !(u.x0 - 1 < x1 && x0 < u.x1 + 1 && u.y0 - 1 < y1 && y0 < u.y1 + 1);
            if (!known) {
                t.unknown.set(cell);
                continue;
            }
            // The cell cut where a box's edge crosses it: each piece one colour, that of the last box over it.
            std::vector<int64_t> xs = {x0, x1}, ys = {y0, y1};
            for (const Span& b : boxes) {
                for (int64_t x : {b.x0, b.x1}) xs.push_back(std::clamp(x, x0, x1));
                for (int64_t y : {b.y0, b.y1}) ys.push_back(std::clamp(y, y0, y1));
            }
            for (std::vector<int64_t>* v : {&xs, &ys}) {
                std::sort(v->begin(), v->end());
                v->erase(std::unique(v->begin(), v->end()), v->end());
            }
            uint64_t sums[3] = {};
            for (size_t j = 0; j + 1 < ys.size(); j++)
                for (size_t i = 0; i + 1 < xs.size(); i++) {
                    uint32_t colour = game.background;
                    for (const Span& b : boxes)
                        if (xs[i] >= b.x0 && xs[i] < b.x1 && ys[j] >= b.y0 && ys[j] < b.y1) colour = b.colour;
                    const uint64_t area = uint64_t(xs[i + 1] - xs[i]) * uint64_t(ys[j + 1] - ys[j]);
                    for (int k = 0; k < 3; k++) sums[k] += ((colour >> (16 - 8 * k)) & 0xFF) * area;
                }
            const uint64_t area = uint64_t(x1 - x0) * uint64_t(y1 - y0);
            uint32_t v = 0;
            for (int k = 0; k < 3; k++) v = v << 8 | uint32_t((sums[k] + area / 2) / area);
            t.fine.rgb[cell] = v;
        }
    return t;
}

std::string Present::name() const {
    char text[96];
    if (frame < 0)
        std::snprintf(text, sizeof text, "present %llu (%s)", static_cast<unsigned long long>(number), scene.c_str());
    else
        std::snprintf(text, sizeof text, "present %llu (game frame %lld, blend %.3f%s)", static_cast<unsigned long long>(number),
                      static_cast<long long>(frame), blend / 1000.0, kept ? ", the last picture kept" : "");
    return text;
}

bool parsePresent(const std::string& line, Present& p, std::string* why) {
    p = Present{};
    auto fail = [&](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    // The reason a picture was not read is the rest of its line.
    const size_t unread = line.find(" unread=");
    if (unread != std::string::npos) {
        p.unread = line.substr(unread + 8);
        if (p.unread.empty()) p.unread = "no reason given";
    }
    std::istringstream words(line.substr(0, unread));
    bool haveNumber = false, haveFingerprint = false;
    for (std::string word; words >> word;) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos) return fail("'" + word + "' is no key=value");
        const std::string key = word.substr(0, eq);
        const std::string_view value = std::string_view(word).substr(eq + 1);
        bool ok = true;
        if (key == "present") {
            ok = number(value, p.number) && p.number > 0;
            haveNumber = ok;
        } else if (key == "scene") {
            p.scene = std::string(value);
            ok = !p.scene.empty();
        } else if (key == "frame") {
            ok = number(value, p.frame);
        } else if (key == "blend") {
            ok = number(value, p.blend) && p.blend >= 0 && p.blend <= 1000;
        } else if (key == "kept") {
            p.kept = value == "1";
            ok = value == "0" || value == "1";
        } else if (key == "overlays") {
            p.overlays = std::string(value);
            ok = !p.overlays.empty();
        } else if (key == "drawn") {
            p.drawn.clear();
            for (std::string_view rest = value == "none" ? std::string_view{} : value; ok && !rest.empty();) {
                const size_t semicolon = rest.find(';');
                std::string_view item = rest.substr(0, semicolon);
                rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
                Rect r;
                for (int* v : {&r.x, &r.y, &r.w, &r.h}) {
                    const size_t comma = item.find(',');
                    ok = ok && number(item.substr(0, comma), *v) && *v >= 0;
                    item = comma == std::string_view::npos ? std::string_view{} : item.substr(comma + 1);
                }
                ok = ok && item.empty() && r.w > 0 && r.h > 0 && p.drawn.size() < kMostDrawn;
                p.drawn.push_back(r);
            }
        } else if (key == "size") {
            const size_t x = value.find('x');
            ok = x != std::string_view::npos && number(value.substr(0, x), p.width) && number(value.substr(x + 1), p.height) &&
                 p.width > 0 && p.height > 0;
        } else if (key == "hash") {
            ok = number(value, p.hash, 16);
            haveFingerprint = ok;
        } else if (key == "black") {
            ok = number(value, p.black) && p.black <= 1000;
        } else if (key == "bands") {
            std::string_view rest = value;
            for (int& band : p.bands) {
                const size_t comma = rest.find(',');
                ok = ok && number(rest.substr(0, comma), band) && band <= 1000;
                rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            }
        } else if (key == "clear") {
            const size_t colon = value.find(':');
            ok = colon != std::string_view::npos && number(value.substr(0, colon), p.clearColour, 16) &&
                 number(value.substr(colon + 1), p.clear) && p.clear <= 1000;
        } else if (key == "thumb") {
            ok = value.size() == kThumbWidth * kThumbHeight * 6;
            p.thumb = {kThumbWidth, kThumbHeight, std::vector<uint32_t>(kThumbWidth * kThumbHeight)};
            for (size_t i = 0; ok && i < p.thumb.rgb.size(); i++) ok = number(value.substr(i * 6, 6), p.thumb.rgb[i], 16);
        } else if (key == "fine") {
            ok = value.size() == kFineWidth * kFineHeight * 6;
            p.fine = {kFineWidth, kFineHeight, std::vector<uint32_t>(kFineWidth * kFineHeight)};
            for (size_t i = 0; ok && i < p.fine.rgb.size(); i++) ok = number(value.substr(i * 6, 6), p.fine.rgb[i], 16);
        } else if (key == "picture") {
            p.picture = std::string(value);
            ok = !p.picture.empty() && p.picture.find('/') == std::string::npos && p.picture != "..";
        }
        if (!ok) return fail("the value of '" + key + "' is not one the record writes: " + word);
    }
    if (!haveNumber) return fail("no present number");
    if (p.unread.empty() && (!haveFingerprint || p.thumb.empty() || p.width == 0))
        return fail("a readable present without its fingerprint");
    return true;
}

PresentJudge::PresentJudge(Rules rules, std::filesystem::path shots, std::filesystem::path wholePictures)
    : rules_(rules), shots_(std::move(shots)), whole_(std::move(wholePictures)) {
    if (shots_.empty())
        if (const char* env = std::getenv("TK_TEST_SHOTS"); env && *env) shots_ = env;
}

std::string PresentJudge::describe(const std::string& fault, const std::vector<const Present*>& shown, const Image* truth) {
    static int faults = 0;
    const int fault_number = ++faults;
    std::ostringstream out;
    out << fault << ". The presents:";
    for (const Present* p : shown) {
        out << "\n  " << p->name() << ": " << p->width << "x" << p->height << ", mostly " << mainColour(p->thumb)
            << ", black " << p->black / 10.0 << "% (quarters " << p->bands[0] / 10 << "/" << p->bands[1] / 10 << "/"
            << p->bands[2] / 10 << "/" << p->bands[3] / 10 << "%), clear colour 0x" << hex6(p->clearColour) << " "
            << p->clear / 10.0 << "%";
        if (!p->overlays.empty()) out << ", drawn over it: " << p->overlays;
        for (size_t i = 0; i < p->drawn.size(); i++)
            out << (i ? ", " : " at ") << p->drawn[i].w << "x" << p->drawn[i].h << "+" << p->drawn[i].x << "+" << p->drawn[i].y;
        if (shots_.empty()) {
            out << "; no folder for its pictures (TK_TEST_SHOTS)";
            continue;
        }
        std::error_code ec;
        std::filesystem::create_directories(shots_, ec);
        char name[96];
        std::snprintf(name, sizeof name, "fault-%d-%d-present-%llu", int(getpid()), fault_number,
                      static_cast<unsigned long long>(p->number));
        const std::filesystem::path thumb = shots_ / (std::string(name) + "-thumbnail.png");
        std::string error;
        if (writePng(scaled(p->thumb, 8), thumb, &error))
            out << "; thumbnail " << thumb.string();
        else
            out << "; thumbnail not written (" << error << ")";
        if (!p->picture.empty() && !whole_.empty()) {
            const std::filesystem::path copy = shots_ / (std::string(name) + ".png");
            std::filesystem::copy_file(whole_ / p->picture, copy, std::filesystem::copy_options::overwrite_existing, ec);
            out << "; whole picture " << (ec ? (whole_ / p->picture).string() : copy.string());
        }
    }
    if (truth && !shots_.empty()) {
        const std::filesystem::path path = shots_ / ("fault-" + std::to_string(getpid()) + "-" + std::to_string(fault_number) +
                                                     "-the-games-picture-fine.png");
        std::string error;
        out << "\n  the game's picture then, in fine cells: "
            << (writePng(scaled(*truth, 8), path, &error) ? path.string() : "not written (" + error + ")");
    }
    return out.str();
}

// Where the test knows what the game draws: the game's part of the present, the fine cells the program drew
// nothing over, against every picture the game may show at the moment it names; and the cells the program
// says it drew over whole against the nearest of them.
std::optional<std::string> PresentJudge::judgeTruth(const Present& p) {
    if (!rules_.truth || p.fine.rgb.size() != kFineWidth * kFineHeight) return std::nullopt;
    const std::vector<Truth> truths = rules_.truth(p);
    const Fine drawnOver = covered(p), whole = whollyCovered(p);
    struct Judged {
        const Truth* truth = nullptr;
        size_t off = 0, shown = 0, asItIs = 0, first = 0;
    };
    std::optional<Judged> best;
    for (const Truth& t : truths) {
        if (t.fine.rgb.size() != p.fine.rgb.size()) continue;
        Judged j{&t};
        for (size_t i = 0; i < p.fine.rgb.size(); i++) {
            if (t.unknown[i]) continue;
            const int apart = cellDifference(p.fine.rgb[i], t.fine.rgb[i]);
            if (!drawnOver[i]) {
                j.shown++;
                if (apart > kTruthOff && j.off++ == 0) j.first = i;
            } else if (whole[i] && apart < kVisible) {
                j.asItIs++;
            }
        }
        if (!best || j.off < best->off) best = j;
    }
    if (!best) return std::nullopt;
    const auto cellName = [](size_t i) {
        return "column " + std::to_string(i % kFineWidth) + ", row " + std::to_string(i / kFineWidth);
    };
    if (best->off > 0)
        return describe("unlike the game's picture: " + p.name() + " shows " + std::to_string(best->off) + " of the " +
                            std::to_string(best->shown) + " fine cells the program drew nothing over more than " +
                            std::to_string(kTruthOff) + " a channel from every picture the game may show then (the nearest: "
                            "fine cell " + cellName(best->first) + " is 0x" + hex6(p.fine.rgb[best->first]) +
                            " where the game draws 0x" + hex6(best->truth->fine.rgb[best->first]) + ")",
                        {&p}, &best->truth->fine);
    if (best->asItIs >= kOverclaimed && best->asItIs * 4 >= whole.count())
        return describe("where the program drew: " + p.name() + " says it drew over " + std::to_string(whole.count()) +
                            " fine cells whole, but " + std::to_string(best->asItIs) +
                            " of them show the game's picture as it is (within " + std::to_string(kVisible) +
                            " a channel): what it says it drew over is not where it drew",
                        {&p}, &best->truth->fine);
    return std::nullopt;
}

// Black, however long, between two presents of this size and scene that have less of it.
std::optional<std::string> PresentJudge::judgeBlack(const Present& p) {
    Episode& e = black_;
    const std::array<int, 5> shares = blackShares(p);
    if (e.before && blackerThan(shares, *e.before, *e.before) >= 0) {
        for (size_t m = 0; m < shares.size(); m++) e.least[m] = e.count == 0 ? shares[m] : std::min(e.least[m], shares[m]);
        if (e.first.size() < 3) e.first.push_back(p);
        e.count++;
        return std::nullopt;
    }
    std::optional<std::string> fault;
    if (e.count > 0) {
        if (const int m = blackerThan(e.least, *e.before, p); m >= 0) {
            std::vector<const Present*> shown = {&*e.before};
            for (const Present& x : e.first) shown.push_back(&x);
            shown.push_back(&p);
            fault = describe("black present: " + e.first[0].name() +
                                 (e.count > 1 ? " and the " + std::to_string(e.count - 1) + " after it" : std::string()) +
                                 " showed black over " + percent(e.least[m]) + " of " + kBlackWhere[m] + " or more where " +
                                 e.before->name() + " before and " + p.name() + " after did not",
                             shown);
        }
    }
    e = Episode{};
    e.before = p;
    return fault;
}

// One colour over the whole picture, however long, between two presents of this size and scene that are not.
std::optional<std::string> PresentJudge::judgeBlank(const Present& p) {
    Episode& e = blank_;
    // A present is judged where the program drew nothing over it; one it drew over nearly whole says
    // nothing of the game's picture.
    const Compared own = compared({&p}, true);
    if (own.judged.count() < kLeastJudged) return std::nullopt;
    if (uniform(*own.at[0], own.judged)) {
        // One colour before any picture of this size and scene is the window before its first picture.
        if (e.before) {
            if (e.count == 0) e.colour = firstColour(*own.at[0], own.judged);
            if (e.first.size() < 3) e.first.push_back(p);
            e.count++;
            e.covered |= covered(p);
        }
        return std::nullopt;
    }
    std::optional<std::string> fault;
    if (e.count > 0) {
        // Where the program drew over any of them, the presents on both sides must agree on the game's drawing
        // in the cells left: the part of the picture left may show nothing but the scene's clear colour, or a
        // marker that moved under what the program drew.
        const Compared sides = compared({&*e.before, &p}, true, e.covered);
        const Cells& judged = sides.judged;
        const int agreed = judged.all() ? 0 : agreedUnlike(*sides.at[0], *sides.at[1], e.colour, judged);
        if (judged.all() || (judged.count() >= kLeastJudged && agreed >= kVanishedCells)) {
            std::vector<const Present*> shown = {&*e.before};
            for (const Present& x : e.first) shown.push_back(&x);
            shown.push_back(&p);
            fault = describe("blank present: " + e.first[0].name() +
                                 (e.count > 1 ? " and the " + std::to_string(e.count - 1) + " after it" : std::string()) +
                                 " was one colour over the whole picture" +
                                 (judged.all() ? std::string()
                                               : " but what the program drew over it, where " + e.before->name() + " and " +
                                                     p.name() + " agree on the game's drawing in " + std::to_string(agreed) +
                                                     " cells" + outside(judged) + ",") +
                                 " between " + e.before->name() + " and " + p.name(),
                             shown);
        }
    }
    e = Episode{};
    e.before = p;
    return fault;
}

// A few presents of another size or scene between two of this one, none of them explained by those two.
std::optional<std::string> PresentJudge::judgeExcursion(const Present& p) {
    const size_t n = around_.size();
    if (n < 3 || sameRun(around_[n - 2], p)) return std::nullopt;
    size_t first = n - 1;
    while (first > 0 && !sameRun(around_[first - 1], p)) first--;
    if (first == 0) return std::nullopt;
    const Present& o = around_[first - 1];
    std::vector<const Present*> shown = {&o};
    std::string why;
    for (size_t i = first; i + 1 < n; i++) {
        const Present& e = around_[i];
        // The loading screen the program shows while it holds the game for its shaders is its own picture.
        if (e.scene == "loading") return std::nullopt;
        std::string reason;
        if (const int m = blackerThan(blackShares(e), o, p); m >= 0)
            reason = "black over " + percent(blackShares(e)[size_t(m)]) + " of " + kBlackWhere[m];
        else if (!rules_.wholePictures)
            return std::nullopt;
        else if (uniform(e) && !uniform(o) && !uniform(p))
            reason = "one colour over the whole picture";
        else if (o.hash == p.hash && largestDifference(e.thumb, p.thumb) >= kVisible)
            reason = "another picture than the one on both sides";
        else {
            const Compared c = compared({&e, &o, &p});
            reason = flashed(*c.at[0], *c.at[1], *c.at[2], n - 1 - first, c.judged);
        }
        if (reason.empty()) return std::nullopt;
        if (why.empty()) why = reason;
        shown.push_back(&e);
    }
    shown.push_back(&p);
    const Present& e = around_[first];
    const size_t count = n - 1 - first;
    return describe("the window showed another picture: " + e.name() +
                        (count > 1 ? " and the " + std::to_string(count - 1) + " after it" : std::string()) + ", " +
                        std::to_string(e.width) + "x" + std::to_string(e.height) + " " + e.scene + ", between " +
                        o.name() + " and " + p.name() + ", " + std::to_string(p.width) + "x" +
                        std::to_string(p.height) + " " + p.scene + ": " + why,
                    shown);
}

// Among unfinished pictures, one picture every other present, again and again.
std::optional<std::string> PresentJudge::judgeAlternation(const Present& p) {
    const size_t n = recent_.size();
    int times = 0;
    size_t i = n - 1;
    while (i >= 2 && recent_[i - 2].hash == p.hash && recent_[i - 1].hash != p.hash) {
        times++;
        i -= 2;
    }
    if (times < kAlternations) return std::nullopt;
    std::vector<const Present*> shown;
    for (size_t k = i; k < n; k++) shown.push_back(&recent_[k]);
    return describe("the window flickers: " + recent_[i].name() + " showed a picture that came back every other present " +
                        std::to_string(times) + " times, up to " + p.name(),
                    shown);
}

// The rules for presents of one size and scene.
std::optional<std::string> PresentJudge::judgeRun(const Present& p) {
    const size_t n = recent_.size();
    if (!rules_.wholePictures) {
        if (auto black = judgeBlack(p)) return black;
        return judgeAlternation(p);
    }
    if (n >= 3) {
        // Across a change of what the program drew over the game, the game's part of the pictures: the cells it
        // drew over on none of the three, the same on both sides.
        const Present &o = recent_[n - 3], &q = recent_[n - 2];
        const Compared c = compared({&o, &q, &p});
        const Cells& judged = c.judged;
        const bool same = judged.all() ? o.hash == p.hash : largestDifference(c.at[0]->thumb, c.at[2]->thumb, judged) == 0;
        if (same && q.hash != p.hash && judged.count() >= kLeastJudged && (judged.all() || closeMoments({&o, &q, &p})) &&
            largestDifference(c.at[1]->thumb, c.at[2]->thumb, judged) >= kVisible)
            return describe("the window flickers: " + q.name() + " showed a picture for one present between " + o.name() +
                                " and " + p.name() + " of another" + outside(judged),
                            {&o, &q, &p});
    }
    if (auto black = judgeBlack(p)) return black;
    if (auto blank = judgeBlank(p)) return blank;
    // A flash: each of the last few presents unexplained by the ones on both sides.
    for (size_t k = 1; k <= kLongestFlash && k + 2 <= n; k++) {
        const Present& o = recent_[n - 2 - k];
        std::string why;
        std::vector<const Present*> shown = {&o};
        std::vector<const Present*> those = {&o, &p};
        for (size_t i = n - 1 - k; i + 1 < n; i++) those.push_back(&recent_[i]);
        const Compared c = compared(those);
        for (size_t i = n - 1 - k; i + 1 < n; i++) {
            const std::string reason = flashed(*c.at[2 + i - (n - 1 - k)], *c.at[0], *c.at[1], k, c.judged);
            if (reason.empty()) {
                why.clear();
                break;
            }
            if (why.empty()) why = reason;
            shown.push_back(&recent_[i]);
        }
        if (why.empty()) continue;
        shown.push_back(&p);
        return describe("a flash: " + recent_[n - 1 - k].name() +
                            (k > 1 ? " and the " + std::to_string(k - 1) + " after it" : std::string()) + " showed " + why +
                            ", between " + o.name() + " and " + p.name(),
                        shown);
    }
    if (rules_.moving && n >= 2) {
        // The moment a present shows, in thousandths of a game frame: frame 421 at blend 0 is frame 420 whole.
        const auto moment = [](const Present& x) { return (x.frame - 1) * 1000 + x.blend; };
        const Present& q = recent_[n - 2];
        if (!p.kept && !q.kept && p.frame >= 0 && q.frame >= 0 && q.hash == p.hash && moment(q) != moment(p))
            return describe("a repeated picture: " + p.name() + " showed the picture of " + q.name() +
                                " although the scene moves and it shows another moment",
                            {&q, &p});
    }
    return std::nullopt;
}

// The game frame a present is labelled with, against the last present of its scene: one that keeps the
// last picture shows that present's frame; once a frame is shown, every present shows one, and none goes
// back more than a few frames (a tape shown as captured in place of the pair the planner has not finished
// is one frame older than the last one shown).
std::optional<std::string> PresentJudge::judgeLabel(const Present& p) {
    const auto found = lastOfScene_.find(p.scene);
    std::optional<std::string> fault;
    if (found != lastOfScene_.end()) {
        const Present& last = found->second;
        if (p.kept && (p.frame != last.frame || p.blend != last.blend))
            fault = describe("a kept picture's label: " + p.name() + " showed the last picture again, that of " + last.name() +
                                 ", but names another moment of the game",
                             {&last, &p});
        else if (last.frame >= 0 && p.frame < 0)
            fault = describe("a present's label: " + p.name() + " names no game frame after " + last.name() + " of its scene",
                             {&last, &p});
        else if (last.frame >= 0 && p.frame + kLabelSlack < last.frame)
            fault = describe("a present's label: " + p.name() + " names a game frame " + std::to_string(last.frame - p.frame) +
                                 " before the one " + last.name() + " of its scene showed",
                             {&last, &p});
    }
    lastOfScene_[p.scene] = p;
    return fault;
}

std::optional<std::string> PresentJudge::add(const Present& p) {
    if (p.number != last_ + 1) {
        const uint64_t expected = last_ + 1;
        last_ = p.number;
        return "present " + std::to_string(expected) + " is missing from the record: it went from present " +
               std::to_string(expected - 1) + " to " + p.name();
    }
    last_ = p.number;
    if (!p.unread.empty()) return p.name() + " could not be read back: " + p.unread;
    around_.push_back(p);
    if (around_.size() > kLongestExcursion + 2) around_.erase(around_.begin());
    if (!recent_.empty() && !sameRun(recent_.back(), p)) {
        recent_.clear();
        black_ = {};
        blank_ = {};
    }
    recent_.push_back(p);
    if (recent_.size() > std::max<size_t>(kLongestFlash, 2 * kAlternations) + 2) recent_.erase(recent_.begin());
    if (auto label = judgeLabel(p)) return label;
    if (auto truth = judgeTruth(p)) return truth;
    if (auto excursion = judgeExcursion(p)) return excursion;
    return judgeRun(p);
}

PresentRecord::PresentRecord(std::filesystem::path folder, PresentJudge::Rules rules, std::filesystem::path shots)
    : folder_(std::move(folder)), judge_(rules, std::move(shots), folder_) {}

void PresentRecord::update() {
    std::ifstream in(folder_ / "presents.txt", std::ios::binary);
    if (!in) return;
    in.seekg(std::streamoff(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    partial_ += chunk;
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = partial_.substr(start, nl - start);
        Present p;
        std::string why;
        if (!parsePresent(line, p, &why))
            throw PictureFault("the present record " + (folder_ / "presents.txt").string() + " has a line that is no present's (" +
                               why + "): " + line.substr(0, 200));
        presents_.push_back(p);
        if (auto fault = judge_.add(presents_.back())) throw PictureFault(*fault);
    }
    partial_.erase(0, start);
    if (partial_.size() > kLongestLine)
        throw PictureFault("the present record " + (folder_ / "presents.txt").string() + " has a line of over " +
                           std::to_string(kLongestLine) + " bytes");
}

Image PresentRecord::nextPicture(double seconds, const std::function<bool()>& running) {
    update();
    const uint64_t before = presents_.empty() ? 0 : presents_.back().number;
    {
        std::ofstream ask(folder_ / "ask");
    }
    size_t looked = presents_.size();
    Image found;
    const auto answered = [&] {
        update();
        for (; looked < presents_.size(); looked++) {
            const Present& p = presents_[looked];
            if (p.number > before && !p.picture.empty()) {
                found = picture(p);
                return true;
            }
            // The program saves the picture of the first present after the ask: one that has made this many
            // without it will not.
            if (p.number > before + kMostUnansweredPresents) return true;
        }
        return running && !running();
    };
    waitWhileMoving(answered, [&] { return uint64_t(presents_.size()); },
                    std::chrono::milliseconds(int64_t(seconds * 1000)));
    return found;
}

Image PresentRecord::picture(const Present& p) const {
    Image img;
    if (!p.picture.empty()) readPng(folder_ / p.picture, img);
    return img;
}

std::vector<std::string> presentRecordEnv(const std::filesystem::path& folder, int fresh) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return {"EASEL_TEST_PRESENT_RECORD=" + folder.string(), "EASEL_TEST_PRESENT_PICTURES=new:" + std::to_string(fresh)};
}

} // namespace tktest
