// The test record of every present: the switch, the fingerprint of a picture, its line, and the pictures
// saved beside it.
#include "easel/frame/present_record.h"

#include "easel/log.h"
#include "easel/textures/png.h"
#include "files/regular_file.h"

#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace easel::present_record {
namespace {

// Turns every present into one line of text. note() gives the present its number, fingerprint()
// boils the pixels down to a hash, shares and averages, save_if_asked() may write the picture
// itself, and append_line() puts the finished line into the file. They share one Record, built
// from the environment on first use, and note() holds its lock from numbering to writing, so lines
// stand in the order of their numbers. add_drawn() works apart from it: it only collects
// rectangles in a Label, which must be filled before the label is given to note().
constexpr LogModule Log{"easel::present"};

// Bounds on what EASEL_TEST_PRESENT_PICTURES may ask for.
constexpr size_t kMaxRanges = 256;
constexpr uint64_t kMaxNew = 10000;

struct Range {
  uint64_t first = 0, last = 0;
};

// All fields but the flag and folder restart in configure(). The file is opened by the first line
// written, not when the record is turned on.
struct Record {
  std::mutex lock;
  bool on = false;
  std::string folder;
  int fd = -1;
  bool open_failed = false;
  uint64_t number = 0;
  std::vector<Range> asked;
  uint64_t new_wanted = 0, new_saved = 0;
  std::unordered_set<uint64_t> seen;
};

std::atomic<uint64_t> g_readbacks{0};

// "5,10-12,new:16"; what it cannot read is said and left out.
void parse_pictures(const char* spec, Record& r) {
  std::string_view rest = spec;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    // Succeeds only when the whole text is digits that fit 64 bits, so "5x", " 5" and an empty
    // item are refused.
    const auto number = [](std::string_view text, uint64_t& out) {
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      return ec == std::errc{} && end == text.data() + text.size();
    };
    uint64_t a = 0, b = 0;
    // A count above kMaxNew falls through to the range parser, which cannot read "new:" and so
    // reports the item. A later "new:N" replaces an earlier one.
    if (item.starts_with("new:") && number(item.substr(4), a) && a <= kMaxNew) {
      r.new_wanted = a;
      continue;
    }
    const size_t dash = item.find('-');
    // A single number becomes a range of one: "5" gives 5 to 5, "10-12" gives 10 to 12, and
    // "12-10" is refused below because its end lies before its start.
    const bool ok = dash == std::string_view::npos ? number(item, a) && (b = a, true)
                                                   : number(item.substr(0, dash), a) && number(item.substr(dash + 1), b);
    if (!ok || b < a || r.asked.size() >= kMaxRanges) {
      Log.report(EASEL_LOG_WARNING, "EASEL_TEST_PRESENT_PICTURES: '{}' left out (present numbers, ranges A-B or new:N "
                 "up to {}; at most {} ranges)", item, kMaxNew, kMaxRanges);
      continue;
    }
    r.asked.push_back({a, b});
  }
}

// Closes the old file and forgets the earlier numbering, requests and hashes. The caller must hold
// the lock, unless no other thread can reach the record yet, as in record().
void configure(Record& r, const std::string& folder) {
  if (r.fd >= 0) ::close(r.fd);
  r.fd = -1;
  r.open_failed = false;
  r.number = 0;
  r.folder = folder;
  r.on = !folder.empty();
  r.asked.clear();
  r.new_wanted = r.new_saved = 0;
  r.seen.clear();
}

Record& record() {
  static Record* r = [] {
    auto* made = new Record; // the render worker may present while the process exits
    const char* folder = std::getenv("EASEL_TEST_PRESENT_RECORD");
    configure(*made, folder ? folder : "");
    if (const char* pictures = std::getenv("EASEL_TEST_PRESENT_PICTURES"); made->on && pictures) {
      parse_pictures(pictures, *made);
    }
    return made;
  }();
  return *r;
}

// A write may take only part of the data or be interrupted by a signal, so it goes on from where
// it stopped. Zero bytes written counts as failure, which keeps the loop from spinning.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void append_line(Record& r, const std::string& text) {
  // A failed open is remembered, so the error is logged once and not again at every present; only
  // configure() allows another try. Truncating drops the lines of an earlier run in the same
  // folder.
  if (r.fd < 0 && !r.open_failed) {
    const std::string path = r.folder + "/presents.txt";
    const fs::OpenResult o = fs::open_regular(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    r.fd = o.fd;
    if (!o) {
      r.open_failed = true;
      Log.report(EASEL_LOG_ERROR, "The present record cannot be written: {}", fs::open_failure(path, o));
    }
  }
  if (r.fd < 0) return;
  // The newline is joined on first so that the line and its end go out in the same write.
  const std::string whole = text + "\n";
  if (!write_all(r.fd, whole.data(), whole.size())) {
    Log.report(EASEL_LOG_ERROR, "The present record lost present {}: {}", r.number, std::strerror(errno));
  }
}

bool asked_for(Record& r, uint64_t number) {
  for (const Range& range : r.asked) {
    if (number >= range.first && number <= range.last) return true;
  }
  return false;
}

// A saved picture's file name, "" when it is not saved or could not be.
std::string save_if_asked(Record& r, uint64_t number, const Picture& p, uint64_t hash) {
  const std::string ask = r.folder + "/ask";
  const bool on_request = ::access(ask.c_str(), F_OK) == 0;
  bool fresh = false;
  // Hashes are collected only while new pictures are still wanted. With "new:2" and pictures A, A,
  // B, presents 1 and 3 are saved and the collecting ends. A picture also asked for by number uses
  // up one of the N if it is unlike those before.
  if (r.new_saved < r.new_wanted) fresh = r.seen.insert(hash).second;
  if (!on_request && !fresh && !asked_for(r, number)) return {};
  char name[40];
  // Present 12 becomes "present-000012.png". Even a 20-digit number needs only 33 bytes with its
  // NUL.
  std::snprintf(name, sizeof name, "present-%06llu.png", static_cast<unsigned long long>(number));
  std::vector<uint8_t> rgba(size_t{p.width} * p.height * 4);
  for (uint32_t y = 0; y < p.height; ++y) {
    // Source rows may carry padding, so they are stepped by pitch, while the output is packed at
    // width * 4.
    const uint8_t* row = p.pixels + size_t{y} * p.pitch;
    uint8_t* out = rgba.data() + size_t{y} * p.width * 4;
    for (uint32_t x = 0; x < p.width; ++x) {
      out[x * 4 + 0] = row[x * 4 + (p.bgra ? 2 : 0)];
      out[x * 4 + 1] = row[x * 4 + 1];
      out[x * 4 + 2] = row[x * 4 + (p.bgra ? 0 : 2)];
      // Alpha is made opaque, so whatever the presented surface held there does not show in the
      // PNG.
      out[x * 4 + 3] = 0xFF;
    }
  }
  if (!gfx::png::save_png(std::filesystem::path(r.folder) / name, p.width, p.height, rgba)) {
    Log.report(EASEL_LOG_WARNING, "The present record could not save the picture of present {}", number);
    return {};
  }
  // Counted only after a successful save, so a failed one leaves its place to a later new picture.
  // The failed picture's hash stays in the set, and it is not taken as new again.
  if (fresh) r.new_saved++;
  // Removed only once the picture is there: the asker waits for the line that names it.
  if (on_request) ::unlink(ask.c_str());
  return name;
}

// Writes the highest digit first and keeps leading zeros, so fields have a fixed width: 10 in two
// digits is "0a".
void append_hex(std::string& out, uint64_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (i * 4)) & 0xF];
}

// The common start of readable and unread lines. Fields are parted by spaces, which is why the
// label's texts must hold none.
std::string label_text(uint64_t number, const Label& label) {
  std::string out = "present=" + std::to_string(number) + " scene=" + label.scene.data() +
                    " frame=" + std::to_string(label.frame) + " blend=" + std::to_string(label.blend) +
                    " kept=" + (label.kept ? "1" : "0") + " overlays=" + label.overlays.data() + " drawn=";
  if (label.drawn_count == 0) out += "none";
  for (size_t i = 0; i < label.drawn_count && i < kMaxDrawn; ++i) {
    const Rect& r = label.drawn[i];
    out += (i ? ";" : "") + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height);
  }
  return out;
}

// The rectangle around two, as edges.
struct Edges {
  // 64 bits wide, so that x + width cannot wrap.
  uint64_t x0, y0, x1, y1;
};
Edges edges(const Rect& r) { return {r.x, r.y, uint64_t{r.x} + r.width, uint64_t{r.y} + r.height}; }
Rect around(const Edges& a, const Edges& b) {
  const uint64_t x0 = std::min(a.x0, b.x0), y0 = std::min(a.y0, b.y0);
  return {static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), static_cast<uint32_t>(std::max(a.x1, b.x1) - x0),
          static_cast<uint32_t>(std::max(a.y1, b.y1) - y0)};
}
// The comparisons include equality, so boxes that merely touch count as meeting: 0 to 10 and 10 to
// 20 do.
bool meet(const Edges& a, const Edges& b) { return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1; }
uint64_t area(const Rect& r) { return uint64_t{r.width} * r.height; }

// A pixel edge rounded out and held within what a rectangle can say.
uint32_t edge(float v, bool up) {
  // Written as a negation so that NaN also gives 0.
  if (!(v > 0.0f)) return 0;
  // Converting a float too large for the integer type is undefined, so the value, infinity
  // included, is capped first.
  const float limit = 1 << 30;
  return static_cast<uint32_t>(std::min(up ? std::ceil(v) : std::floor(v), limit));
}

// Rounds down: 1999 of 2000 gives 999, so 1000 means every pixel. A 0 may still hide a few pixels,
// as 1 of 2000 does. An empty whole, such as a quarter of a picture under four rows high, gives 0.
uint16_t thousandths(uint64_t part, uint64_t whole) { return static_cast<uint16_t>(whole ? part * 1000 / whole : 0); }

} // namespace

bool on() { return record().on; }

void add_drawn(Label& label, float x0, float y0, float x1, float y1) {
  // The negated comparisons turn away NaN corners as well as empty boxes and those wholly left of
  // or above the picture.
  if (!(x1 > x0 && y1 > y0) || !(x1 > 0.0f && y1 > 0.0f)) return;
  // From -2.5 to 3.2 the box starts at 0 and is 4 wide: the start is rounded down and cut at 0,
  // the end rounded up.
  Rect box{edge(x0, false), edge(y0, false), 0, 0};
  box.width = edge(x1, true) - box.x;
  box.height = edge(y1, true) - box.y;
  if (box.width == 0 || box.height == 0) return;
  size_t n = std::min<size_t>(label.drawn_count, kMaxDrawn);
  // Past the last rectangle the box joins the one it grows least.
  if (n == kMaxDrawn) {
    size_t best = 0;
    uint64_t least = UINT64_MAX;
    for (size_t i = 0; i < n; ++i) {
      // The surrounding rectangle contains the old one, so the difference cannot go below zero. A
      // 10x10 rectangle stretched to 12x10 grows by 20.
      const uint64_t growth = area(around(edges(label.drawn[i]), edges(box))) - area(label.drawn[i]);
      if (growth < least) {
        least = growth;
        best = i;
      }
    }
    box = around(edges(label.drawn[best]), edges(box));
    // The last rectangle fills the gap, so their order is not kept. This frees the slot that the
    // final store needs.
    label.drawn[best] = label.drawn[--n];
  }
  // A box that meets a rectangle takes it in, and then the rectangles the grown box meets.
  for (size_t i = 0; i < n;) {
    if (meet(edges(label.drawn[i]), edges(box))) {
      box = around(edges(label.drawn[i]), edges(box));
      label.drawn[i] = label.drawn[--n];
      // The grown box may now meet rectangles already passed, so the search starts over. Each
      // merge removes one rectangle, so it ends.
      i = 0;
    } else {
      ++i;
    }
  }
  label.drawn[n++] = box;
  label.drawn_count = static_cast<uint8_t>(n);
}

// Needs a width and height above zero, since both are divisors below; note() sorts out empty
// pictures first.
Fingerprint fingerprint(const Picture& p, uint32_t clear_rgb) {
  Fingerprint fp;
  fp.width = p.width;
  fp.height = p.height;
  fp.clear_rgb = clear_rgb & 0xFFFFFF;
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  // The size goes into the hash first, so a 2x6 and a 3x4 picture with the same run of bytes
  // differ.
  const uint32_t dims[2] = {p.width, p.height};
  XXH3_64bits_update(state, dims, sizeof dims);
  // A fine cell lies in one thumbnail cell: the thumbnail's are sums of its fine cells' sums.
  std::vector<uint32_t> fine_x(p.width);
  // In a picture 640 wide, x = 639 falls in column 31. One narrower than kFineWidth leaves some
  // columns without pixels, and their averages are 0.
  for (uint32_t x = 0; x < p.width; ++x) fine_x[x] = static_cast<uint32_t>(uint64_t{x} * kFineWidth / p.width);
  std::array<uint64_t, kFineWidth * kFineHeight * 3> sums{};
  std::array<uint64_t, kFineWidth * kFineHeight> counts{};
  std::array<uint64_t, 4> band_black{}, band_pixels{};
  uint64_t black = 0, clear = 0;
  std::vector<uint8_t> rgb(size_t{p.width} * 3);
  const int r_at = p.bgra ? 2 : 0, b_at = p.bgra ? 0 : 2;
  for (uint32_t y = 0; y < p.height; ++y) {
    const uint8_t* row = p.pixels + size_t{y} * p.pitch;
    const uint32_t cy = static_cast<uint32_t>(uint64_t{y} * kFineHeight / p.height);
    const uint32_t band = static_cast<uint32_t>(uint64_t{y} * 4 / p.height);
    uint64_t row_black = 0;
    for (uint32_t x = 0; x < p.width; ++x) {
      const uint8_t r = row[x * 4 + r_at], g = row[x * 4 + 1], b = row[x * 4 + b_at];
      rgb[x * 3] = r;
      rgb[x * 3 + 1] = g;
      rgb[x * 3 + 2] = b;
      const uint32_t v = uint32_t{r} << 16 | uint32_t{g} << 8 | b;
      row_black += v == 0;
      clear += v == fp.clear_rgb;
      const size_t cell = size_t{cy} * kFineWidth + fine_x[x];
      sums[cell * 3] += r;
      sums[cell * 3 + 1] += g;
      sums[cell * 3 + 2] += b;
      counts[cell]++;
    }
    // Hashes the repacked RGB row, so byte order, alpha and row padding have no effect on the
    // result.
    XXH3_64bits_update(state, rgb.data(), rgb.size());
    black += row_black;
    band_black[band] += row_black;
    band_pixels[band] += p.width;
  }
  fp.hash = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  const uint64_t n = uint64_t{p.width} * p.height;
  fp.black = thousandths(black, n);
  fp.clear = thousandths(clear, n);
  for (size_t i = 0; i < 4; ++i) fp.bands[i] = thousandths(band_black[i], band_pixels[i]);
  // Rounds to nearest: a sum of 5 over 2 pixels gives (5 + 1) / 2 = 3.
  const auto average = [](uint64_t sum, uint64_t count) {
    return static_cast<uint8_t>(count ? (sum + count / 2) / count : 0);
  };
  std::array<uint64_t, kThumbWidth * kThumbHeight * 3> thumb_sums{};
  std::array<uint64_t, kThumbWidth * kThumbHeight> thumb_counts{};
  for (size_t cell = 0; cell < counts.size(); ++cell) {
    // Halves the fine row and column: cell 70 is row 2, column 6, and goes into thumbnail row 1,
    // column 3, which is cell 19. Adding sums, not averages, weighs cells by their pixels and
    // rounds only once.
    const size_t into = cell / kFineWidth / 2 * kThumbWidth + cell % kFineWidth / 2;
    thumb_counts[into] += counts[cell];
    for (size_t c = 0; c < 3; ++c) {
      fp.fine[cell * 3 + c] = average(sums[cell * 3 + c], counts[cell]);
      thumb_sums[into * 3 + c] += sums[cell * 3 + c];
    }
  }
  for (size_t cell = 0; cell < thumb_counts.size(); ++cell) {
    for (size_t c = 0; c < 3; ++c) fp.thumb[cell * 3 + c] = average(thumb_sums[cell * 3 + c], thumb_counts[cell]);
  }
  return fp;
}

std::string line(uint64_t number, const Label& label, const Fingerprint& fp, const std::string& saved) {
  std::string out = label_text(number, label);
  out += " size=" + std::to_string(fp.width) + "x" + std::to_string(fp.height) + " hash=";
  append_hex(out, fp.hash, 16);
  out += " black=" + std::to_string(fp.black) + " bands=";
  for (size_t i = 0; i < 4; ++i) out += (i ? "," : "") + std::to_string(fp.bands[i]);
  out += " clear=";
  append_hex(out, fp.clear_rgb, 6);
  out += ":" + std::to_string(fp.clear) + " thumb=";
  for (uint8_t v : fp.thumb) append_hex(out, v, 2);
  out += " fine=";
  for (uint8_t v : fp.fine) append_hex(out, v, 2);
  if (!saved.empty()) out += " picture=" + saved;
  return out;
}

void note(const Label& label, uint32_t clear_rgb, const Picture* picture, const char* why) {
  const bool read = picture != nullptr && picture->pixels != nullptr && picture->width != 0 && picture->height != 0;
  Record& r = record();
  if (!r.on) return;
  std::lock_guard lk(r.lock);
  // Numbered before the picture is looked at, so an unreadable present takes a number too.
  const uint64_t number = ++r.number;
  if (!read) {
    append_line(r, label_text(number, label) + " unread=" + (why ? why : "no picture"));
    return;
  }
  const Fingerprint fp = fingerprint(*picture, clear_rgb);
  append_line(r, line(number, label, fp, save_if_asked(r, number, *picture, fp.hash)));
}

// Relaxed order is enough, as the count guards no other data.
void count_readback() { g_readbacks.fetch_add(1, std::memory_order_relaxed); }

uint64_t readbacks() { return g_readbacks.load(std::memory_order_relaxed); }

// The pictures variable is not read again here, so afterwards only the ask file gets a picture
// saved.
void testing::set_folder(const std::string& folder) {
  Record& r = record();
  std::lock_guard lk(r.lock);
  configure(r, folder);
}

} // namespace easel::present_record
