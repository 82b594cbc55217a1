// Host-side DVD interface of the graphics layer: a disc image read through a console-SDK-shaped API.
//
// Everything here works on host memory. Reads and seeks run as commands on one worker thread,
// strictly one after another; file lookups go through the file-system table (dvd/fst.h).
#pragma once

#include <cstdint>

namespace easel::dvd {
class CommandDataBase;
/// Game code (at most four characters) of the disc opened last; empty before any.
const char* disc_game_code();
}

extern "C" {

struct DVDCommandBlock;
struct DVDFileInfo;

/// Completion of a command: result (bytes, or -1 failure, -2 ignored, -6 canceled) and the block.
typedef void (*DVDCBCallback)(int32_t result, DVDCommandBlock* block);
/// Completion of a file-level request: result and the file record.
typedef void (*DVDCallback)(int32_t result, DVDFileInfo* file);
/// Completion of a low-level request: result only.
typedef void (*DVDLowCallback)(uint32_t result);

/// Block states.
enum : int32_t {
  DVD_STATE_END = 0,
  DVD_STATE_BUSY = 1,
  DVD_STATE_WAITING = 2,
  DVD_STATE_IGNORED = 9,
  DVD_STATE_CANCELED = 10,
  DVD_STATE_FATAL_ERROR = -1,
};

/// Result codes.
enum : int32_t {
  DVD_RESULT_GOOD = 0,
  DVD_RESULT_FATAL_ERROR = -1,
  DVD_RESULT_IGNORED = -2,
  DVD_RESULT_CANCELED = -6,
};

/// Command numbers of a block.
enum : uint32_t {
  DVD_COMMAND_READ = 1,
  DVD_COMMAND_SEEK = 2,
  DVD_COMMAND_BSREAD = 4,
  DVD_COMMAND_INITSTREAM = 6,
  DVD_COMMAND_REQUEST_AUDIO_ERROR = 9,
  DVD_COMMAND_REQUEST_PLAY_ADDR = 10,
  DVD_COMMAND_REQUEST_START_ADDR = 11,
  DVD_COMMAND_REQUEST_LENGTH = 12,
  DVD_COMMAND_BS_CHANGE_DISK = 15,
};

/// Host record of one request; plain data, so records can be zero-filled and copied.
/// The record must not move while its command is queued or executing.
struct DVDCommandBlock {
  DVDCommandBlock* next;
  DVDCommandBlock* prev;
  uint32_t command;
  int32_t state; // read and written atomically (std::atomic_ref) so status queries need no lock
  uint32_t offset;
  uint32_t length;
  void* addr;
  uint32_t currTransferSize;
  uint32_t transferredSize; // atomic like `state`
  void* id;
  DVDCBCallback callback;
  /// Data source of an open file; null means the whole disc.
  easel::dvd::CommandDataBase* source;
};

/// Host record of an open file; owns its source until DVDClose.
struct DVDFileInfo {
  DVDCommandBlock cb;
  uint32_t startAddr;
  uint32_t length;
  DVDCallback callback;
};

/// The first bytes of the open disc's header, zero while no image is open.
struct DVDDiskID {
  char gameName[4];
  char company[2];
  uint8_t diskNumber;
  uint8_t gameVersion;
  uint8_t streaming;
  uint8_t streamingBufSize;
  uint8_t padding[22];
};
static_assert(sizeof(DVDDiskID) == 32);

/// Directory cursor: the directory's entry number and the table range still to list.
struct DVDDir {
  int32_t entryNum;
  uint32_t location;
  uint32_t next;
};

/// One listed entry; `name` points into the table and is valid until it is rebuilt.
struct DVDDirEntry {
  uint32_t entryNum;
  uint32_t isDir;
  const char* name;
};

// [SECTION] Image

/// Opens a disc image (closing an earlier one), builds the file table and starts the worker.
bool easel_dvd_open_image(const char* path);
/// Stops the worker and releases the image.
void easel_dvd_close_image(void);
/// main.dol of the game partition; valid while this image stays the open one. Null and 0 without one.
const uint8_t* easel_dvd_main_dol(int32_t* size);

// [SECTION] Files and directories

void DVDInit(void);
int32_t DVDConvertPathToEntrynum(const char* path);
bool DVDOpen(const char* path, DVDFileInfo* file);
bool DVDFastOpen(int32_t entryNum, DVDFileInfo* file);
bool DVDClose(DVDFileInfo* file);
bool DVDReadAsyncPrio(DVDFileInfo* file, void* addr, int32_t length, int32_t offset, DVDCallback callback,
                      int32_t prio);
int32_t DVDReadPrio(DVDFileInfo* file, void* addr, int32_t length, int32_t offset, int32_t prio);
bool DVDSeekAsyncPrio(DVDFileInfo* file, int32_t offset, DVDCallback callback, int32_t prio);
int32_t DVDSeekPrio(DVDFileInfo* file, int32_t offset, int32_t prio);
bool DVDOpenDir(const char* path, DVDDir* dir);
bool DVDFastOpenDir(int32_t entryNum, DVDDir* dir);
bool DVDReadDir(DVDDir* dir, DVDDirEntry* entry);
bool DVDCloseDir(DVDDir* dir);
void DVDRewindDir(DVDDir* dir);
bool DVDChangeDir(const char* path);
bool DVDGetCurrentDir(char* buffer, uint32_t size);
bool DVDConvertEntrynumToPath(int32_t entryNum, char* buffer, uint32_t size);

// [SECTION] Absolute reads, streams and requests that complete at once

bool DVDReadAbsAsyncPrio(DVDCommandBlock* block, void* addr, int32_t length, int32_t offset,
                         DVDCBCallback callback, int32_t prio);
bool DVDReadAbsAsyncForBS(DVDCommandBlock* block, void* addr, int32_t length, int32_t offset,
                          DVDCBCallback callback);
bool DVDPrepareStreamAsync(DVDFileInfo* file, uint32_t length, uint32_t offset, DVDCallback callback);
bool DVDPrepareStreamAbsAsync(DVDCommandBlock* block, uint32_t length, uint32_t offset, DVDCBCallback callback);
bool DVDGetStreamErrorStatusAsync(DVDCommandBlock* block, DVDCBCallback callback);
int32_t DVDGetStreamErrorStatus(DVDCommandBlock* block);
bool DVDGetStreamPlayAddrAsync(DVDCommandBlock* block, DVDCBCallback callback);
int32_t DVDGetStreamPlayAddr(DVDCommandBlock* block);
bool DVDGetStreamStartAddrAsync(DVDCommandBlock* block, DVDCBCallback callback);
int32_t DVDGetStreamStartAddr(DVDCommandBlock* block);
bool DVDGetStreamLengthAsync(DVDCommandBlock* block, DVDCBCallback callback);
int32_t DVDGetStreamLength(DVDCommandBlock* block);
bool DVDChangeDiskAsyncForBS(DVDCommandBlock* block, DVDCBCallback callback);
bool DVDChangeDiskAsync(DVDCommandBlock* block, DVDDiskID* id, DVDCBCallback callback);
int32_t DVDChangeDisk(DVDCommandBlock* block, DVDDiskID* id);
bool DVDCancelStreamAsync(DVDCommandBlock* block, DVDCBCallback callback);
int32_t DVDCancelStream(DVDCommandBlock* block);
bool DVDStopStreamAtEndAsync(DVDCommandBlock* block, DVDCBCallback callback);
int32_t DVDStopStreamAtEnd(DVDCommandBlock* block);
bool DVDStopMotorAsync(DVDCommandBlock* block, DVDCBCallback callback);
int32_t DVDStopMotor(DVDCommandBlock* block);
bool DVDInquiryAsync(DVDCommandBlock* block, void* info, DVDCBCallback callback);
int32_t DVDInquiry(DVDCommandBlock* block, void* info);
bool DVDReadDiskID(DVDCommandBlock* block, DVDDiskID* id, DVDCBCallback callback);

// [SECTION] Cancellation and status

int32_t DVDCancel(DVDCommandBlock* block);
bool DVDCancelAsync(DVDCommandBlock* block, DVDCBCallback callback);
int32_t DVDCancelAll(void);
bool DVDCancelAllAsync(DVDCBCallback callback);
int32_t DVDGetCommandBlockStatus(const DVDCommandBlock* block);
int32_t DVDGetFileInfoStatus(const DVDFileInfo* file);
int32_t DVDGetTransferredSize(const DVDCommandBlock* block);
int32_t DVDGetDriveStatus(void);
int32_t DVDCheckDisk(void);
int32_t DVDIsDiskChanged(void);
DVDDiskID* DVDGetCurrentDiskID(void);
bool DVDCompareDiskID(const DVDDiskID* a, const DVDDiskID* b);
DVDDiskID* DVDGenerateDiskID(DVDDiskID* id, const char* game, const char* company, uint8_t diskNumber,
                             uint8_t version);
uint32_t DVDSetAutoInvalidation(uint32_t value);
uint32_t DVDSetAutoFatalMessaging(uint32_t value);
void DVDPause(void);
void DVDResume(void);
void DVDReset(void);
void DVDResetAll(void);
int32_t DVDResetRequired(void);
/// First entry of the file-system table, null when the table is empty.
const void* DVDGetFSTFirstEntry(void);

// [SECTION] Low-level drive requests

bool DVDLowRead(void* addr, uint32_t length, uint32_t offset, DVDLowCallback callback);
bool DVDLowSeek(uint32_t offset, DVDLowCallback callback);
bool DVDLowReadDiskID(DVDDiskID* id, DVDLowCallback callback);
bool DVDLowInquiry(void* info, DVDLowCallback callback);
bool DVDLowWaitCoverClose(DVDLowCallback callback);
bool DVDLowStopMotor(DVDLowCallback callback);
bool DVDLowRequestError(DVDLowCallback callback);
bool DVDLowAudioStream(uint32_t subcmd, uint32_t length, uint32_t offset, DVDLowCallback callback);
bool DVDLowRequestAudioStatus(uint32_t subcmd, DVDLowCallback callback);
bool DVDLowAudioBufferConfig(uint32_t enable, uint32_t size, DVDLowCallback callback);
DVDLowCallback DVDLowSetResetCoverCallback(DVDLowCallback callback);
DVDLowCallback DVDLowClearCallback(void);
void DVDLowReset(void);
int32_t DVDLowBreak(void);

} // extern "C"
