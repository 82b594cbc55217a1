// The memory-card front end: slot paths, card objects and the SDK-shaped calls on them.
//
// Index:
//   [SECTION] State and paths
//   [SECTION] Set-up
//   [SECTION] Card state
//   [SECTION] Files
//   [SECTION] Asynchronous forms
//   [SECTION] Calls that are not modelled
#include "easel/card/card_api.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "easel/card/card_log.h"
#include "easel/card/gci_folder_card.h"
#include "easel/card/raw_card.h"
#include "easel/dvd/dvd.h"
#include "easel/easel.h"
#include "files/fs.h"

namespace easel::card {

namespace stdfs = std::filesystem;

// [SECTION] State and paths

namespace {

// Keeps the one record that every card call here works on: the card kind and, for slots 0 and 1, a
// path and a card object. CARDSetCardKind and CARDSetBasePath prepare it; CARDInit then fills
// paths still empty, makes both cards and opens them. File calls first test the slot with
// usable(), pass the work to the slot's ICard and, after a successful change, answer with the
// result of commit(). Asynchronous forms of file calls do the same work at once, then run the
// callback. This record has no lock; only the notices on misnamed saves are guarded by a mutex.
struct FrontEnd {
  int32_t kind = CARD_KIND_GCI_FOLDER;
  stdfs::path paths[2];
  std::unique_ptr<ICard> cards[2];
  bool initialised = false;
  bool fastMode = false;
};

// The first caller builds the record. C++ lets only one thread run that initialisation, but later
// access to the fields is not synchronised.
FrontEnd& front() {
  static FrontEnd* f = new FrontEnd; // lives to the end of the process: guest threads may still call
  return *f;
}

// Guards the two-element arrays: a slot number from a caller has to pass this test before it
// indexes paths or cards.
bool valid_slot(int32_t slot) { return slot == 0 || slot == 1; }

// Tells "nothing can be at this path" from a real failure to look, such as denied access. A parent
// that is a plain file, or a name too long or invalid for the system, counts as nothing there.
bool is_not_found(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::filename_too_long || ec == std::errc::invalid_argument;
}

// For a raw image: -3 when the card's file is gone; the folder kind is not tested this way.
int32_t existence(int32_t slot) {
  // Indexes cards without a range check, so the caller must have tested the slot, as usable()
  // does.
  FrontEnd& f = front();
  ICard* card = f.cards[slot].get();
  if (!card) {
    return CARD_RESULT_NOCARD;
  }
  if (f.kind != CARD_KIND_GCI_FOLDER) {
    std::error_code ec;
    // Looks at the disk on each call, so an image removed while the game runs is noticed. With an
    // error code given, exists() does not throw; a failed look counts as no card.
    if (!stdfs::exists(card->path(), ec)) {
      return CARD_RESULT_NOCARD;
    }
  }
  return CARD_RESULT_READY;
}

// -128 for a slot number other than 0 or 1, else the existence test.
int32_t usable(int32_t slot) { return valid_slot(slot) ? existence(slot) : CARD_RESULT_FATAL_ERROR; }

// Any kind other than CARD_KIND_RAW gives the folder card.
std::unique_ptr<ICard> make_card(int32_t kind) {
  if (kind == CARD_KIND_RAW) {
    return std::make_unique<CardRawFile>();
  }
  return std::make_unique<CardGciFolder>();
}

// An unset or empty configuration path means the current directory; this form of current_path()
// throws when that cannot be read.
stdfs::path configured_base() {
  const char* config = easel::config().config_path;
  if (config && *config) {
    return easel::fs::utf8_to_path(config);
  }
  return stdfs::current_path();
}

// The misnamed saves said so far (by path) and the notices not taken yet.
struct MisnamedNotices {
  // Guards both said and pending.
  std::mutex mutex;
  // Grows for the life of the process, so reopening a card does not repeat a warning.
  std::set<std::string> said;
  std::vector<std::string> pending;
};

MisnamedNotices& misnamed_notices() {
  static MisnamedNotices* n = new MisnamedNotices; // taken by the main thread while guest threads still run
  return *n;
}

// Expects at least one save, already sorted, since only the first four are spelled out. With six
// saves the text names four and ends the list with "And 2 more".
std::string misnamed_saves_notice(const stdfs::path& folder, const std::vector<const MisnamedSave*>& saves) {
  const size_t n = saves.size();
  std::string text = "The memory card folder " + display_path(folder) +
                     (n == 1 ? " holds a save the game cannot use: its file name is not one the card reads."
                             : " holds " + std::to_string(n) +
                                   " saves the game cannot use: their file names are not ones the card reads.");
  // Said whole in the log; the screen keeps to a few.
  constexpr size_t kShown = 4;
  for (size_t i = 0; i < std::min(n, kShown); ++i) {
    const MisnamedSave& m = *saves[i];
    text += "\n";
    // When the needed name is already in use, that file has to leave the folder first, or the
    // rename would collide with it.
    if (m.needed_taken) {
      text += "Move " + m.needed + " out of the folder (the game may have made it anew, without that progress), then ";
      text += "rename " + m.file + " to " + m.needed + ".";
    } else {
      // The card was read at the game's start: by the time the player looks, the game may have made it.
      text += "Rename " + m.file + " to " + m.needed +
              "; should the game have made a save of that name meanwhile, move that one out of the folder first.";
    }
  }
  if (n > kShown) {
    text += "\nAnd " + std::to_string(n - kShown) + " more, each named in the log.";
  }
  // A save renamed while the game runs is not read, and the game's own writes would go over it.
  return text + "\nQuit the game before you do, and start it again afterwards.";
}

// After an open of the slot's card: its misnamed saves not said before, in the log and as a notice.
void say_misnamed_saves(int32_t slot) {
  FrontEnd& f = front();
  // The cast gives null for an empty slot and for a raw card alike, so only folder cards go
  // further.
  const auto* card = dynamic_cast<const CardGciFolder*>(f.cards[slot].get());
  if (!card || card->misnamed().empty()) {
    return;
  }
  MisnamedNotices& notices = misnamed_notices();
  std::vector<const MisnamedSave*> fresh;
  {
    // The lock covers only the check against said. Sorting, logging and building the text run
    // without it, and it is taken again to queue the notice.
    std::lock_guard lock(notices.mutex);
    for (const MisnamedSave& m : card->misnamed()) {
      if (notices.said.insert(display_path(f.paths[slot] / stdfs::path(m.file))).second) {
        // Points into the card's own list, so these pointers hold only until the card is reopened
        // or destroyed; the notice text is built before this function returns.
        fresh.push_back(&m);
      }
    }
  }
  if (fresh.empty()) {
    return;
  }
  // In the order a file manager shows them, not the listing's.
  std::sort(fresh.begin(), fresh.end(), [](const MisnamedSave* x, const MisnamedSave* y) { return x->file < y->file; });
  for (const MisnamedSave* m : fresh) {
    Log.report(EASEL_LOG_WARNING, "The save '{}' is not read: the card reads it only as '{}'{}",
               display_path(f.paths[slot] / stdfs::path(m->file)), m->needed,
               m->needed_taken ? ", and a file of that name is there already" : "");
  }
  std::string text = misnamed_saves_notice(f.paths[slot], fresh);
  std::lock_guard lock(notices.mutex);
  notices.pending.push_back(std::move(text));
}

// Leaves length and iBlock untouched. The slot must be stored, because CARDRead, CARDWrite and
// CARDClose get only this record and take the slot from chan.
void fill_info(CARDFileInfo* info, int32_t slot, const CardFileHandle& h) {
  info->chan = slot;
  info->fileNo = h.index;
  info->offset = h.offset;
}

} // namespace

std::string region_of(const char* game) {
  if (!game || std::strlen(game) != 4) {
    return {};
  }
  // Only the fourth character counts: "ABCJ" gives "JAP", "ABCP" gives "EUR", and any other
  // ending, such as "ABCE", gives "USA".
  switch (game[3]) {
  case 'J':
    return "JAP";
  case 'P':
    return "EUR";
  default:
    return "USA";
  }
}

// For base "saves", code "ABCE" and slot 1, the folder type gives saves/USA/Card B and the raw
// type saves/MemoryCardB.USA.raw. The slot is not checked: anything but 0 gets the letter B.
stdfs::path default_card_path(const stdfs::path& base, const char* game, int32_t type, int32_t slot) {
  std::string region = region_of(game);
  // An empty path stands for "not set": CARDInit tries to fill it, CARDGetCardType answers none
  // for it and CARDRemount refuses it.
  if (base.empty() || region.empty()) {
    return {};
  }
  const char letter = slot == 0 ? 'A' : 'B';
  if (type == CARD_TYPE_GCI_FOLDER) {
    return base / region / (std::string("Card ") + letter);
  }
  return base / fmt::format("MemoryCard{}.{}.raw", letter, region);
}

// Kinds and types are numbered differently: raw is kind 0 but type 2, because type 0 means no
// card. The two must not be mixed.
int32_t current_card_type() { return front().kind == CARD_KIND_GCI_FOLDER ? CARD_TYPE_GCI_FOLDER : CARD_TYPE_RAW; }

std::vector<std::string> take_misnamed_save_notices() {
  MisnamedNotices& notices = misnamed_notices();
  std::lock_guard lock(notices.mutex);
  // Swaps in an empty list under the lock, so each notice is handed out once and one queued at the
  // same moment is not lost.
  return std::exchange(notices.pending, {});
}

namespace testing {
ICard* slot_card(int32_t slot) { return valid_slot(slot) ? front().cards[slot].get() : nullptr; }
stdfs::path slot_path(int32_t slot) { return valid_slot(slot) ? front().paths[slot] : stdfs::path(); }
void reset_front_end() {
  // Destroys both card objects, so pointers from slot_card() die here. It also clears initialised,
  // which lets CARDInit run again.
  front() = FrontEnd{};
  MisnamedNotices& notices = misnamed_notices();
  std::lock_guard lock(notices.mutex);
  notices.said.clear();
  notices.pending.clear();
}
} // namespace testing

} // namespace easel::card

using namespace easel::card;
namespace stdfs = std::filesystem;

extern "C" {

// [SECTION] Set-up

void CARDSetBasePath(const char* text, int32_t slot) {
  FrontEnd& f = front();
  // After CARDInit the cards have been opened from the stored paths, and a path set now would no
  // longer match them.
  if (f.initialised) {
    Log.fatal("CARDSetBasePath() called after CARDInit()!");
  }
  std::string base = text ? text : "";
  stdfs::path path(base);
  // Text ending in a separator has no file name and is taken as a folder without a look at the
  // disk. Otherwise the last part is kept only if it is an existing directory.
  if (path.has_filename()) {
    std::error_code ec;
    stdfs::file_status st = stdfs::symlink_status(path, ec);
    bool names_file;
    // A missing path can show up as an error code or as the type not_found; both branches then
    // treat the last part as a file name. Other errors are thrown to the caller.
    if (ec) {
      if (!is_not_found(ec)) {
        throw stdfs::filesystem_error("status", path, ec);
      }
      names_file = true;
    } else {
      names_file = st.type() == stdfs::file_type::not_found || !stdfs::is_directory(st);
    }
    if (names_file) {
      // Cuts after the last separator of either style: "saves/card.raw" has it at 5 and keeps six
      // characters, "saves/". With no separator the base becomes empty, the slot paths come out
      // empty, and CARDInit falls back to the configured folder.
      size_t cut = base.find_last_of("/\\");
      base = cut == std::string::npos ? std::string() : base.substr(0, cut + 1);
      path = stdfs::path(base);
      Log.report(EASEL_LOG_WARNING, "Path supplied a filename, discarding. New Path: {}", display_path(path));
    }
  }
  // The region comes from the disc's game code, not from the code later given to CARDInit. If the
  // disc gives no four-character code, the paths stay empty until CARDInit.
  const char* game = easel::dvd::disc_game_code();
  for (int32_t s = 0; s < 2; ++s) {
    if (!valid_slot(slot) || s == slot) {
      f.paths[s] = default_card_path(path, game, current_card_type(), s);
    }
  }
}

// Belongs before CARDSetBasePath as well as CARDInit: the base path call builds its paths in the
// layout of the kind set at that time.
void CARDSetCardKind(int32_t kind) { front().kind = kind; }

void CARDInit(const char* game, const char* maker) {
  FrontEnd& f = front();
  if (f.initialised) {
    return;
  }
  // Set before any work, so a first call that fails part way is not repeated by a second.
  f.initialised = true;
  Log.report(EASEL_LOG_INFO, "CARD API Initialized BUILT <{} {}>", __DATE__, __TIME__);
  for (auto& card : f.cards) {
    card = make_card(f.kind);
    card->set_current(game, maker);
  }
  const stdfs::path base = configured_base();
  bool loaded = false;
  for (int32_t s = 0; s < 2; ++s) {
    stdfs::path& path = f.paths[s];
    // A path from CARDSetBasePath wins; only an empty one is derived from the configuration.
    if (path.empty()) {
      path = default_card_path(base, game, current_card_type(), s);
    }
    std::error_code ec;
    (void)stdfs::status(path, ec);
    if (!ec) {
      if (f.cards[s]->open(path)) {
        Log.report(EASEL_LOG_INFO, "Loaded GC Card Image: {}", display_path(path));
        // Warns only if something is at the path and could not be opened. An absent card is an
        // ordinary state and is not logged.
        loaded = true;
      } else if (stdfs::exists(path, ec)) {
        Log.report(EASEL_LOG_WARNING, "Failed to load GC Card Image: {}", display_path(path));
      }
      say_misnamed_saves(s);
    } else if (!is_not_found(ec)) {
      Log.report(EASEL_LOG_WARNING, "Failed to inspect GC Card path '{}': {}", display_path(path), ec.message());
    }
  }
  std::error_code ec;
  // Both conditions matter: a slot A card that exists but failed to load must not be formatted
  // over, and a card loaded in slot B means this is not a first start.
  if (!loaded && !stdfs::exists(f.paths[0], ec)) {
    // First start: make slot A's card. Slot B is opened by a later remount once it exists.
    ICard& a = *f.cards[0];
    // Nothing is at the path yet, so the result of this open is not tested; it gives the card its
    // path ahead of format(). Closing and opening again then loads the new card from that path.
    a.open(f.paths[0]);
    a.format(0, 128, 0);
    a.close();
    a.open(f.paths[0]);
  }
}

int32_t CARDGetCardType(int32_t slot) {
  FrontEnd& f = front();
  if (!f.initialised || !valid_slot(slot) || f.paths[slot].empty()) {
    return CARD_TYPE_NONE;
  }
  return current_card_type();
}

int32_t CARDGetCardPath(const char* game, int32_t type, int32_t slot, char* buffer, size_t size) {
  if (buffer && size != 0) {
    buffer[0] = '\0';
  }
  if (!valid_slot(slot) || (type != CARD_TYPE_GCI_FOLDER && type != CARD_TYPE_RAW)) {
    return 0;
  }
  stdfs::path path;
  // For the type in use, the answer is the slot's real path, including a base set by the host. For
  // the other type, or before CARDInit, it is the default path under the configured folder, and
  // only then does game matter.
  if (type == CARDGetCardType(slot)) {
    path = front().paths[slot];
  } else {
    std::error_code ec;
    const char* config = easel::config().config_path;
    stdfs::path base = config && *config ? stdfs::path(config) : stdfs::current_path(ec);
    path = default_card_path(base, game, type, slot);
  }
  if (path.empty()) {
    return 0;
  }
  std::string text = display_path(path);
  // Copies the whole path or nothing. A path of 20 bytes returns 21; a buffer of 20 stays an empty
  // string, and the caller can retry with the returned size.
  if (buffer && size >= text.size() + 1) {
    std::memcpy(buffer, text.c_str(), text.size() + 1);
  }
  return static_cast<int32_t>(text.size() + 1);
}

// [SECTION] Card state

int32_t CARDProbe(int32_t slot) {
  // A slot that does not exist holds no card; answering the fatal code here would read as "present".
  if (!valid_slot(slot) || !front().cards[slot]) {
    return 0;
  }
  // Any result but "no card" counts as present, so a card that is there but has some other problem
  // still answers 1.
  return front().cards[slot]->probe(front().paths[slot]).result != CARD_RESULT_NOCARD ? 1 : 0;
}

int32_t CARDProbeEx(int32_t slot, int32_t* memSize, int32_t* sectorSize) {
  if (!valid_slot(slot)) {
    return CARD_RESULT_FATAL_ERROR;
  }
  ICard* card = front().cards[slot].get();
  // Probes the slot's path rather than going through usable(). With no card object, a default
  // CardProbeResult supplies the answer and both outputs.
  CardProbeResult p = card ? card->probe(front().paths[slot]) : CardProbeResult{};
  if (memSize) {
    *memSize = p.sizeMbit;
  }
  if (sectorSize) {
    *sectorSize = static_cast<int32_t>(p.sectorSize);
  }
  return p.result;
}

bool CARDRemount(int32_t slot) {
  FrontEnd& f = front();
  if (!f.initialised || !valid_slot(slot) || !f.cards[slot] || f.paths[slot].empty()) {
    return false;
  }
  // The card is closed before it is opened again, so that it is read afresh from the path, for
  // example after slot B's card has come into being.
  f.cards[slot]->close();
  const bool opened = f.cards[slot]->open(f.paths[slot]);
  // Runs even if the open failed; saves already reported are filtered out there.
  say_misnamed_saves(slot);
  return opened;
}

int32_t CARDGetResultCode(int32_t slot) {
  // The order decides the code: -128 for a bad slot, then -3 for a missing card, and only then the
  // card's own status.
  if (int32_t r = usable(slot); r != CARD_RESULT_READY) {
    return r;
  }
  return front().cards[slot]->status();
}

int32_t CARDCheck(int32_t slot) { return CARDGetResultCode(slot); }

int32_t CARDCheckEx(int32_t slot, int32_t*) { return CARDGetResultCode(slot); }

int32_t CARDFormat(int32_t slot) {
  if (int32_t r = usable(slot); r != CARD_RESULT_READY) {
    return r;
  }
  // Returns the result of format() itself; no commit() follows, unlike after the file changes
  // below.
  return front().cards[slot]->format(slot, 128, 0);
}

int32_t CARDFreeBlocks(int32_t slot, int32_t* bytesNotUsed, int32_t* filesNotUsed) {
  if (int32_t r = usable(slot); r != CARD_RESULT_READY) {
    return r;
  }
  ICard& card = *front().cards[slot];
  int32_t bytes = 0;
  int32_t files = 0;
  card.free_space(bytes, files);
  if (bytesNotUsed) {
    *bytesNotUsed = bytes;
  }
  if (filesNotUsed) {
    *filesNotUsed = files;
  }
  // The outputs are filled whatever the status is, so a caller should look at the result before
  // trusting the numbers.
  return card.status();
}

int32_t CARDGetEncoding(int32_t slot, uint16_t* encoding) {
  if (int32_t r = usable(slot); r != CARD_RESULT_READY) {
    return r;
  }
  uint16_t value = 0;
  front().cards[slot]->encoding(value);
  if (encoding) {
    *encoding = value;
  }
  return CARD_RESULT_READY;
}

int32_t CARDGetSectorSize(int32_t slot, uint32_t* size) {
  if (int32_t r = usable(slot); r != CARD_RESULT_READY) {
    return r;
  }
  // The block size is the same constant for both card kinds; the card object is not asked.
  if (size) {
    *size = kBlockSize;
  }
  return CARD_RESULT_READY;
}

int32_t CARDGetSerialNo(int32_t slot, uint64_t* serial) {
  if (int32_t r = usable(slot); r != CARD_RESULT_READY) {
    return r;
  }
  uint64_t value = 0;
  front().cards[slot]->serial(value);
  if (serial) {
    *serial = value;
  }
  return CARD_RESULT_READY;
}

// Does no work, as CARDInit and CARDRemount open the cards. Ready here says only that the slot
// number is valid; CARDProbe or CARDGetResultCode tells whether a card is there.
int32_t CARDMount(int32_t slot, void*, CARDCallback) {
  return valid_slot(slot) ? CARD_RESULT_READY : CARD_RESULT_FATAL_ERROR;
}

int32_t CARDMountAsync(int32_t slot, void*, CARDCallback, CARDCallback attach) {
  if (!valid_slot(slot)) {
    return CARD_RESULT_FATAL_ERROR;
  }
  // attach runs before this returns and receives the card's status, which may differ from the
  // ready code returned. Without a card object it is not called.
  if (ICard* card = front().cards[slot].get(); card && attach) {
    attach(slot, card->status());
  }
  return CARD_RESULT_READY;
}

// Changes the codes on the existing card object without reopening it.
void CARDSetGameAndMaker(int32_t slot, const char* game, const char* maker) {
  if (!valid_slot(slot) || !front().cards[slot]) {
    return;
  }
  front().cards[slot]->set_game_code(game);
  front().cards[slot]->set_maker_code(maker);
}

bool CARDGetFastMode(void) { return front().fastMode; }

// Only records the flag and returns the old value, so a caller can restore it; no other card call
// here reads it.
bool CARDSetFastMode(bool enable) {
  bool previous = front().fastMode;
  front().fastMode = enable;
  return previous;
}

// [SECTION] Files

int32_t CARDCreate(int32_t slot, const char* name, uint32_t size, CARDFileInfo* info) {
  if (int32_t r = usable(slot); r != CARD_RESULT_READY) {
    return r;
  }
  ICard& card = *front().cards[slot];
  CardFileHandle h{-1, 0};
  if (int32_t r = card.create_file(name, size, h); r != CARD_RESULT_READY) {
    // A null name is replaced by an empty string because a null C string cannot be formatted.
    Log.report(EASEL_LOG_ERROR, "Failed to create file: {}", name ? name : "");
    return r;
  }
  // Filled before the commit, so the record names the new file even if commit() then fails and its
  // error is returned.
  if (info) {
    fill_info(info, slot, h);
  }
  return card.commit();
}

int32_t CARDOpen(int32_t slot, const char* name, CARDFileInfo* info) {
  if (int32_t r = usable(slot); r != CARD_RESULT_READY) {
    return r;
  }
  CardFileHandle h{-1, 0};
  int32_t r = front().cards[slot]->open_file(name, h);
  if (r != CARD_RESULT_READY) {
    Log.report(EASEL_LOG_ERROR, "Failed to open file: {}", name ? name : "");
  } else if (info) {
    fill_info(info, slot, h);
  }
  return r;
}

int32_t CARDFastOpen(int32_t slot, int32_t fileNo, CARDFileInfo* info) {
  if (int32_t r = usable(slot); r != CARD_RESULT_READY) {
    return r;
  }
  CardFileHandle h{-1, 0};
  // The number is passed on as unsigned, so -1 becomes 4294967295; judging whether an entry exists
  // is left to the card.
  int32_t r = front().cards[slot]->open_file_by_index(static_cast<uint32_t>(fileNo), h);
  if (r != CARD_RESULT_READY) {
    Log.report(EASEL_LOG_ERROR, "Failed to open file at idx: {}", fileNo);
  } else if (info) {
    fill_info(info, slot, h);
  }
  return r;
}

int32_t CARDClose(CARDFileInfo* info) {
  if (int32_t r = info ? usable(info->chan) : CARD_RESULT_FATAL_ERROR; r != CARD_RESULT_READY) {
    return r;
  }
  // Works on a copy of the handle: the caller's record is not cleared and still names the file
  // after closing.
  CardFileHandle h{info->fileNo, info->offset};
  int32_t r = front().cards[info->chan]->close_file(h);
  if (r != CARD_RESULT_READY) {
    Log.report(EASEL_LOG_ERROR, "Failed to close file at idx: {}", info->fileNo);
  }
  return r;
}

int32_t CARDRead(CARDFileInfo* info, void* buffer, int32_t length, int32_t offset) {
  if (int32_t r = info ? usable(info->chan) : CARD_RESULT_FATAL_ERROR; r != CARD_RESULT_READY) {
    return r;
  }
  ICard& card = *front().cards[info->chan];
  CardFileHandle h{info->fileNo, info->offset};
  // Moves only the local handle, to the absolute offset given. The record's offset never advances,
  // so reading 512 bytes at 0 and then 512 at 512 needs the offset passed each time.
  card.seek(h, static_cast<uint32_t>(offset), 0);
  int32_t r = card.read(h, buffer, length);
  if (r != CARD_RESULT_READY) {
    Log.report(EASEL_LOG_ERROR, "Failed to read {} bytes from card", length);
  }
  return r;
}

int32_t CARDWrite(CARDFileInfo* info, const void* buffer, int32_t length, int32_t offset) {
  if (int32_t r = info ? usable(info->chan) : CARD_RESULT_FATAL_ERROR; r != CARD_RESULT_READY) {
    return r;
  }
  ICard& card = *front().cards[info->chan];
  CardFileHandle h{info->fileNo, info->offset};
  card.seek(h, static_cast<uint32_t>(offset), 0);
  if (int32_t r = card.write(h, buffer, length); r != CARD_RESULT_READY) {
    Log.report(EASEL_LOG_ERROR, "Failed to write {} bytes to card", length);
    return r;
  }
  // Each successful write is committed on its own, so a save written in three calls commits three
  // times.
  return card.commit();
}

int32_t CARDDelete(int32_t slot, const char* name) {
  if (int32_t r = usable(slot); r != CARD_RESULT_READY) {
    return r;
  }
  ICard& card = *front().cards[slot];
  if (int32_t r = card.delete_file(name); r != CARD_RESULT_READY) {
    Log.report(EASEL_LOG_ERROR, "Failed to delete file: {}", name ? name : "");
    return r;
  }
  return card.commit();
}

int32_t CARDFastDelete(int32_t slot, int32_t fileNo) {
  if (int32_t r = usable(slot); r != CARD_RESULT_READY) {
    return r;
  }
  ICard& card = *front().cards[slot];
  if (int32_t r = card.delete_file_by_index(static_cast<uint32_t>(fileNo)); r != CARD_RESULT_READY) {
    Log.report(EASEL_LOG_ERROR, "Failed to delete file at idx: {}", fileNo);
    return r;
  }
  return card.commit();
}

int32_t CARDRename(int32_t slot, const char* oldName, const char* newName) {
  if (int32_t r = usable(slot); r != CARD_RESULT_READY) {
    return r;
  }
  ICard& card = *front().cards[slot];
  if (int32_t r = card.rename_file(oldName, newName); r != CARD_RESULT_READY) {
    return r;
  }
  return card.commit();
}

int32_t CARDGetStatus(int32_t slot, int32_t fileNo, CARDStat* stat) {
  if (int32_t r = usable(slot); r != CARD_RESULT_READY) {
    return r;
  }
  // The card fills a local record, so the caller's stat stays unchanged on failure, and a null
  // stat still yields the result code.
  CARDStat local{};
  int32_t r = front().cards[slot]->get_status_by_index(static_cast<uint32_t>(fileNo), local);
  if (r != CARD_RESULT_READY) {
    Log.report(EASEL_LOG_ERROR, "Failed to get status of file at idx: {}", fileNo);
  } else if (stat) {
    *stat = local;
  }
  return r;
}

int32_t CARDSetStatus(int32_t slot, int32_t fileNo, const CARDStat* stat) {
  if (int32_t r = usable(slot); r != CARD_RESULT_READY) {
    return r;
  }
  // Tested after the card, so a null stat on a missing card answers -3, not -128.
  if (!stat) {
    return CARD_RESULT_FATAL_ERROR;
  }
  ICard& card = *front().cards[slot];
  CARDStat copy = *stat;
  if (int32_t r = card.set_status_by_index(static_cast<uint32_t>(fileNo), copy); r != CARD_RESULT_READY) {
    Log.report(EASEL_LOG_ERROR, "Failed to set status of file at idx: {}", fileNo);
    return r;
  }
  return card.commit();
}

// [SECTION] Asynchronous forms

namespace {
// The work is already finished when this is entered. The callback runs on the calling thread and
// gets the same result that is then returned.
int32_t then_call(int32_t slot, int32_t result, CARDCallback callback) {
  if (callback) {
    callback(slot, result);
  }
  return result;
}
} // namespace

int32_t CARDCreateAsync(int32_t slot, const char* name, uint32_t size, CARDFileInfo* info, CARDCallback callback) {
  // A bad slot number returns at once without a callback. A missing card does reach the callback,
  // with -3, because CARDCreate reports it as a result. The other forms that take a slot and wrap
  // a synchronous call follow the same rule.
  if (!valid_slot(slot)) {
    return CARD_RESULT_FATAL_ERROR;
  }
  return then_call(slot, CARDCreate(slot, name, size, info), callback);
}

int32_t CARDDeleteAsync(int32_t slot, const char* name, CARDCallback callback) {
  if (!valid_slot(slot)) {
    return CARD_RESULT_FATAL_ERROR;
  }
  return then_call(slot, CARDDelete(slot, name), callback);
}

int32_t CARDFastDeleteAsync(int32_t slot, int32_t fileNo, CARDCallback callback) {
  if (!valid_slot(slot)) {
    return CARD_RESULT_FATAL_ERROR;
  }
  return then_call(slot, CARDFastDelete(slot, fileNo), callback);
}

int32_t CARDFormatAsync(int32_t slot, CARDCallback callback) {
  if (!valid_slot(slot)) {
    return CARD_RESULT_FATAL_ERROR;
  }
  return then_call(slot, CARDFormat(slot), callback);
}

int32_t CARDRenameAsync(int32_t slot, const char* oldName, const char* newName, CARDCallback callback) {
  if (!valid_slot(slot)) {
    return CARD_RESULT_FATAL_ERROR;
  }
  return then_call(slot, CARDRename(slot, oldName, newName), callback);
}

int32_t CARDSetStatusAsync(int32_t slot, int32_t fileNo, const CARDStat* stat, CARDCallback callback) {
  if (!valid_slot(slot)) {
    return CARD_RESULT_FATAL_ERROR;
  }
  return then_call(slot, CARDSetStatus(slot, fileNo, stat), callback);
}

int32_t CARDReadAsync(CARDFileInfo* info, void* buffer, int32_t length, int32_t offset, CARDCallback callback) {
  int32_t r = CARDRead(info, buffer, length, offset);
  // Unlike the forms that take a slot, a failed check still reaches the callback; a null record
  // reports slot -1 with -128.
  return then_call(info ? info->chan : -1, r, callback);
}

int32_t CARDWriteAsync(CARDFileInfo* info, const void* buffer, int32_t length, int32_t offset,
                       CARDCallback callback) {
  int32_t r = CARDWrite(info, buffer, length, offset);
  return then_call(info ? info->chan : -1, r, callback);
}

int32_t CARDCheckAsync(int32_t slot, CARDCallback callback) {
  // Here a missing card returns straight away and the callback is not run.
  if (int32_t r = usable(slot); r != CARD_RESULT_READY) {
    return r;
  }
  ICard& card = *front().cards[slot];
  then_call(slot, card.status(), callback);
  // The status is asked for again, so the return value reflects anything the callback did to the
  // card.
  return card.status();
}

int32_t CARDCheckExAsync(int32_t slot, int32_t*, CARDCallback callback) {
  // Tests only for a card object, not for the image file, so a raw card whose file has gone
  // reaches the callback with its own status.
  if (!valid_slot(slot) || !front().cards[slot]) {
    return valid_slot(slot) ? CARD_RESULT_NOCARD : CARD_RESULT_FATAL_ERROR;
  }
  ICard& card = *front().cards[slot];
  then_call(slot, card.status(), callback);
  return card.status();
}

// [SECTION] Calls that are not modelled

namespace {
// Answers ready for a valid slot without touching the card; the callers' output arguments and
// callbacks are not used.
int32_t stub(int32_t slot, const char* name) {
  if (!valid_slot(slot)) {
    return CARD_RESULT_FATAL_ERROR;
  }
  Log.report(EASEL_LOG_DEBUG, "{} is stubbed.", name);
  return CARD_RESULT_READY;
}
} // namespace

int32_t CARDGetAttributes(int32_t slot, int32_t, uint8_t*) { return stub(slot, "CARDGetAttributes"); }
int32_t CARDGetMemSize(int32_t slot, uint16_t*) { return stub(slot, "CARDGetMemSize"); }
int32_t __CARDGetStatusEx(int32_t slot, int32_t, void*) { return stub(slot, "__CARDGetStatusEx"); }
int32_t CARDGetXferredBytes(int32_t slot) {
  // existence() needs a valid slot, so a bad one skips it and gets -128 from stub(). Unlike the
  // other stubs, this one reports a missing card.
  if (valid_slot(slot)) {
    if (int32_t r = existence(slot); r != CARD_RESULT_READY) {
      return r;
    }
  }
  return stub(slot, "CARDGetXferredBytes");
}
int32_t CARDSetAttributes(int32_t slot, int32_t, uint8_t) { return stub(slot, "CARDSetAttributes"); }
int32_t CARDSetAttributesAsync(int32_t slot, int32_t, uint8_t, CARDCallback) {
  return stub(slot, "CARDSetAttributesAsync");
}
int32_t __CARDSetStatusEx(int32_t slot, int32_t, const void*) { return stub(slot, "__CARDSetStatusEx"); }
// A valid slot gets "no card" whatever it holds.
int32_t CARDUnlockCard(int32_t slot) { return valid_slot(slot) ? CARD_RESULT_NOCARD : CARD_RESULT_FATAL_ERROR; }
int32_t CARDRepairCard(int32_t slot) { return valid_slot(slot) ? CARD_RESULT_NOCARD : CARD_RESULT_FATAL_ERROR; }
int32_t CARDCancelTransfers(void) { return CARD_RESULT_NOCARD; }

} // extern "C"
