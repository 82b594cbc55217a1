// The memory-card front end: the console SDK's CARD calls for host code, acting on the card objects
// of slot A (0) and slot B (1), and the tools for raw card images.
//
// Slots hold a card object (a folder of .gci files, or a raw image) and the path it lives at,
// derived from a base folder, the game's region and the slot. Every successful change is followed
// by a commit whose answer is the call's answer. Results are CARD result codes (card_format.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "easel/card/card_format.h"

extern "C" {

/// An open file: slot, file number and offset are the front end's; length and first block the caller's.
struct CARDFileInfo {
  int32_t chan;
  int32_t fileNo;
  int32_t offset;
  int32_t length;
  uint16_t iBlock;
};

/// Completion of an asynchronous call: slot and result. Called before the call returns.
typedef void (*CARDCallback)(int32_t chan, int32_t result);

/// Card kinds (CARDSetCardKind) and card types (CARDGetCardType).
enum : int32_t {
  CARD_KIND_RAW = 0,
  CARD_KIND_GCI_FOLDER = 1,
  CARD_TYPE_NONE = 0,
  CARD_TYPE_GCI_FOLDER = 1,
  CARD_TYPE_RAW = 2,
};

// [SECTION] Set-up

/// Creates the two cards, fills unset slot paths from the configuration folder and opens them;
/// on a first start creates slot A's card. Only the first call does anything.
void CARDInit(const char* game, const char* maker);
/// Sets the base folder of one slot (0, 1) or both (any other value); fatal after CARDInit.
void CARDSetBasePath(const char* path, int32_t slot);
/// The card kind used by the next CARDInit.
void CARDSetCardKind(int32_t kind);
int32_t CARDGetCardType(int32_t slot);
/// Path of a slot's card of a type: the bytes needed with the NUL (copied when they fit), or 0.
int32_t CARDGetCardPath(const char* game, int32_t type, int32_t slot, char* buffer, size_t size);

// [SECTION] Card state

/// 1 when a card exists at the slot's path, else 0 (also for a slot number other than 0 or 1).
int32_t CARDProbe(int32_t slot);
int32_t CARDProbeEx(int32_t slot, int32_t* memSize, int32_t* sectorSize);
/// Closes and reopens the slot's card from its path.
bool CARDRemount(int32_t slot);
int32_t CARDGetResultCode(int32_t slot);
int32_t CARDCheck(int32_t slot);
int32_t CARDCheckEx(int32_t slot, int32_t* xferBytes);
int32_t CARDFormat(int32_t slot);
int32_t CARDFreeBlocks(int32_t slot, int32_t* bytesNotUsed, int32_t* filesNotUsed);
int32_t CARDGetEncoding(int32_t slot, uint16_t* encoding);
int32_t CARDGetSectorSize(int32_t slot, uint32_t* size);
int32_t CARDGetSerialNo(int32_t slot, uint64_t* serial);
int32_t CARDMount(int32_t slot, void* workArea, CARDCallback detach);
int32_t CARDMountAsync(int32_t slot, void* workArea, CARDCallback detach, CARDCallback attach);
void CARDSetGameAndMaker(int32_t slot, const char* game, const char* maker);
bool CARDGetFastMode(void);
bool CARDSetFastMode(bool enable);

// [SECTION] Files

int32_t CARDCreate(int32_t slot, const char* name, uint32_t size, CARDFileInfo* info);
int32_t CARDOpen(int32_t slot, const char* name, CARDFileInfo* info);
int32_t CARDFastOpen(int32_t slot, int32_t fileNo, CARDFileInfo* info);
int32_t CARDClose(CARDFileInfo* info);
/// Reads or writes length bytes at offset of the record's file; the record's own offset plays no part.
int32_t CARDRead(CARDFileInfo* info, void* buffer, int32_t length, int32_t offset);
int32_t CARDWrite(CARDFileInfo* info, const void* buffer, int32_t length, int32_t offset);
int32_t CARDDelete(int32_t slot, const char* name);
int32_t CARDFastDelete(int32_t slot, int32_t fileNo);
int32_t CARDRename(int32_t slot, const char* oldName, const char* newName);
int32_t CARDGetStatus(int32_t slot, int32_t fileNo, easel::card::CARDStat* stat);
int32_t CARDSetStatus(int32_t slot, int32_t fileNo, const easel::card::CARDStat* stat);

// [SECTION] Asynchronous forms: the synchronous call, then callback(slot, result)

int32_t CARDCreateAsync(int32_t slot, const char* name, uint32_t size, CARDFileInfo* info, CARDCallback callback);
int32_t CARDDeleteAsync(int32_t slot, const char* name, CARDCallback callback);
int32_t CARDFastDeleteAsync(int32_t slot, int32_t fileNo, CARDCallback callback);
int32_t CARDFormatAsync(int32_t slot, CARDCallback callback);
int32_t CARDRenameAsync(int32_t slot, const char* oldName, const char* newName, CARDCallback callback);
int32_t CARDSetStatusAsync(int32_t slot, int32_t fileNo, const easel::card::CARDStat* stat, CARDCallback callback);
int32_t CARDReadAsync(CARDFileInfo* info, void* buffer, int32_t length, int32_t offset, CARDCallback callback);
int32_t CARDWriteAsync(CARDFileInfo* info, const void* buffer, int32_t length, int32_t offset,
                       CARDCallback callback);
int32_t CARDCheckAsync(int32_t slot, CARDCallback callback);
int32_t CARDCheckExAsync(int32_t slot, int32_t* xferBytes, CARDCallback callback);

// [SECTION] Calls that are not modelled

int32_t CARDGetAttributes(int32_t slot, int32_t fileNo, uint8_t* attr);
int32_t CARDGetMemSize(int32_t slot, uint16_t* size);
int32_t __CARDGetStatusEx(int32_t slot, int32_t fileNo, void* entry);
int32_t CARDGetXferredBytes(int32_t slot);
int32_t CARDSetAttributes(int32_t slot, int32_t fileNo, uint8_t attr);
int32_t CARDSetAttributesAsync(int32_t slot, int32_t fileNo, uint8_t attr, CARDCallback callback);
int32_t __CARDSetStatusEx(int32_t slot, int32_t fileNo, const void* entry);
/// Three calls that only answer "no card".
int32_t CARDUnlockCard(int32_t slot);
int32_t CARDRepairCard(int32_t slot);
int32_t CARDCancelTransfers(void);

} // extern "C"

namespace easel::card {

class ICard;

/// "JAP" for a game code ending in J, "EUR" for P, "USA" otherwise; empty unless 4 characters long.
std::string region_of(const char* game);
/// base/REGION/"Card A"|"Card B" for the folder type, base/MemoryCardA|B.REGION.raw otherwise;
/// empty for an empty base or a game code without a region.
std::filesystem::path default_card_path(const std::filesystem::path& base, const char* game, int32_t type,
                                        int32_t slot);
/// The card type of the current card kind: 1 for the folder kind, else 2.
int32_t current_card_type();

// Tools for raw card images at a path (UTF-8); each works on its own card object.

/// Calls back (33-byte NUL-terminated name, user) for each file of the codes; true when listed.
bool raw_list_files(const char* path, const char* game, const char* maker, void (*callback)(const char*, void*),
                    void* user);
/// The named file as .gci bytes: its size (written when the buffer holds it), 0 when missing.
size_t raw_export_gci(const char* path, const char* game, const char* maker, const char* name, uint8_t* buffer,
                      size_t size);
/// Adds a save from .gci bytes, formatting a new image when none exists; replace lets a save of
/// the same name be replaced.
bool raw_import_gci(const char* path, const uint8_t* data, size_t size, bool replace);
bool raw_delete_file(const char* path, const char* game, const char* maker, const char* name);

/// For the player, one notice per card folder whose opening found saves of the game that the card passes
/// over for their file names (renamed, or ending ".GCI"): each such file and the name it needs, each file
/// said once per process. The notices not taken yet, emptied; any thread.
std::vector<std::string> take_misnamed_save_notices();

namespace testing {
/// The slot's card object, or null before CARDInit.
ICard* slot_card(int32_t slot);
/// The slot's path.
std::filesystem::path slot_path(int32_t slot);
/// Everything as at process start (the objects are destroyed).
void reset_front_end();
} // namespace testing

} // namespace easel::card
