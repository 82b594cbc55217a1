// DVD entry points that nothing in the game path calls: absolute reads, streams, status and low-level requests.
#include <cstring>

#include "easel/dvd/dvd_state.h"

using namespace easel::dvd;

namespace {

// Waiting in the queue and running both count as in flight. The block is read without a null test,
// so callers make that test first.
bool busy(const DVDCommandBlock* block) {
  int32_t s = load_state(block);
  return s == DVD_STATE_BUSY || s == DVD_STATE_WAITING;
}

// Stream and status requests have no drive behind them: they end at once as ignored.
bool ignored_request(DVDCommandBlock* block, uint32_t command, DVDCBCallback callback) {
  // The null test must come first because busy() reads the block. A refused request leaves the
  // block untouched and never calls the callback; the false return is the only sign of it.
  if (!block || busy(block)) {
    return false;
  }
  prepare_command(block, command, nullptr, 0, 0, callback);
  // The result is stored before the callback runs, so a callback that queries the block already
  // finds the request ended.
  set_result(block, DVD_RESULT_IGNORED, 0);
  if (callback) {
    callback(DVD_RESULT_IGNORED, block);
  }
  return true;
}

// Completes inside the call: the callback runs on the caller's thread before the return, so
// whatever it uses must be ready beforehand. A null block is accepted and handed on to the
// callback as null.
bool done_request(DVDCommandBlock* block, DVDCBCallback callback) {
  if (block) {
    store_state(block, DVD_STATE_END);
    store_transferred(block, 0);
  }
  if (callback) {
    callback(0, block);
  }
  return true;
}

// Turns a block callback back into a file callback. The cast holds only while cb is the first
// member of DVDFileInfo, because the pointer that comes in is &file->cb.
void file_callback_thunk(int32_t result, DVDCommandBlock* block) {
  auto* file = reinterpret_cast<DVDFileInfo*>(block);
  if (file->callback) {
    file->callback(result, file);
  }
}

} // namespace

extern "C" {

// The priority argument is dropped. Returning true says only that the request was handed over; its
// outcome comes through the callback or the block's state. The cast lets an offset of 2 GiB or
// more, which arrives as a negative number, regain its value: -0x80000000 becomes 0x80000000.
bool DVDReadAbsAsyncPrio(DVDCommandBlock* block, void* addr, int32_t length, int32_t offset,
                         DVDCBCallback callback, int32_t) {
  submit_command(block, DVD_COMMAND_READ, addr, static_cast<uint32_t>(length), static_cast<uint32_t>(offset),
                 callback);
  return true;
}

bool DVDReadAbsAsyncForBS(DVDCommandBlock* block, void* addr, int32_t length, int32_t offset,
                          DVDCBCallback callback) {
  submit_command(block, DVD_COMMAND_BSREAD, addr, static_cast<uint32_t>(length), static_cast<uint32_t>(offset),
                 callback);
  return true;
}

bool DVDPrepareStreamAsync(DVDFileInfo* file, uint32_t length, uint32_t offset, DVDCallback callback) {
  if (!file || !file->cb.source) {
    return false;
  }
  // Zero asks for the rest of the file: with a file of 0x1000 bytes and offset 0x400, length
  // becomes 0xC00.
  if (length == 0) {
    length = file->length - offset;
  }
  // The sum is taken in 64 bits so that it cannot wrap: offset 0x800 with length 0xFFFFF900 would
  // give 0x100 in 32 bits and pass. Testing the offset by itself also catches one past the end,
  // for which the subtraction above has wrapped. An offset equal to the file length is refused
  // too.
  if (!(offset < file->length && uint64_t{offset} + length <= file->length)) {
    Log.fatal("DVDPrepareStreamAsync(): The area specified (offset(0x{:x}), length(0x{:x})) is out of the file",
              offset, length);
  }
  // Must be set before the call below, which can run the thunk before it returns.
  file->callback = callback;
  return DVDPrepareStreamAbsAsync(&file->cb, length, offset, file_callback_thunk);
}

// Length and offset are not recorded in the block, which is prepared with zeros for both.
bool DVDPrepareStreamAbsAsync(DVDCommandBlock* block, uint32_t, uint32_t, DVDCBCallback callback) {
  return ignored_request(block, DVD_COMMAND_INITSTREAM, callback);
}

bool DVDGetStreamErrorStatusAsync(DVDCommandBlock* block, DVDCBCallback callback) {
  return ignored_request(block, DVD_COMMAND_REQUEST_AUDIO_ERROR, callback);
}
// The blocking forms of the stream queries answer with a constant and leave the block alone; only
// the asynchronous ones mark it.
int32_t DVDGetStreamErrorStatus(DVDCommandBlock*) { return DVD_RESULT_IGNORED; }

bool DVDGetStreamPlayAddrAsync(DVDCommandBlock* block, DVDCBCallback callback) {
  return ignored_request(block, DVD_COMMAND_REQUEST_PLAY_ADDR, callback);
}
int32_t DVDGetStreamPlayAddr(DVDCommandBlock*) { return 0; }

bool DVDGetStreamStartAddrAsync(DVDCommandBlock* block, DVDCBCallback callback) {
  return ignored_request(block, DVD_COMMAND_REQUEST_START_ADDR, callback);
}
int32_t DVDGetStreamStartAddr(DVDCommandBlock*) { return 0; }

bool DVDGetStreamLengthAsync(DVDCommandBlock* block, DVDCBCallback callback) {
  return ignored_request(block, DVD_COMMAND_REQUEST_LENGTH, callback);
}
int32_t DVDGetStreamLength(DVDCommandBlock*) { return 0; }

bool DVDChangeDiskAsyncForBS(DVDCommandBlock* block, DVDCBCallback callback) {
  return ignored_request(block, DVD_COMMAND_BS_CHANGE_DISK, callback);
}
bool DVDChangeDiskAsync(DVDCommandBlock* block, DVDDiskID*, DVDCBCallback callback) {
  return ignored_request(block, DVD_COMMAND_BS_CHANGE_DISK, callback);
}
int32_t DVDChangeDisk(DVDCommandBlock*, DVDDiskID*) { return DVD_RESULT_IGNORED; }

// Only the state changes here, with no call into the queue, since stream requests end within their
// own call. The callback receives DVD_RESULT_CANCELED, whereas DVDCancelAsync reports 0.
bool DVDCancelStreamAsync(DVDCommandBlock* block, DVDCBCallback callback) {
  if (block) {
    store_state(block, DVD_STATE_CANCELED);
  }
  if (callback) {
    callback(DVD_RESULT_CANCELED, block);
  }
  return true;
}

int32_t DVDCancelStream(DVDCommandBlock* block) {
  if (block) {
    store_state(block, DVD_STATE_CANCELED);
  }
  return 0;
}

bool DVDStopStreamAtEndAsync(DVDCommandBlock* block, DVDCBCallback callback) { return done_request(block, callback); }
int32_t DVDStopStreamAtEnd(DVDCommandBlock* block) {
  if (block) {
    store_state(block, DVD_STATE_END);
    store_transferred(block, 0);
  }
  return 0;
}

bool DVDStopMotorAsync(DVDCommandBlock* block, DVDCBCallback callback) { return done_request(block, callback); }
int32_t DVDStopMotor(DVDCommandBlock*) { return 0; }

bool DVDInquiryAsync(DVDCommandBlock* block, void* info, DVDCBCallback callback) {
  if (info) {
    // The buffer must hold at least 32 bytes. It is cleared before the callback runs, so the
    // callback can read it.
    std::memset(info, 0, 32);
  }
  return done_request(block, callback);
}

int32_t DVDInquiry(DVDCommandBlock* block, void* info) {
  // No waiting is needed, as the asynchronous form has finished by the time it returns.
  DVDInquiryAsync(block, info, nullptr);
  return 0;
}

bool DVDReadDiskID(DVDCommandBlock* block, DVDDiskID* id, DVDCBCallback callback) {
  if (id) {
    *id = disc().diskId;
  }
  return done_request(block, callback);
}

int32_t DVDCancel(DVDCommandBlock* block) {
  cancel_command(block);
  return 0;
}

bool DVDCancelAsync(DVDCommandBlock* block, DVDCBCallback callback) {
  cancel_command(block);
  if (callback) {
    callback(0, block);
  }
  return true;
}

int32_t DVDCancelAll(void) {
  cancel_all();
  return 0;
}

// The callback gets a null block, since no single request stands for all of them; one shared with
// other requests must not dereference it unchecked.
bool DVDCancelAllAsync(DVDCBCallback callback) {
  cancel_all();
  if (callback) {
    callback(DVD_RESULT_CANCELED, nullptr);
  }
  return true;
}

int32_t DVDGetCommandBlockStatus(const DVDCommandBlock* block) { return block ? load_state(block) : 0; }
int32_t DVDGetFileInfoStatus(const DVDFileInfo* file) { return file ? load_state(&file->cb) : 0; }
int32_t DVDGetTransferredSize(const DVDCommandBlock* block) {
  return block ? static_cast<int32_t>(load_transferred(block)) : 0;
}

// This and the next two calls derive from the same open flag, so they agree: 0, 1 and 0 with a
// disc open, 4, 0 and 1 without.
int32_t DVDGetDriveStatus(void) { return disc().open ? 0 : 4; }
int32_t DVDCheckDisk(void) { return disc().open ? 1 : 0; }
int32_t DVDIsDiskChanged(void) { return disc().open ? 0 : 1; }
// Hands out the shared record, not a copy: a write through the pointer changes what DVDReadDiskID
// returns later.
DVDDiskID* DVDGetCurrentDiskID(void) { return &disc().diskId; }

bool DVDCompareDiskID(const DVDDiskID* a, const DVDDiskID* b) {
  if (!a || !b) {
    return false;
  }
  // An empty game name on either side matches any name. The four bytes are compared raw, without a
  // terminator.
  if (a->gameName[0] && b->gameName[0] && std::memcmp(a->gameName, b->gameName, 4) != 0) {
    return false;
  }
  // Unlike the game name, an empty company never matches, not even another empty one.
  if (!a->company[0] || !b->company[0] || std::memcmp(a->company, b->company, 2) != 0) {
    return false;
  }
  // 0xFF on either side matches any number: 1 and 0xFF agree, 0 and 1 do not. The version below
  // follows the same rule.
  if (a->diskNumber != b->diskNumber && a->diskNumber != 0xFF && b->diskNumber != 0xFF) {
    return false;
  }
  if (a->gameVersion != b->gameVersion && a->gameVersion != 0xFF && b->gameVersion != 0xFF) {
    return false;
  }
  return true;
}

DVDDiskID* DVDGenerateDiskID(DVDDiskID* id, const char* game, const char* company, uint8_t diskNumber,
                             uint8_t version) {
  if (!id) {
    return nullptr;
  }
  // Fields without an argument stay zero. A null game therefore compares equal to any name in
  // DVDCompareDiskID, while a null company makes that comparison fail.
  std::memset(id, 0, sizeof(*id));
  if (game) {
    // Copies exactly four bytes, and two for the company, so the sources must be that long; no
    // terminator is added.
    std::memcpy(id->gameName, game, 4);
  }
  if (company) {
    std::memcpy(id->company, company, 2);
  }
  id->diskNumber = diskNumber;
  id->gameVersion = version;
  return id;
}

// Returns the old value so that a caller can restore it afterwards.
uint32_t DVDSetAutoInvalidation(uint32_t value) {
  uint32_t previous = disc().autoInvalidation;
  disc().autoInvalidation = value;
  return previous;
}

uint32_t DVDSetAutoFatalMessaging(uint32_t value) {
  uint32_t previous = disc().autoFatalMessaging;
  disc().autoFatalMessaging = value;
  return previous;
}

void DVDPause(void) {}
void DVDResume(void) {}
void DVDReset(void) {}
void DVDResetAll(void) {}
int32_t DVDResetRequired(void) { return 0; }

// The low-level calls use the whole-disc source like queued reads: they run
// through the queue too, never beside it or after the image is gone.
bool DVDLowRead(void* addr, uint32_t length, uint32_t offset, DVDLowCallback callback) {
  DVDCommandBlock block{};
  prepare_command(&block, DVD_COMMAND_READ, addr, length, offset, nullptr);
  // The block lives on this stack frame, so the command must be over when this returns; the state
  // read below is taken as final.
  run_command(&block);
  if (callback) {
    // A low-level callback gets only a number, so the block's end state is reduced to 0 or
    // 0xFFFFFFFF. The function returns true even after a failed read.
    callback(load_state(&block) == DVD_STATE_END ? 0 : static_cast<uint32_t>(-1));
  }
  return true;
}

bool DVDLowSeek(uint32_t offset, DVDLowCallback callback) {
  DVDCommandBlock block{};
  prepare_command(&block, DVD_COMMAND_SEEK, nullptr, 0, offset, nullptr);
  run_command(&block);
  if (callback) {
    callback(load_state(&block) == DVD_STATE_END ? 0 : static_cast<uint32_t>(-1));
  }
  return true;
}

bool DVDLowReadDiskID(DVDDiskID* id, DVDLowCallback callback) {
  if (id) {
    *id = disc().diskId;
  }
  if (callback) {
    callback(0);
  }
  return true;
}

bool DVDLowInquiry(void* info, DVDLowCallback callback) {
  if (info) {
    std::memset(info, 0, 32);
  }
  if (callback) {
    callback(0);
  }
  return true;
}

static bool low_done(DVDLowCallback callback) {
  if (callback) {
    callback(0);
  }
  return true;
}

bool DVDLowWaitCoverClose(DVDLowCallback callback) { return low_done(callback); }
bool DVDLowStopMotor(DVDLowCallback callback) { return low_done(callback); }
bool DVDLowRequestError(DVDLowCallback callback) { return low_done(callback); }
bool DVDLowAudioStream(uint32_t, uint32_t, uint32_t, DVDLowCallback callback) { return low_done(callback); }
bool DVDLowRequestAudioStatus(uint32_t, DVDLowCallback callback) { return low_done(callback); }
bool DVDLowAudioBufferConfig(uint32_t, uint32_t, DVDLowCallback callback) { return low_done(callback); }

// There is one slot, so a new callback replaces the old one, which is returned for the caller to
// keep or put back.
DVDLowCallback DVDLowSetResetCoverCallback(DVDLowCallback callback) {
  DVDLowCallback previous = disc().lowCallback;
  disc().lowCallback = callback;
  return previous;
}

DVDLowCallback DVDLowClearCallback(void) { return DVDLowSetResetCoverCallback(nullptr); }

// The callback stays registered after the call, so each further reset calls it again until it is
// cleared.
void DVDLowReset(void) {
  if (disc().lowCallback) {
    disc().lowCallback(0);
  }
}

int32_t DVDLowBreak(void) { return 1; }

} // extern "C"
