// The present record read as it grows, and the judge of its presents.
#include "present_record.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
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
// Thousandths of the picture: black this much beyond both sides makes a black present.
constexpr int kBlackJump = 250;
// Presents of one size and kind kept for the judge to look back on.
constexpr size_t kRecent = 64;
// A record line longer than this is no present's.
constexpr size_t kLongestLine = 1 << 16;

bool number(std::string_view text, auto& out, int base = 10) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc{} && end == text.data() + text.size();
}

int largestDifference(const Image& a, const Image& b) {
    if (a.rgb.size() != b.rgb.size()) return 255;
    int most = 0;
    for (size_t i = 0; i < a.rgb.size(); i++)
        for (int shift : {0, 8, 16}) most = std::max(most, std::abs(int((a.rgb[i] >> shift) & 0xFF) - int((b.rgb[i] >> shift) & 0xFF)));
    return most;
}

// One colour over the whole picture, as far as its thumbnail tells.
bool uniform(const Present& p) { return !p.thumb.empty() && largestDifference(p.thumb, Image{p.thumb.width, p.thumb.height, std::vector<uint32_t>(p.thumb.rgb.size(), p.thumb.rgb[0])}) <= 2; }

// The presents judged together: one window size and one scene.
bool sameRun(const Present& a, const Present& b) {
    return a.width == b.width && a.height == b.height && a.scene == b.scene;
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

std::string PresentJudge::describe(const std::string& fault, const std::vector<const Present*>& shown) {
    static int faults = 0;
    const int fault_number = ++faults;
    std::ostringstream out;
    out << fault << ". The presents:";
    for (const Present* p : shown) {
        out << "\n  " << p->name() << ": " << p->width << "x" << p->height << ", mostly " << mainColour(p->thumb)
            << ", black " << p->black / 10.0 << "% (quarters " << p->bands[0] / 10 << "/" << p->bands[1] / 10 << "/"
            << p->bands[2] / 10 << "/" << p->bands[3] / 10 << "%), clear colour 0x" << hex6(p->clearColour) << " "
            << p->clear / 10.0 << "%";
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
    return out.str();
}

std::optional<std::string> PresentJudge::judgeBlack(const Present& p) {
    // The presents since the last one whose black share is at most the run's usual: the candidates.
    const size_t n = recent_.size();
    if (n < 2) return std::nullopt;
    // Walk back over the presents blacker than p by the jump: if one before them is as little black as p,
    // they were a black episode between two ordinary pictures.
    size_t first = n - 1; // index of p
    while (first > 0 && recent_[first - 1].black >= p.black + kBlackJump) first--;
    if (first == n - 1 || first == 0) return std::nullopt;
    const Present& before = recent_[first - 1];
    if (before.black > p.black + kBlackJump / 2) return std::nullopt;
    std::vector<const Present*> shown = {&before};
    for (size_t i = first; i < n; i++) shown.push_back(&recent_[i]);
    return describe("black present: " + recent_[first].name() + (n - 1 - first > 1 ? " and the " + std::to_string(n - 2 - first) + " after it" : std::string()) +
                        " showed black over a quarter of the picture or more where " + before.name() + " before and " + p.name() +
                        " after did not",
                    shown);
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
    if (!rules_.wholePictures) return std::nullopt;
    if (!recent_.empty() && !sameRun(recent_.back(), p)) recent_.clear();
    recent_.push_back(p);
    if (recent_.size() > kRecent) recent_.erase(recent_.begin());
    const size_t n = recent_.size();
    if (n >= 3) {
        const Present &o = recent_[n - 3], &q = recent_[n - 2];
        if (o.hash == p.hash && q.hash != p.hash && largestDifference(q.thumb, p.thumb) >= kVisible)
            return describe("the window flickers: " + q.name() + " showed a picture for one present between " + o.name() +
                                " and " + p.name() + " of another",
                            {&o, &q, &p});
    }
    if (auto black = judgeBlack(p)) return black;
    if (n >= 3 && !uniform(p)) {
        // A run of one-colour presents between two that are not.
        size_t first = n - 1;
        while (first > 0 && uniform(recent_[first - 1])) first--;
        if (first < n - 1 && first > 0) {
            std::vector<const Present*> shown;
            for (size_t i = first - 1; i < n; i++) shown.push_back(&recent_[i]);
            return describe("blank present: " + recent_[first].name() + " was one colour over the whole picture between " +
                                recent_[first - 1].name() + " and " + p.name(),
                            shown);
        }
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
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    size_t looked = presents_.size();
    for (;;) {
        update();
        for (; looked < presents_.size(); looked++) {
            const Present& p = presents_[looked];
            if (p.number > before && !p.picture.empty()) return picture(p);
        }
        if (std::chrono::steady_clock::now() > end || (running && !running())) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
